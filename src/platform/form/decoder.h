// The common ground of the form decoders (urlencoded.h, multipart.h): a
// decoder turns body bytes into a FormAssembler's events (assembler.h). Each
// part is announced by its first event (offset 0), which may carry no bytes
// when the part is empty; the offsets of a part's later events are counted
// here.
//
// A decoder's own buffers are bounded, whatever the body: it looks at, or
// gathers decoded bytes of, at most kPieceBytes before passing them on.
//
// Not for concurrent use; one decoder per request, feeding one assembler that
// outlives it.
#ifndef PLATFORM_FORM_DECODER_H_
#define PLATFORM_FORM_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/form/assembler.h"

namespace forms {

class FormDecoder {
 public:
  // The longest header block of one multipart part.
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;
  // The most body bytes a decoder looks at, or decoded value bytes it
  // gathers, before passing them on.
  static constexpr size_t kPieceBytes = 16 * 1024;
  // A URL-encoded name up to this size takes nothing from the lease while it
  // is gathered.
  static constexpr size_t kFreeNameBytes = 4 * 1024;

  explicit FormDecoder(FormAssembler& sink) : sink_(sink) {}
  virtual ~FormDecoder() = default;
  FormDecoder(const FormDecoder&) = delete;
  FormDecoder& operator=(const FormDecoder&) = delete;

  // The next bytes of the body, in pieces of any size.
  virtual void Feed(std::string_view bytes) = 0;
  // The body has ended here: true when a form may end here.
  virtual bool End() = 0;

 protected:
  // The part named by name_ and filename_ starts with the next Emit.
  void BeginPart() {
    offset_ = 0;
    started_ = false;
  }
  // The part's next bytes; the first Emit of a part is passed on even when
  // empty.
  void Emit(std::string_view bytes) {
    if (bytes.empty() && started_) return;
    std::optional<std::string_view> filename;
    if (filename_) filename = *filename_;
    sink_.Add(name_, filename, bytes, offset_);
    started_ = true;
    offset_ += bytes.size();
  }
  // The part has ended (an empty part gets its one event here).
  void EndPart() { Emit({}); }

  FormAssembler& sink_;
  std::string name_;
  std::optional<std::string> filename_;

 private:
  uint64_t offset_ = 0;
  bool started_ = false;
};

}  // namespace forms

#endif  // PLATFORM_FORM_DECODER_H_

// Form bodies: decoding (URL-encoded and multipart/form-data) and assembly
// into a Form value, in bounded memory for any body.
//
// FormReader decodes a raw body into a Form: a decoder of its content type
// (urlencoded.h: "application/x-www-form-urlencoded"; multipart.h:
// "multipart/form-data" with a boundary of 1 to 70 characters) turns the
// bytes into events for its FormAssembler (assembler.h), which keeps the
// first field and the first file part of each name, checks the limits
// (FormLimits) and takes what it keeps from a memory lease. A body cut off
// before its end (the request ended early, a multipart body without its
// closing delimiter) or malformed counts as not being form data. The
// decoders' own buffers are bounded, whatever the body (decoder.h).
//
// Not for concurrent use; one reader per request. Feed may be called with
// pieces of any size; the work is linear in the body's size.
#ifndef PLATFORM_FORM_FORM_H_
#define PLATFORM_FORM_FORM_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/form/assembler.h"
#include "platform/form/decoder.h"
#include "platform/resources/memory_budget.h"

namespace forms {

class FormReader {
 public:
  // The decoders' bounds (decoder.h).
  static constexpr size_t kMaxHeaderBytes = FormDecoder::kMaxHeaderBytes;
  static constexpr size_t kPieceBytes = FormDecoder::kPieceBytes;
  static constexpr size_t kFreeNameBytes = FormDecoder::kFreeNameBytes;

  // `contentType` is the request's Content-Type header value. What the form
  // keeps is taken from `memory` (see FormAssembler).
  FormReader(const std::string& contentType, SpoolFactory spool, FormLimits limits = {},
             resources::MemoryLease* memory = nullptr);
  ~FormReader();
  FormReader(const FormReader&) = delete;
  FormReader& operator=(const FormReader&) = delete;

  // False when the content type is not a form type this reader decodes (or
  // names no usable boundary); Feed then ignores its bytes.
  bool isForm() const { return decoder_ != nullptr; }
  // The next bytes of the body.
  void Feed(std::string_view bytes);
  // True once a limit has been passed; the rest of the body need not be fed.
  bool tooLarge() const { return assembler_.tooLarge(); }
  // True once the memory budget has refused; the rest need not be fed.
  bool overBudget() const { return assembler_.overBudget(); }
  // The body has ended (`whole` false: cut off). Once only.
  FormOutcome Finish(bool whole = true);
  // The form; `parsed` is true when the outcome was kComplete.
  Form Take();
  // As FormAssembler::FirstFileName.
  const std::string* FirstFileName() const { return assembler_.FirstFileName(); }

 private:
  FormAssembler assembler_;
  std::unique_ptr<FormDecoder> decoder_;
  FormOutcome outcome_ = FormOutcome::kNotForm;
};

}  // namespace forms

#endif  // PLATFORM_FORM_FORM_H_

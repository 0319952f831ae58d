/*
 * Chooses a decoder by media type and runs the body through it into the assembler, passing on
 * nothing more once the assembler's outcome is decided. Without a decoder, Finish gives kNotForm.
 */
#include "platform/form/form.h"

#include <utility>

#include "platform/form/multipart.h"
#include "platform/form/urlencoded.h"
#include "platform/text/ascii.h"

namespace forms {

namespace {

// The media type of a Content-Type value, in lower case.
std::string MediaType(std::string_view contentType) {
  // "Multipart/Form-Data ; boundary=x" gives "multipart/form-data"; without a ";" the whole value
  // is used.
  std::string type(text::TrimSpaceAndTab(contentType.substr(0, contentType.find(';'))));
  for (char& c : type) c = text::LowerAscii(c);
  return type;
}

}  // namespace

FormReader::FormReader(const std::string& contentType, SpoolFactory spool, FormLimits limits,
                       resources::MemoryLease* memory)
    : assembler_(std::move(spool), limits, memory) {
  std::string type = MediaType(contentType);
  if (type == "application/x-www-form-urlencoded") {
    decoder_ = MakeUrlEncodedDecoder(assembler_, limits.fieldBytes);
  } else if (type == "multipart/form-data") {
    decoder_ = MakeMultipartDecoder(assembler_, contentType);
  }
}

FormReader::~FormReader() = default;

void FormReader::Feed(std::string_view bytes) {
  if (decoder_ == nullptr || assembler_.stopped()) return;
  decoder_->Feed(bytes);
}

FormOutcome FormReader::Finish(bool whole) {
  if (decoder_ == nullptr) return outcome_ = FormOutcome::kNotForm;
  // End runs before the assembler's Finish, so that events it emits still reach an open form.
  bool ended = !assembler_.stopped() && whole && decoder_->End();
  return outcome_ = assembler_.Finish(ended);
}

Form FormReader::Take() {
  Form form = assembler_.Take();
  // Relies on Finish having set outcome_, which starts as kNotForm.
  form.parsed = outcome_ == FormOutcome::kComplete;
  return form;
}

}  // namespace forms

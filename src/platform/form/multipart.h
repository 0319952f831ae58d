// The decoder of "multipart/form-data" bodies: parts between the delimiters
// "\r\n--" + boundary, with a boundary of 1 to 70 characters (RFC 2046). A
// part's name and filename come from the quoted or plain parameters of its
// Content-Disposition header (the first of each counts); a quoted value runs
// to the next quote. Up to 64 spaces or tabs may follow a delimiter.
//
// A part's header block may hold FormDecoder::kMaxHeaderBytes; past it the
// body is past the assembler's limits (FormAssembler::Overflow). The body is
// looked at FormDecoder::kPieceBytes at a time, with at most a part's header
// block and a delimiter's beginning left over from before. A malformed body
// is not form data (FormAssembler::Reject); End() is true only after the
// closing delimiter (the epilogue is ignored).
#ifndef PLATFORM_FORM_MULTIPART_H_
#define PLATFORM_FORM_MULTIPART_H_

#include <memory>
#include <string_view>

#include "platform/form/decoder.h"

namespace forms {

// A decoder feeding `sink`, which outlives it, for the boundary of
// `contentType` (a Content-Type header value); null when it names none of 1
// to 70 characters (its first "boundary" parameter counts).
std::unique_ptr<FormDecoder> MakeMultipartDecoder(FormAssembler& sink,
                                                  std::string_view contentType);

}  // namespace forms

#endif  // PLATFORM_FORM_MULTIPART_H_

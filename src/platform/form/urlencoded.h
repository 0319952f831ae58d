// The decoder of "application/x-www-form-urlencoded" bodies: "&" ends a pair,
// "+" is a space, "%XX" a byte; an escape without two hex digits stays as
// typed, at the end of the body too; CR and LF are bytes of the name or value
// like any other. A name without "=" is a field with an empty value.
//
// A value is passed on FormDecoder::kPieceBytes at a time. A name longer
// than `maxName` is past the assembler's limits (FormAssembler::Overflow); a
// name past FormDecoder::kFreeNameBytes is taken from the assembler's lease
// (HoldPending) a piece ahead of its growth, and given back when it ends.
// Any body is form data: End() is always true.
#ifndef PLATFORM_FORM_URLENCODED_H_
#define PLATFORM_FORM_URLENCODED_H_

#include <cstddef>
#include <memory>

#include "platform/form/decoder.h"

namespace forms {

// A decoder feeding `sink`, which outlives it.
std::unique_ptr<FormDecoder> MakeUrlEncodedDecoder(FormAssembler& sink, size_t maxName);

}  // namespace forms

#endif  // PLATFORM_FORM_URLENCODED_H_

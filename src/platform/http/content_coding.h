// Content codings: what a client's Accept-Encoding allows, and the one place
// where an answer built in memory is gzip-encoded for the wire.
//
// Stateless; any thread may call these at any time.
#ifndef PLATFORM_HTTP_CONTENT_CODING_H_
#define PLATFORM_HTTP_CONTENT_CODING_H_

#include <optional>
#include <string>

#include "platform/http/message.h"

namespace http {

// True when an Accept-Encoding value allows gzip: "gzip" (or its old alias
// "x-gzip") listed with a weight above 0, or, when neither is listed, "*"
// with a weight above 0. Names are case-insensitive; the weight is "q=" with
// 0 to 1 and up to three decimals, 1 when absent; an element with a malformed
// weight counts as not listed. No header (nullopt) or an empty one: false.
bool AcceptsGzip(std::optional<std::string_view> acceptEncoding);

// True for answers whose body is generated HTML text (never a file's bytes,
// kept or open, whatever their type): the answers whose coding may be
// negotiated.
bool IsGeneratedHtml(const Response& response);

// For a generated HTML answer: adds "Vary: Accept-Encoding" and, when the
// request accepts gzip, replaces the body by its gzip encoding and sets
// "Content-Encoding: gzip". HEAD gets the same headers as GET (the body is
// dropped later, on the wire). Every other answer is left exactly as it is.
// Never throws: when the encoder fails (out of memory) the answer stays
// plain, which is right for any client.
void EncodeForClient(const Request& request, Response& response) noexcept;

}  // namespace http

#endif  // PLATFORM_HTTP_CONTENT_CODING_H_

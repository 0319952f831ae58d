// HTTP dates: RFC 7231 IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") out,
// and the three forms a client may send in. Stateless.
#ifndef PLATFORM_HTTP_DATE_H_
#define PLATFORM_HTTP_DATE_H_

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text/short_text.h"

namespace http {

// `t` as an IMF-fixdate; "" for a time gmtime cannot represent.
text::ShortText<40> HttpDate(time_t t);

// An IMF-fixdate, an RFC 850 date ("Sunday, 06-Nov-94 08:49:37 GMT") or an
// asctime date ("Sun Nov  6 08:49:37 1994"); nullopt for anything else,
// out-of-range fields (31 Feb, 25:00) included.
std::optional<time_t> ParseHttpDate(std::string_view text);

// What `format` makes of the current second (a time_t), made again only
// when the second changes: once a second at most per thread and per
// `format`: pass a lambda, each of which keeps its own text (two plain
// functions of one signature would share it).
template <typename Format>
const std::string& ThisSecond(Format format) {
  thread_local time_t shown = -1;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != shown) {
    text = format(now);
    shown = now;
  }
  return text;
}

}  // namespace http

#endif  // PLATFORM_HTTP_DATE_H_

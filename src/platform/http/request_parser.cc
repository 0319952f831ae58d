#include "platform/http/request_parser.h"

#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/http/header_list.h"
#include "platform/http/host.h"
#include "platform/text/ascii.h"

namespace http {
namespace {

namespace beast_http = boost::beast::http;

std::string_view View(boost::beast::string_view text) { return {text.data(), text.size()}; }

// True when the request line in `head` is whole and well formed but for its
// version number: "METHOD SP target SP HTTP/d.d CRLF". The line ends at the
// first LF, which must follow a CR.
bool OnlyTheVersionIsUnknown(std::string_view head) {
  size_t end = head.find('\n');
  if (end == std::string_view::npos || end == 0 || head[end - 1] != '\r') return false;
  std::string_view line = head.substr(0, end - 1);
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  if (first == 0 || first == std::string_view::npos || last <= first + 1) return false;
  std::string_view version = line.substr(last + 1);
  return version.size() == 8 && version.compare(0, 5, "HTTP/") == 0 && text::IsDigit(version[5]) &&
         version[6] == '.' && text::IsDigit(version[7]);
}

// Where the minor digit of a version "HTTP/1.d" with d above 1 is in a
// request line at the start of `head` (after its second space), or npos.
size_t HigherMinorVersion(std::string_view head) {
  size_t first = head.find(' ');
  if (first == std::string_view::npos) return std::string_view::npos;
  size_t second = head.find(' ', first + 1);
  if (second == std::string_view::npos) return std::string_view::npos;
  std::string_view version = head.substr(second + 1, 8);
  if (version.size() < 8 || version.compare(0, 7, "HTTP/1.") != 0) return std::string_view::npos;
  return version[7] >= '2' && version[7] <= '9' ? second + 8 : std::string_view::npos;
}

// True when `head`, whole lines of a head, holds a line folded onto the one
// before it: a line that begins with a space or a tab (obs-fold).
bool HoldsFoldedLine(std::string_view head) {
  for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (at + 1 < head.size() && (head[at + 1] == ' ' || head[at + 1] == '\t')) return true;
  }
  return false;
}

// The length of the "http://" or "https://" (any case) `target` begins
// with, or 0.
size_t SchemeLength(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        text::EqualsIgnoreCase(target.substr(0, scheme.size()), scheme)) {
      return scheme.size();
    }
  }
  return 0;
}

// The status that refuses a whole head for its Host and its framing, or 0.
int HeadStatus(const Request& head) {
  const bool http10 = head.version == "HTTP/1.0";
  std::optional<std::string_view> host =
      head.Header("Host");  // RFC 9112 §3.2: once in HTTP/1.1, and valid
  if (!host ? !http10 : !ParseHost(*host)) return 400;
  std::optional<std::string_view> codings = head.Header("Transfer-Encoding");
  if (!codings) return 0;
  // In HTTP/1.0 a transfer coding is faulty framing (RFC 9112 §6.1).
  return http10 ? 400 : TransferCodingStatus(*codings);
}

}  // namespace

RequestParser::RequestParser(Request& reuse) : request_(reuse) {
  request_.method.clear();
  request_.path.clear();
  request_.target.clear();
  request_.version.clear();
  request_.headers.Clear();
  request_.params.Clear();
  header_limit(kMaxHeadBytes);
  // No limit on the body, as the largest limit there is: Beast of Boost 1.74
  // (Debian 12's) compares a length with an empty limit as if every length,
  // 0 included, were above it; later Beast takes an empty one for no limit.
  body_limit(std::numeric_limits<std::uint64_t>::max());
  eager(false);
}

size_t RequestParser::Put(std::string_view bytes, error_code& ec) {
  const size_t skipped = SkipEmptyLines(bytes);
  bytes.remove_prefix(skipped);
  if (!got_some() && (bytes.empty() || bytes == "\r")) {
    ec = beast_http::error::need_more;  // nothing of the request line yet
    return skipped;
  }
  // A higher minor version is read as HTTP/1.1 (RFC 9110 §2.5, §6.2), which
  // Beast's parser takes: it reads a copy with the digit changed.
  std::string copy;
  if (request_.version.empty()) {
    size_t minor = HigherMinorVersion(bytes);
    if (minor != std::string_view::npos) {
      copy.assign(bytes);
      copy[minor] = '1';
      bytes = copy;
    }
  }
  const bool inHead = !is_header_done();
  size_t used = put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (inHead) JudgeHeadPiece(bytes, used, ec);
  return skipped + used;
}

void RequestParser::JudgeHeadPiece(std::string_view bytes, size_t used, error_code& ec) {
  // Beast refuses an unknown version before the request line's end has
  // come; whether it is answered 505 (RefusalStatus) waits for that end.
  if (ec == beast_http::error::bad_version && request_.version.empty() &&
      bytes.find('\n') == std::string_view::npos && bytes.size() < kMaxHeadBytes) {
    ec = beast_http::error::need_more;
    return;
  }
  // Beast merges a folded line into the field before it; we refuse it (RFC
  // 9112 §5.2). A field is used whole, with its folded lines.
  if ((!ec || ec == beast_http::error::need_more) && HoldsFoldedLine(bytes.substr(0, used))) {
    refusal_ = 400;
    ec = beast_http::error::bad_value;
  }
}

size_t RequestParser::SkipEmptyLines(std::string_view bytes) {
  size_t skipped = 0;
  while (!got_some() && emptyLines_ < kMaxLeadingEmptyLines &&
         bytes.compare(skipped, 2, "\r\n") == 0) {
    skipped += 2;
    ++emptyLines_;
  }
  return skipped;
}

void RequestParser::ReadBody(BodySink* sink) {
  sink_ = sink;
  eager(true);
}

bool RequestParser::announcesBody() const {
  if (chunked()) return true;
  boost::optional<std::uint64_t> length = content_length();
  return length && *length > 0;
}

int RequestParser::RefusalStatus(error_code ec, std::string_view buffered) const {
  if (refusal_ != 0) return refusal_;
  if (ec == beast_http::error::header_limit) {
    // A request line that does not end within the head's bound holds a
    // target too long; past it, the header lines are too large.
    return request_.method.empty() ? 414 : 431;
  }
  if (ec == beast_http::error::bad_version && OnlyTheVersionIsUnknown(buffered)) return 505;
  return 400;
}

void RequestParser::on_request_impl(beast_http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version, error_code& ec) {
  if (target.size() > kMaxTargetBytes) {
    refusal_ = 414;
    ec = beast_http::error::bad_target;
    return;
  }
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  request_.version.assign(version == 10 ? "HTTP/1.0" : "HTTP/1.1");
}

void RequestParser::on_field_impl(beast_http::field field, boost::beast::string_view name,
                                  boost::beast::string_view value, error_code& ec) {
  if (++headerLines_ > kMaxHeaderLines) {
    refusal_ = 431;
    ec = beast_http::error::header_limit;
    return;
  }
  if (field == beast_http::field::host &&
      request_.headers.Has("Host")) {  // Host twice: RFC 9112 §3.2
    refusal_ = 400;
    ec = beast_http::error::bad_field;
    return;
  }
  request_.headers.Join(View(name), View(value), ", ");
}

void RequestParser::on_header_impl(error_code& ec) {
  refusal_ = HeadStatus(request_);
  if (refusal_ != 0) ec = beast_http::error::bad_field;
}

size_t RequestParser::on_body_impl(boost::beast::string_view body, error_code&) {
  Deliver(View(body));
  return body.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                         error_code&) {
  Deliver(View(body));
  return body.size();
}

void RequestParser::Deliver(std::string_view bytes) {
  if (sink_ != nullptr && !sink_->Full()) sink_->Write(bytes);
}

int TransferCodingStatus(std::string_view value) {
  bool chunked = false;  // the coding seen last was "chunked"
  bool other = false;
  for (std::string_view coding : ListElements(value)) {
    if (text::EqualsIgnoreCase(coding, "chunked")) {
      if (chunked) return 400;  // chunked twice
      chunked = true;
    } else {
      if (chunked) return 400;  // a coding after chunked: the body has no end
      other = true;
    }
  }
  if (!chunked) return 400;
  return other ? 501 : 0;
}

std::optional<std::string_view> TargetAuthority(std::string_view target) {
  size_t scheme = SchemeLength(target);
  if (scheme == 0) return std::nullopt;
  size_t end = target.find_first_of("/?#", scheme);
  return target.substr(scheme, end == std::string_view::npos ? end : end - scheme);
}

std::optional<std::string> TargetPath(std::string_view target) {
  std::string decoded;
  if (!TargetPathInto(target, decoded)) return std::nullopt;
  return decoded;
}

bool TargetPathInto(std::string_view target, std::string& decoded) {
  decoded.clear();
  if (target.find("%00") != std::string_view::npos) return false;
  std::string_view path = target.substr(0, target.find('?'));
  if (size_t scheme = SchemeLength(path); scheme > 0) {
    size_t slash = path.find('/', scheme);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    int high = path[i] == '%' && i + 2 < path.size() ? text::HexDigit(path[i + 1]) : -1;
    int low = high >= 0 ? text::HexDigit(path[i + 2]) : -1;
    if (low < 0) {
      decoded += path[i];
      continue;
    }
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

}  // namespace http

#include "platform/http/request_parser.h"

#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/http/form.h"
#include "platform/http/log.h"
#include "platform/text/ascii.h"

namespace http {
namespace {

namespace beast_http = boost::beast::http;

std::string_view View(boost::beast::string_view text) { return {text.data(), text.size()}; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when the request line in `head` is whole and well formed but for its
// version number: "METHOD SP target SP HTTP/d.d CRLF".
bool OnlyTheVersionIsUnknown(std::string_view head) {
  size_t end = head.find("\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view line = head.substr(0, end);
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  if (first == 0 || first == std::string_view::npos || last <= first + 1) return false;
  std::string_view version = line.substr(last + 1);
  return version.size() == 8 && version.compare(0, 5, "HTTP/") == 0 && IsDigit(version[5]) &&
         version[6] == '.' && IsDigit(version[7]);
}

}  // namespace

RequestParser::RequestParser() {
  header_limit(kMaxHeadBytes);
  // No limit on the body, as the largest limit there is: Beast of Boost 1.74
  // (Debian 12's) compares a length with an empty limit as if every length,
  // 0 included, were above it; later Beast takes an empty one for no limit.
  body_limit(std::numeric_limits<std::uint64_t>::max());
  eager(false);
}

size_t RequestParser::Put(std::string_view bytes, error_code& ec) {
  return put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
}

void RequestParser::ReadBody(FormReader* form) {
  form_ = form;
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
  request_.version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

void RequestParser::on_field_impl(beast_http::field, boost::beast::string_view name,
                                  boost::beast::string_view value, error_code& ec) {
  if (++headerLines_ > kMaxHeaderLines) {
    refusal_ = 431;
    ec = beast_http::error::header_limit;
    return;
  }
  auto [it, inserted] = request_.headers.emplace(std::string(View(name)), std::string(View(value)));
  if (!inserted) {
    it->second += ", ";
    it->second += View(value);
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  auto codings = request_.headers.find("Transfer-Encoding");
  if (codings == request_.headers.end()) return;
  refusal_ = TransferCodingStatus(codings->second);
  if (refusal_ != 0) ec = beast_http::error::bad_transfer_encoding;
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

// A failure of the form reader (out of memory, a spool that cannot be made)
// drops the rest of the body; the request is answered 500 once it is in.
void RequestParser::Deliver(std::string_view bytes) {
  if (form_ == nullptr || form_->tooLarge()) return;
  try {
    form_->Feed(bytes);
  } catch (...) {
    form_ = nullptr;
    formFailed_ = true;
    ServiceLog().Write("http: request failed before its handler ran");
  }
}

int TransferCodingStatus(std::string_view value) {
  bool chunked = false;  // the coding seen last was "chunked"
  bool other = false;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view coding = text::TrimSpaceAndTab(value.substr(start, comma - start));
    start = comma + 1;
    if (coding.empty()) continue;  // empty list elements count for nothing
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

std::optional<std::string> TargetPath(std::string_view target) {
  if (target.find("%00") != std::string_view::npos) return std::nullopt;
  std::string_view path = target.substr(0, target.find('?'));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (path.size() >= scheme.size() &&
        text::EqualsIgnoreCase(path.substr(0, scheme.size()), scheme)) {
      size_t slash = path.find('/', scheme.size());
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
      break;
    }
  }
  std::string decoded;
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
  return decoded;
}

}  // namespace http

// One request as it arrives on a connection: its head read by Boost.Beast's
// HTTP/1 parser, our own rules on top of it, and its body handed on piece by
// piece (to a form reader, or nowhere).
//
// The parser is fed by the connection loop (connection.h), which owns the
// bytes: Put takes what is buffered and returns how many bytes it used; bytes
// of a head that is not complete yet are not used and must be offered again
// with more after them. Beast never parses more than the head until the
// caller has decided what to do with the body (ReadBody).
//
// Up to kMaxLeadingEmptyLines empty lines (CRLF) before the request line are
// used and ignored (RFC 9112 §2.2). A version HTTP/1.2 to HTTP/1.9 is read,
// answered and shown as HTTP/1.1 (RFC 9110 §2.5, §6.2).
//
// Limits and rules of a head (each answered with its status, see
// RefusalStatus):
//   - kMaxHeadBytes, the request line and header lines together: 431;
//   - kMaxHeaderLines header lines: 431;
//   - kMaxTargetBytes of request target: 414;
//   - an HTTP/1.1 request without Host, or any with Host twice or with a
//     Host value that is not one (ParseHost, host.h): 400 (RFC 9112 §3.2);
//   - a header line folded onto the one before it (obs-fold): 400 (RFC 9112
//     §5.2 allows merging it or refusing it; we refuse);
//   - Transfer-Encoding in an HTTP/1.0 request: 400 (RFC 9112 §6.1);
//   - a Transfer-Encoding whose last coding is not "chunked", or that names
//     "chunked" twice: 400; one that names another coding before "chunked":
//     501 (we decode none);
//   - conflicting or malformed lengths, a length with Transfer-Encoding,
//     malformed lines, bare LF line ends: 400 (Beast's own checks);
//   - a version other than HTTP/1.x: 505 when the request line is otherwise
//     well formed and ends in CRLF, else 400.
// The body has no limit here: its sink sets its own.
//
// One parser per request (its Request may be reused); not for concurrent use.
#ifndef PLATFORM_HTTP_REQUEST_PARSER_H_
#define PLATFORM_HTTP_REQUEST_PARSER_H_

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/body_sink.h"
#include "platform/http/message.h"

namespace http {

constexpr size_t kMaxHeadBytes = 16 * 1024;
// Common clients send 10 to 30 header lines; 100 is the most we take.
constexpr size_t kMaxHeaderLines = 100;
constexpr size_t kMaxTargetBytes = 8 * 1024;
// Empty lines (CRLF) ignored before a request line (RFC 9112 §2.2: some
// clients send one after a body); one more is a malformed request: 400.
constexpr size_t kMaxLeadingEmptyLines = 4;

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;

  RequestParser() : own_(std::make_unique<Request>()), request_(*own_) {}
  // Reads the head into `reuse` (a connection's request, emptied first), so
  // that the head's text reuses the storage an earlier head left.
  explicit RequestParser(Request& reuse);
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Parses what `bytes` holds: the head only, until ReadBody is called; then
  // the body. Returns the bytes used; `ec` is need_more when more must come,
  // or the error that ends the request (see RefusalStatus).
  size_t Put(std::string_view bytes, error_code& ec);
  // From now on Put goes on into the body; its bytes go to `sink` (while it
  // is not full), or are dropped when `sink` is null.
  void ReadBody(BodySink* sink);

  // The head as sent (valid once the head is done): method, target exactly
  // as sent, version ("HTTP/1.0" or "HTTP/1.1"), headers with repeated names
  // joined by ", ". path and clientAddress are left to the caller.
  Request& request() { return request_; }
  // True when the head announces a body (a length above 0, or chunked).
  bool announcesBody() const;

  // The status that answers a request the parser refused with `ec`;
  // `buffered` is what was offered to the parser last (the head so far).
  int RefusalStatus(error_code ec, std::string_view buffered) const;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version, error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  void Deliver(std::string_view bytes);
  // How many of the empty lines `bytes` begins with are ignored.
  size_t SkipEmptyLines(std::string_view bytes);
  // Our rules on the piece of a head Beast was offered (`bytes`) and used
  // (`used` of them), after Beast's verdict `ec`, which they may change.
  void JudgeHeadPiece(std::string_view bytes, size_t used, error_code& ec);

  std::unique_ptr<Request> own_;  // when no request is given to reuse
  Request& request_;
  size_t emptyLines_ = 0;  // ignored before the request line
  size_t headerLines_ = 0;
  int refusal_ = 0;  // our own verdict on the head; 0: none
  BodySink* sink_ = nullptr;
};

// The rule for Transfer-Encoding (`value`, repeated lines joined by ", "):
// 0 when the body is chunked and nothing else, else the refusing status.
int TransferCodingStatus(std::string_view value);

// The authority of an absolute-form target: what follows "http://" or
// "https://" (any case) up to the first "/", "?" or "#" ("http://lanhost:8001/a"
// gives "lanhost:8001", "http:///a" gives ""); nullopt for a target of any
// other form ("/a", "*").
std::optional<std::string_view> TargetAuthority(std::string_view target);

// The path routes match for a request target: the query cut off, an
// absolute-form target ("http://host/path") reduced to its path, then
// percent-decoded ("%XX" becomes the byte, an escape without two hex digits
// stays as typed, "+" stays "+"). nullopt when the target holds "%00"
// anywhere (path or query): such a request is answered 400.
std::optional<std::string> TargetPath(std::string_view target);
// The same, made in `decoded`; false where TargetPath gives nullopt.
bool TargetPathInto(std::string_view target, std::string& decoded);

}  // namespace http

#endif  // PLATFORM_HTTP_REQUEST_PARSER_H_

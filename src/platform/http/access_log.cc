/*
 * Words the service's log lines and hands each to the writer in a single Write. Answered first
 * builds its line on the stack, and builds it again from strings only when that array is too
 * small. Both ways put the method, target and version through Escape, so a line reads the same
 * whichever way it was made.
 */
#include "platform/http/access_log.h"

#include <cstring>
#include <ctime>

#include "platform/http/date.h"
#include "platform/text/short_text.h"
#include "platform/text/units.h"

namespace http {
namespace {

// The local time of a request line.
text::ShortText<32> LocalTime(time_t now) {
  // localtime_r fills this caller's struct, where localtime would share one between threads.
  // strftime returns the length without the final NUL, which is what the view needs.
  struct tm local;
  localtime_r(&now, &local);
  char written[32];
  const size_t size = strftime(written, sizeof written, "%d/%b/%Y %H:%M:%S", &local);
  return text::ShortText<32>(std::string_view(written, size));
}

// Outside text made printable (LogText's rule), piece by piece into `add`.
template <typename Add>
void Escape(std::string_view text, Add add) {
  static const char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // where the run of bytes that stay as they are began
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex. As
    // unsigned, 0xe9 gives digits 14 and 9, so "\xe9".
    const auto c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so a typed "\x0a" comes out as "\x5cx0a" and cannot be
    // mistaken for an escaped newline.
    if (c >= 0x20 && c < 0x7f && c != '\\') continue;
    add(text.substr(plain, i - plain));
    const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    // This piece views a local array, so `add` must copy it before returning.
    add(std::string_view(escaped, sizeof escaped));
    plain = i + 1;
  }
  // After a final escaped byte `plain` equals the size, and substr gives an empty piece.
  add(text.substr(plain));
}

// A request's line made in a fixed array on the stack, with no allocation;
// fits() is false once something did not fit.
class StackLine {
 public:
  void Add(std::string_view text) {
    // `size_` never passes the array's size, so the subtraction cannot wrap. A piece that does not
    // fit is dropped whole while a later, shorter one may still go in, so text() is a complete
    // line only while fits() is true.
    if (text.size() > sizeof bytes_ - size_) {
      fits_ = false;
      return;
    }
    std::memcpy(bytes_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  void AddOutside(std::string_view text) {
    Escape(text, [this](std::string_view piece) { Add(piece); });
  }
  bool fits() const { return fits_; }
  std::string_view text() const { return {bytes_, size_}; }

 private:
  char bytes_[1024];
  size_t size_ = 0;
  bool fits_ = true;
};

}  // namespace

std::string LogText(std::string_view text) {
  std::string out;
  // A lower bound: each escaped byte takes four, and the string then grows.
  out.reserve(text.size());
  Escape(text, [&out](std::string_view piece) { out += piece; });
  return out;
}

void AccessLog::Answered(const Request& request, int status, std::string_view moved) {
  StackLine line;
  line.Add(request.clientAddress);
  line.Add(" - - [");
  line.Add(ThisSecond([](time_t now) { return LocalTime(now); }));
  line.Add("] \"");
  line.AddOutside(request.method);
  line.Add(" ");
  line.AddOutside(request.target);
  line.Add(" ");
  line.AddOutside(request.version);
  line.Add(text::ShortText<16>("\" ").AppendNumber(status));
  if (!moved.empty()) {
    line.Add(" ");
    line.Add(moved);
  }
  // Nothing has been written before this test, so a line that is too long leaves no partial line
  // behind.
  if (line.fits()) {
    writer_.Write(line.text());
    return;
  }
  // Starts again from the request, as the stack line has gaps. A target of 300 bytes that all need
  // escaping takes 1200, more than the array's 1024.
  writer_.Write(request.clientAddress + " - - [" +
                ThisSecond([](time_t now) { return LocalTime(now); }) + "] \"" +
                LogText(request.method) + " " + LogText(request.target) + " " +
                LogText(request.version) + "\" " + std::to_string(status) +
                (moved.empty() ? "" : " " + std::string(moved)));
}

void AccessLog::HandlerFailed(const Request& request, const std::string& what) {
  // An exception's message may hold newlines; escaped, the account stays on one line.
  writer_.Write("http: handler for " + LogText(request.method) + " " + LogText(request.path) +
                " failed: " + LogText(what));
}

void AccessLog::FailedBeforeHandler() {
  writer_.Write("http: request failed before its handler ran");
}

void AccessLog::Serving(const std::string& url, const std::string& stopHint) {
  writer_.Write("http: serving on " + url + (stopHint.empty() ? "" : " (" + stopHint + ")"));
}

std::string AccessLog::CannotListen(const std::string& where, const std::string& why) {
  std::string line = "http: cannot listen on " + where + ": " + why;
  writer_.Write(line);
  return line;
}

std::string AccessLog::CannotStart(const std::string& where) {
  std::string line = "http: cannot start serving on " + where;
  writer_.Write(line);
  return line;
}

void AccessLog::CannotAccept(int err) {
  // The std::string is needed: two C strings cannot be joined with +.
  writer_.Write(std::string("http: cannot accept a connection: ") + std::strerror(err));
}

void AccessLog::BoundReached(unsigned open, unsigned bound, const std::string& limitedBy,
                             const std::string& cause) {
  // Each call writes a line; keeping it to one an episode is up to the caller, as in
  // BudgetReached.
  writer_.Write("http: " + std::to_string(open) + " connections open (bound " +
                std::to_string(bound) + ", set by " + limitedBy + "): " + cause +
                "; new connections are refused until some close");
}

void AccessLog::BudgetReached(uint64_t budgetBytes) {
  writer_.Write("http: request data in memory reached its budget (" +
                text::FormatBytes(budgetBytes) +
                "); requests that need more are answered 503 until some is given back");
}

}  // namespace http

#include "platform/http/access_log.h"

#include <cstring>
#include <ctime>

#include "platform/http/date.h"
#include "platform/text/units.h"

namespace http {
namespace {

// The local time of a request line.
std::string LocalTime(time_t now) {
  struct tm local;
  localtime_r(&now, &local);
  char text[32];
  if (strftime(text, sizeof text, "%d/%b/%Y %H:%M:%S", &local) == 0) text[0] = '\0';
  return text;
}

}  // namespace

std::string LogText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void AccessLog::Answered(const Request& request, int status, const std::string& moved) {
  std::string line = request.clientAddress + " - - [" +
                     ThisSecond([](time_t now) { return LocalTime(now); }) + "] \"" +
                     LogText(request.method) + " " + LogText(request.target) + " " +
                     LogText(request.version) + "\" " + std::to_string(status);
  if (!moved.empty()) line += " " + moved;
  writer_.Write(line);
}

void AccessLog::HandlerFailed(const Request& request, const std::string& what) {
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
  writer_.Write(std::string("http: cannot accept a connection: ") + std::strerror(err));
}

void AccessLog::BoundReached(unsigned open, unsigned bound, const std::string& limitedBy,
                             const std::string& cause) {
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

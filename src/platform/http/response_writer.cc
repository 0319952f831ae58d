#include "platform/http/response_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/http/date.h"
#include "platform/text/short_text.h"

namespace http {
namespace {

bool HasBodyLength(int status) { return status >= 200 && status != 204 && status != 304; }

// The sends below do not block in the system call: a blocking send that
// moved part of its bytes waits out its whole timeout before it returns, so
// the next one's timeout would start long after the last byte moved. They
// wait for room with poll instead, for the socket's send timeout counted
// from the last byte that moved.

// The socket's send timeout in milliseconds; -1 for none.
int SendTimeoutMillis(int fd) {
  timeval timeout{};
  socklen_t size = sizeof timeout;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size) != 0) return -1;
  const long long millis =
      static_cast<long long>(timeout.tv_sec) * 1000 + (timeout.tv_usec + 999) / 1000;
  return millis <= 0 ? -1 : static_cast<int>(std::min<long long>(millis, 1 << 30));
}

// Waits until `fd` takes more bytes, for its send timeout at most; false
// when it took nothing that long (or failed).
bool WaitForRoom(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, SendTimeoutMillis(fd));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// Sends every byte of `parts`, resuming after partial sends.
bool SendAll(int fd, iovec* parts, size_t count, int flags = 0) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitForRoom(fd)) continue;
      return false;
    }
    auto left = static_cast<size_t>(sent);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

// sendfile takes no MSG_DONTWAIT: the socket is made non-blocking while the
// file goes.
bool SendFile(int fd, int file, uint64_t offset, uint64_t length,
              progress::TransferRegistry::Transfer* progress) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  auto position = static_cast<off_t>(offset);
  bool whole = true;
  while (length > 0) {
    ssize_t sent = ::sendfile(fd, file, &position, std::min(length, kSendPieceBytes));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitForRoom(fd)) continue;
    if (sent <= 0) {
      whole = false;  // an error, no room for the send timeout, or the file became shorter
      break;
    }
    length -= static_cast<uint64_t>(sent);
    if (progress != nullptr) progress->Add(static_cast<uint64_t>(sent));
  }
  ::fcntl(fd, F_SETFL, flags);
  return whole;
}

// The bytes of a body held in memory: the text, or the file's bytes kept;
// empty for an open file.
std::string_view InMemoryBody(const Body& body) {
  if (const auto* text = std::get_if<std::string>(&body)) return *text;
  if (const auto* kept = std::get_if<KeptBytes>(&body)) {
    return std::string_view(*kept->bytes).substr(kept->offset, kept->length);
  }
  return {};
}

}  // namespace

std::string AnswerHead(const Response& response, Persistence persistence) {
  std::string head;
  AppendAnswerHead(head, response, persistence);
  return head;
}

void AppendAnswerHead(std::string& head, const Response& response, Persistence persistence) {
  head += "HTTP/1.1 ";
  head += text::ShortText<16>().AppendNumber(response.status).view();
  head += ' ';
  head += ReasonPhrase(response.status);
  head += "\r\n";
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!response.Header("Date")) {
    head += "Date: ";
    head += ThisSecond([](time_t now) { return HttpDate(now); });
    head += "\r\n";
  }
  if (HasBodyLength(response.status)) {
    head += "Content-Length: ";
    head += text::ShortText<24>().AppendNumber(BodyLength(response.body)).view();
    head += "\r\n";
  }
  if (persistence == Persistence::kClose) head += "Connection: close\r\n";
  if (persistence == Persistence::kKeepAliveRequested) head += "Connection: keep-alive\r\n";
  head += "\r\n";
}

void LoadSmallFile(Response& response) {
  const auto* open = std::get_if<OpenFile>(&response.body);
  if (open == nullptr || open->length > kSmallFileBytes) return;
  auto bytes = std::make_shared<std::string>(open->length, '\0');
  const ssize_t got =
      ::pread(open->fd->get(), bytes->data(), bytes->size(), static_cast<off_t>(open->offset));
  if (got != static_cast<ssize_t>(bytes->size())) {
    response = Response::Error(500);
    return;
  }
  const uint64_t length = open->length;
  response.body = KeptBytes{std::move(bytes), 0, length};  // the descriptor is closed here
}

bool WriteAnswer(int fd, const Response& response, Persistence persistence, bool withBody,
                 progress::TransferRegistry::Transfer* progress) {
  // The head is made in this thread's buffer, kept for its next answers.
  thread_local std::string head;
  head.clear();
  AppendAnswerHead(head, response, persistence);
  withBody = withBody && HasBodyLength(response.status);  // 1xx, 204 and 304 have none
  iovec parts[2] = {{head.data(), head.size()}, {}};
  size_t count = 1;
  const std::string_view inMemory = InMemoryBody(response.body);
  if (withBody && !inMemory.empty()) {
    parts[1] = {const_cast<char*>(inMemory.data()), inMemory.size()};
    count = 2;
  }
  const auto* open = std::get_if<OpenFile>(&response.body);
  if (withBody && open != nullptr && open->length > 0) {
    // The head waits for the file's first bytes (MSG_MORE).
    return SendAll(fd, parts, count, MSG_MORE) &&
           SendFile(fd, open->fd->get(), open->offset, open->length, progress);
  }
  return SendAll(fd, parts, count);
}

bool WriteContinue(int fd) {
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  iovec part{const_cast<char*>(kContinue), sizeof kContinue - 1};
  return SendAll(fd, &part, 1);
}

}  // namespace http

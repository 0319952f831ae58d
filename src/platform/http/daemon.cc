#include "platform/http/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/content_coding.h"
#include "platform/http/form.h"
#include "platform/http/limits.h"
#include "platform/http/log.h"
#include "platform/http/spool.h"
#include "platform/qr/qr_code.h"
#include "platform/text/ascii.h"

namespace http {
namespace {

// Light modules around the start notice's QR code (the least a scanner needs).
constexpr int kQuietZone = 2;

// Each connection's own memory pool: the request head and the library's
// buffers. The library zeroes all of it after every request, so all of it is
// resident for every open connection, idle or not; it also bounds the request
// head (about 13.5 KiB: header lines of 8 KiB, as common servers allow, fit)
// and the pieces an upload is read in (more system calls per GiB than a
// larger pool).
constexpr size_t kConnectionMemory = 14 * 1024;

void LogLine(const std::string& line) { ServiceLog().Write(line); }

// The local time for a request line; formatted once a second per thread.
std::string LogTime() {
  thread_local time_t shown = -1;
  thread_local char text[32];
  time_t now = time(nullptr);
  if (now != shown) {
    struct tm local;
    localtime_r(&now, &local);
    if (strftime(text, sizeof text, "%d/%b/%Y %H:%M:%S", &local) == 0) text[0] = '\0';
    shown = now;
  }
  return text;
}

// Set by the unescape callback when the target held an encoded NUL byte; read
// by the first access-handler call of the same request, which runs on the
// same connection thread right after.
thread_local bool sawEncodedNul = false;

// Percent-decoding of the target: "%XX" becomes the byte, unknown escapes stay
// as typed, "+" stays "+". "%00" stays as typed and marks the request bad.
size_t Unescape(void*, MHD_Connection*, char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0';) {
    int high = in[0] == '%' ? text::HexDigit(in[1]) : -1;
    int low = high >= 0 ? text::HexDigit(in[2]) : -1;
    if (low < 0) {
      *out++ = *in++;
      continue;
    }
    if (high == 0 && low == 0) {
      sawEncodedNul = true;
      for (int i = 0; i < 3; ++i) *out++ = *in++;
      continue;
    }
    *out++ = static_cast<char>(high * 16 + low);
    in += 3;
  }
  *out = '\0';
  return static_cast<size_t>(out - text);
}

// The library's accounts of a connection it could not take: one per refused
// connection, so they are folded into one line per episode.
bool IsRefusalAccount(const char* format) {
  for (const char* start :
       {"Server reached connection limit", "Hit process or system resource limit",
        "Failed to create a thread", "Error accepting connection"}) {
    if (std::strncmp(format, start, std::strlen(start)) == 0) return true;
  }
  return false;
}

// The request target as sent, kept by the URI log callback for the first
// access-handler call of the same request (same connection thread).
thread_local std::string sentTarget;

void* KeepTarget(void*, const char* uri, MHD_Connection*) {
  try {
    sentTarget = uri ? uri : "";
  } catch (...) {
    sentTarget.clear();
  }
  return nullptr;
}

std::string PeerAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = "";
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

struct HeaderCollector {
  HeaderMap* headers;
  bool failed = false;
};

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* collector = static_cast<HeaderCollector*>(cls);
  try {
    std::string text = value ? value : "";
    auto [it, inserted] = collector->headers->emplace(key, text);
    if (!inserted) it->second += ", " + text;
    return MHD_YES;
  } catch (...) {
    collector->failed = true;
    return MHD_NO;
  }
}

// An absolute-form target ("http://host/path") is served as its path.
std::string OriginPath(const char* url) {
  std::string path = url ? url : "";
  for (const char* scheme : {"http://", "https://"}) {
    size_t length = std::strlen(scheme);
    if (path.compare(0, length, scheme) == 0) {
      size_t slash = path.find('/', length);
      return slash == std::string::npos ? "/" : path.substr(slash);
    }
  }
  return path;
}

// True when the request gives its body length more than once with different
// values (repeated headers arrive joined by ", "). The library reads the
// first, so where the body ends is in doubt and nothing after it on the
// connection can be trusted.
bool ConflictingLengths(const HeaderMap& headers) {
  auto found = headers.find("Content-Length");
  if (found == headers.end()) return false;
  const std::string& values = found->second;
  auto trimmed = [&values](size_t begin, size_t end) {
    while (begin < end && values[begin] == ' ') ++begin;
    while (end > begin && values[end - 1] == ' ') --end;
    return values.substr(begin, end - begin);
  };
  size_t comma = values.find(',');
  const std::string first = trimmed(0, comma == std::string::npos ? values.size() : comma);
  while (comma != std::string::npos) {
    size_t next = values.find(',', comma + 1);
    if (trimmed(comma + 1, next == std::string::npos ? values.size() : next) != first) return true;
    comma = next;
  }
  return false;
}

// On a terminal, the address as a QR code for a phone's camera: the lines
// that follow the start notice, each after a line feed. Elsewhere (a log
// file, a pipe) nothing.
std::string AddressCode(const std::string& url) {
  if (!::isatty(STDERR_FILENO)) return "";
  std::optional<qr::Matrix> matrix = qr::Encode(url);
  if (!matrix) return "";
  std::string block;
  for (const std::string& line : qr::HalfBlockLines(*matrix, kQuietZone)) block += "\n" + line;
  return block;
}

}  // namespace

// The state of one request, from its headers to its completion.
struct RequestState {
  Daemon::Impl* impl = nullptr;
  Request request;
  Match match;
  bool badTarget = false;
  bool badFraming = false;           // ConflictingLengths: answered 400, then closed
  std::optional<Response> refusal;   // the router's screen refused the head: no body is read
  std::unique_ptr<FormReader> form;  // POST to a route: the body as a form
  bool formTooLarge = false;         // past a form limit: answered 413, then closed
  bool failed = false;               // failed while the body arrived: answered 500
};

struct Daemon::Impl {
  const Router& router;
  MHD_Daemon* daemon = nullptr;
  int listenFd = -1;
  bool stopped = false;  // workers left running: never freed from then on
  std::string address;
  long long port = 0;

  // Connections open now, the bound, and whether the bound has been reported
  // since the count last fell well below it.
  std::atomic<unsigned> connections{0};
  ConnectionBound bound;
  std::atomic<bool> atBound{false};
  // The most connections open at once since the heap was last given back.
  std::atomic<unsigned> highest{0};

  explicit Impl(const Router& r) : router(r) {}

  static void ExternalLog(void* cls, const char* format, va_list args);
  static void ConnectionEvent(void* cls, MHD_Connection*, void**, MHD_ConnectionNotificationCode);
  // Logs the start of an episode of refused connections, once.
  void ReachedBound(const std::string& cause);
  // Gives the memory of a burst of connections back to the system once most
  // of them have closed.
  void ReleaseAfterBurst(unsigned open);

  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char* version, const char* uploadData,
                           size_t* uploadSize, void** state);
  static void Completed(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode);

  RequestState* Begin(MHD_Connection* connection, const char* url, const char* method,
                      const char* version);
  void Finish(RequestState* state);
  MHD_Result Answer(MHD_Connection* connection, RequestState* state, Response response);
  MHD_Result Fail(MHD_Connection* connection, RequestState* state, size_t* uploadSize) noexcept;
};

void Daemon::Impl::ExternalLog(void* cls, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  try {
    std::string message = text;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    if (IsRefusalAccount(format)) {
      static_cast<Impl*>(cls)->ReachedBound(LogText(message));
      return;
    }
    LogLine("http: " + LogText(message));
  } catch (...) {
    // nothing may be thrown into the library
  }
}

void Daemon::Impl::ReachedBound(const std::string& cause) {
  if (atBound.exchange(true)) return;
  try {
    LogLine("http: " + std::to_string(connections.load()) + " connections open (bound " +
            std::to_string(bound.connections) + ", set by " + bound.limitedBy + "): " + cause +
            "; new connections are refused until some close");
  } catch (...) {
    // called from the library's callbacks: nothing may be thrown into it
  }
}

void Daemon::Impl::ConnectionEvent(void* cls, MHD_Connection*, void**,
                                   MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    unsigned now = impl->connections.fetch_add(1) + 1;
    unsigned seen = impl->highest.load();
    while (now > seen && !impl->highest.compare_exchange_weak(seen, now)) {
    }
    if (now >= impl->bound.connections) impl->ReachedBound("all taken");
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    unsigned now = impl->connections.fetch_sub(1) - 1;
    // A new episode is reported once the count has fallen a tenth below the
    // bound, so that connections coming and going at the bound are one episode.
    unsigned bound = impl->bound.connections;
    if (now + std::max(1u, bound / 10) <= bound) impl->atBound.store(false);
    impl->ReleaseAfterBurst(now);
  }
}

// Each connection's pool and its thread's allocations come from the heap, and
// the allocator keeps what they free: after 10,000 connections have come and
// gone the process would stay some 180 MiB larger. Once the count has fallen
// to a quarter of its highest, and by at least kBurst, the free memory is
// given back, a second later: the library frees a connection's pool only
// after this notice, once the connection's thread has ended. The highest
// then starts again from the count left.
void Daemon::Impl::ReleaseAfterBurst(unsigned open) {
  constexpr unsigned kBurst = 256;
  unsigned high = highest.load();
  if (high < open + kBurst || open > high / 4) return;
  if (!highest.compare_exchange_strong(high, open)) return;
  try {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      malloc_trim(0);
    }).detach();
  } catch (...) {
    // no thread to spare (at the thread limit): the memory stays with the process
  }
}

RequestState* Daemon::Impl::Begin(MHD_Connection* connection, const char* url, const char* method,
                                  const char* version) {
  auto owned = std::make_unique<RequestState>();
  RequestState* state = owned.get();
  state->impl = this;
  state->badTarget = sawEncodedNul;
  sawEncodedNul = false;
  Request& request = state->request;
  request.method = method ? method : "";
  request.version = version ? version : "";
  request.target = std::move(sentTarget);
  sentTarget.clear();
  request.path = OriginPath(url);
  request.clientAddress = PeerAddress(connection);
  HeaderCollector collector{&request.headers};
  MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectHeader, &collector);
  if (collector.failed) throw std::bad_alloc();
  state->badFraming = ConflictingLengths(request.headers);
  if (state->badTarget || state->badFraming) return owned.release();
  state->refusal = router.Refusal(request);
  if (state->refusal) return owned.release();
  state->match = router.Find(request.method, request.path);
  if (state->match.kind == Match::kFound && request.method == "POST") {
    // File parts are spooled into the route's folder, or dropped.
    SpoolFactory spool;
    if (state->match.route->spoolFolder) {
      spool = [folder = state->match.route->spoolFolder()] {
        return std::make_shared<SpooledFile>(folder);
      };
    }
    state->form =
        std::make_unique<FormReader>(request.Header("Content-Type").value_or(""), std::move(spool));
  }
  return owned.release();
}

void Daemon::Impl::Finish(RequestState* state) {
  if (state->form == nullptr) return;
  // A form cut off, malformed or of another type has no fields.
  state->formTooLarge = state->form->Finish() == FormOutcome::kTooLarge;
  state->request.form = state->form->Take();
  state->form.reset();
}

MHD_Result Daemon::Impl::Answer(MHD_Connection* connection, RequestState* state,
                                Response response) {
  // Generated pages go out gzip-encoded when the client takes it.
  EncodeForClient(state->request, response);
  MHD_Response* answer = nullptr;
  if (response.file && response.fileLength > 0 && response.fileLength <= kSmallFileBytes) {
    // A small file goes out with its headers in one send.
    std::string bytes(response.fileLength, '\0');
    ssize_t n = ::pread(response.file->get(), bytes.data(), bytes.size(),
                        static_cast<off_t>(response.fileOffset));
    if (n != static_cast<ssize_t>(bytes.size()))
      return Answer(connection, state, Response::Error(500));
    response.file.reset();
    response.body = std::move(bytes);
  }
  if (response.file && response.fileLength > 0) {
    // The library takes the descriptor; one shared with others is copied.
    int fd = response.file.use_count() > 1
                 ? ::fcntl(response.file->get(), F_DUPFD_CLOEXEC, 0)
                 : response.file->Release();
    if (fd < 0) return Answer(connection, state, Response::Error(500));
    answer = MHD_create_response_from_fd_at_offset64(response.fileLength, fd, response.fileOffset);
    if (answer == nullptr) ::close(fd);
  } else {
    auto* body = new std::string(response.file ? std::string() : std::move(response.body));
    answer = MHD_create_response_from_buffer_with_free_callback_cls(
        body->size(), body->data(), [](void* cls) { delete static_cast<std::string*>(cls); }, body);
    if (answer == nullptr) delete body;
  }
  if (answer == nullptr) return MHD_NO;
  for (const auto& [name, value] : response.headers) {
    MHD_add_response_header(answer, name.c_str(), value.c_str());
  }
  MHD_Result queued = MHD_queue_response(connection, response.status, answer);
  MHD_destroy_response(answer);
  const Request& request = state->request;
  LogLine(request.clientAddress + " - - [" + LogTime() + "] \"" + LogText(request.method) + " " +
          LogText(request.target) + " " + LogText(request.version) + "\" " +
          std::to_string(response.status));
  return queued;
}

MHD_Result Daemon::Impl::Access(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char* version, const char* uploadData,
                                size_t* uploadSize, void** statePtr) {
  auto* impl = static_cast<Impl*>(cls);
  auto* state = static_cast<RequestState*>(*statePtr);
  try {
    if (state == nullptr) {
      // Headers only: answer on a later call, so keep-alive stays possible.
      *statePtr = impl->Begin(connection, url, method, version);
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      // Past a limit or a failure the rest of the body is read and dropped:
      // the library can answer only once the whole request is in.
      if (state->form != nullptr && !state->failed) {
        state->form->Feed(std::string_view(uploadData, *uploadSize));
      }
      *uploadSize = 0;
      return MHD_YES;
    }
    impl->Finish(state);
    if (state->badTarget) return impl->Answer(connection, state, Response::Error(400));
    if (state->badFraming || state->formTooLarge) {
      // Nothing of the body is used; the connection is not kept.
      Response refused = Response::Error(state->badFraming ? 400 : 413);
      refused.SetHeader("Connection", "close");
      return impl->Answer(connection, state, std::move(refused));
    }
    if (state->refusal) {
      // Its body was dropped unread; a connection that carried one is not kept.
      Response refused = std::move(*state->refusal);
      const Request& head = state->request;
      if (head.Header("Content-Length") || head.Header("Transfer-Encoding")) {
        refused.SetHeader("Connection", "close");
      }
      return impl->Answer(connection, state, std::move(refused));
    }
    if (state->failed) return impl->Answer(connection, state, Response::Error(500));
    Response response = impl->router.Dispatch(state->request, state->match);
    // The spooled parts are released now that the handler has taken what it needs.
    state->request.form = Form{};
    return impl->Answer(connection, state, std::move(response));
  } catch (...) {
    return impl->Fail(connection, state, uploadSize);
  }
}

// A failure outside the handler (out of memory, a spool that cannot be made):
// a 500 for this request, once its body is in.
MHD_Result Daemon::Impl::Fail(MHD_Connection* connection, RequestState* state,
                              size_t* uploadSize) noexcept {
  try {
    LogLine("http: request failed before its handler ran");
    if (state == nullptr) return MHD_NO;
    state->form.reset();
    state->request.form = Form{};
    if (*uploadSize > 0) {
      state->failed = true;
      *uploadSize = 0;
      return MHD_YES;
    }
    return Answer(connection, state, Response::Error(500));
  } catch (...) {
    return MHD_NO;  // the connection is closed without an answer
  }
}

void Daemon::Impl::Completed(void*, MHD_Connection*, void** statePtr, MHD_RequestTerminationCode) {
  // Dropping the state drops any spooled part that was not stored.
  delete static_cast<RequestState*>(*statePtr);
  *statePtr = nullptr;
}

Daemon::Daemon(const Router& router) : impl_(std::make_unique<Impl>(router)) {}

// A running daemon is stopped, its workers waited for; a stopped one keeps its
// state for the workers that Stop left running.
Daemon::~Daemon() {
  if (impl_->daemon != nullptr) {
    MHD_stop_daemon(impl_->daemon);
    if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  } else if (impl_->stopped) {
    static_cast<void>(impl_.release());
  }
}

void Daemon::RaiseFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

namespace {

[[noreturn]] void FailSocket(const std::string& where, int err) {
  std::string account = "http: cannot listen on " + where + ": " + std::strerror(err);
  LogLine(account);
  throw SocketError(account);
}

int OpenListener(const std::string& address, long long port) {
  std::string where = address + ":" + std::to_string(port);
  if (port < 1 || port > 65535) {
    std::string account = "http: cannot listen on " + where + ": port outside 1-65535";
    LogLine(account);
    throw SocketError(account);
  }
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1) FailSocket(where, EINVAL);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) FailSocket(where, errno);
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    FailSocket(where, err);
  }
  return fd;
}

}  // namespace

void Daemon::Start(const DaemonOptions& options) {
  Impl& impl = *impl_;
  impl.address = options.address;
  impl.port = options.port;
  impl.listenFd = OpenListener(options.address, options.port);
  impl.bound = BoundConnections(ReadProcessLimits());
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                   MHD_USE_ITC | MHD_USE_ERROR_LOG;
  impl.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::Access, &impl, MHD_OPTION_EXTERNAL_LOGGER,
      &Impl::ExternalLog, &impl, MHD_OPTION_LISTEN_SOCKET, impl.listenFd,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, &impl, MHD_OPTION_NOTIFY_CONNECTION,
      &Impl::ConnectionEvent, &impl, MHD_OPTION_UNESCAPE_CALLBACK, Unescape, nullptr,
      MHD_OPTION_URI_LOG_CALLBACK, KeepTarget, nullptr, MHD_OPTION_CONNECTION_LIMIT,
      impl.bound.connections, MHD_OPTION_CONNECTION_TIMEOUT, options.idleTimeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_END);
  if (impl.daemon == nullptr) {
    ::close(impl.listenFd);
    impl.listenFd = -1;
    std::string account =
        "http: cannot start serving on " + impl.address + ":" + std::to_string(impl.port);
    LogLine(account);
    throw SocketError(account);
  }
  std::string url = "http://" + impl.address + ":" + std::to_string(impl.port) + "/";
  LogLine("http: serving on " + url + " (press Ctrl+C to stop)" + AddressCode(url));
}

void Daemon::Stop() {
  Impl& impl = *impl_;
  if (impl.daemon == nullptr) return;
  MHD_socket fd = MHD_quiesce_daemon(impl.daemon);
  if (fd != MHD_INVALID_SOCKET) ::close(fd);
  impl.listenFd = -1;
  impl.daemon = nullptr;  // its workers go on: see the destructor
  impl.stopped = true;
}

}  // namespace http

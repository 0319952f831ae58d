// SERVER: the web server. Built from the three settings, it prepares the save
// folder, refuses to start without a sharing folder, announces its address,
// creates the message log, registers the routes, refuses a loopback address
// and serves until the interrupt key.
//
// After construction the settings never change; handlers on the workers only
// read them. Once Run has started the service, its workers use the settings,
// the routes, the page template, the log and the transfers until the process
// ends: a SERVER that has
// run is never destroyed, and the process ends after Run returns. Failures
// that belong to the start-up failure block are thrown as StartupFailure (or
// http::SocketError); the console stops end the program.
#ifndef SERVER_SERVER_H_
#define SERVER_SERVER_H_

#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/download/small_files.h"
#include "platform/form/assembler.h"
#include "platform/form/spool.h"
#include "platform/http/router.h"
#include "platform/http/service.h"
#include "platform/resources/connection_bound.h"
#include "platform/system.h"
#include "platform/template/template.h"
#include "server/terminal.h"

struct StartupFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The host name has no IPv4 address; `hint` is what the operator can do
// about it, for standard error.
struct HostUnresolved : StartupFailure {
  HostUnresolved(const std::string& what, std::string hintText)
      : StartupFailure(what), hint(std::move(hintText)) {}
  std::string hint;
};

// The HTTP application: its route table and its root folder (the working
// directory as an absolute path when the application is created).
struct Application {
  explicit Application(std::string rootFolder);
  std::string root;
  http::Router router;
  // The bytes of small files kept in memory between downloads (no
  // descriptor: up to 64 files of 64 KiB).
  download::SmallFileCache smallFiles{16};
};

class SERVER {
 public:
  SERVER(long long port, std::string sharingDirectory, std::string staticDirectory, System& system);
  // Announces, prepares and serves; returns once the interrupt key stopped
  // serving (the service stopped accepting, its requests left running).
  // Throws console::Interrupted when the key comes before serving has
  // started; nothing is bound then.
  void Run();

  // The request handlers, also reachable for tests. `Index` and `message`
  // are given the form their request's body decoded to (empty without one).
  http::Response Index(const http::Request& request, const forms::Form& form);
  http::Response message(const http::Request& request, const forms::Form& form);
  http::Response Upload(const http::Request& request);
  http::Response Share(const http::Request& request);

  const Application& app() const { return *app_; }
  // Where uploads are spooled and stored: the save folder.
  forms::SpoolFolder& spool() { return *spool_; }
  // What Run starts the service with: `address`, the port, the routes and
  // the screen, the service's log on standard error, the transfers, and the
  // service's own defaults for the rest (a silent connection is closed after
  // 120 s).
  http::ServiceOptions ServiceOptions(const std::string& address);

 private:
  void Check();
  void Route();
  // Sets the screen of every route: a request whose Host is not this
  // machine's (a name rebound to its address), or a write sent by a page of
  // another site, is answered 403 with a page pointing to the printed
  // address, before any of its body is read. The machine's host name and
  // own domains (http::IsOwnHost) are read here, once.
  void ScreenRequests();
  std::string HostAddress();
  // What the operator can do when the host name resolves to `resolved` (a
  // loopback address) or to nothing.
  std::string AddressHint(const std::optional<std::string>& resolved);
  void CreateSaveFolder();
  void CreateMessageLog();
  // Flushes the folder at `folder` after an entry was made in it; a file
  // system that cannot flush folders is said once in the log, another
  // failure is a start-up failure.
  void FlushMadeEntry(const std::string& folder);
  // Stores the upload `file` as `name` in the save folder; a failed store
  // throws what the request's failure line says.
  void Store(forms::SpooledFile& file, const std::string& name);
  // Says once in the log that the save folder's file system cannot flush
  // folders (the errno `err`).
  void NoteFoldersNotFlushed(int err);
  std::string MessageLogPath() const;
  bool IsPartialUpload(std::string_view relativePath) const;

  long long port;
  std::string sharingDirectory;
  std::string staticDirectory;
  System& system_;
  std::unique_ptr<Application> app_;
  std::unique_ptr<forms::SpoolFolder> spool_;  // uploads on their way to the save folder
  std::atomic<bool> foldersNotFlushedSaid_{false};
  std::unique_ptr<tmpl::TemplateFile> page_;       // index.html of the root folder
  http::Screen screen_;                            // rebound names, writes from other sites
  console::LineWriter serviceLog_{STDERR_FILENO};  // the service's lines
  progress::TransferRegistry transfers_;           // uploads and downloads running
  StatusTicker ticker_;                            // their status line, on a terminal
  std::unique_ptr<http::Service> service_;         // serves app_->router
};

#endif  // SERVER_SERVER_H_

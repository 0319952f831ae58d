#include "server/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/download/file_response.h"
#include "platform/files/disk_error.h"
#include "platform/files/file_system.h"
#include "platform/files/flush.h"
#include "platform/files/path.h"
#include "platform/form/form_sink.h"
#include "platform/form/spool.h"
#include "platform/form/spool_names.h"
#include "platform/http/access_log.h"
#include "platform/http/screen.h"
#include "platform/text/ascii.h"
#include "platform/text/html.h"
#include "platform/text/percent.h"
#include "platform/text/utf8.h"
#include "server/address_hint.h"
#include "utils/utils.h"

namespace {

const char kNoFilePart[] = R"(<h2>{"No file part": "无文件..."}</h2>)";
const char kNoSelectedFile[] = R"(<h2>{"No selected file": "没有选择文件..."}</h2>)";
// The answer to a request a page of another site may have sent through a
// visitor's browser. Fixed wording: nothing of the request is shown.
const char kRefused[] =
    "<!doctype html><meta charset=\"utf-8\"><title>403 Forbidden</title>\n"
    "<h2>拒绝访问: 请在设备浏览器输入服务器启动时显示的地址 (http://IP:端口)</h2>\n";

// A text message is one field: its text in all may be that field's largest
// value and a little more (names, other small fields), not the 4 MiB a form
// may hold, so that a message holds at most about 1 MiB of memory.
forms::FormLimits MessageLimits() {
  forms::FormLimits limits;
  limits.textBytes = limits.fieldBytes + 64 * 1024;
  return limits;
}

// The working directory; start-up fails without it.
std::string WorkingDirectory() {
  std::string error;
  std::optional<std::string> path = files::WorkingDirectory(error);
  if (!path) throw StartupFailure("getcwd: " + error);
  return *path;
}

// The folders of `path` that do not exist yet, outermost first.
std::vector<std::string> MissingFolders(const std::string& path) {
  std::vector<std::string> missing;
  struct stat st;
  for (std::string folder = path; !folder.empty() && ::stat(folder.c_str(), &st) != 0;) {
    if (errno != ENOENT) break;
    missing.insert(missing.begin(), folder);
    std::string parent = files::ParentFolder(folder);
    if (parent == folder) break;
    folder = parent;
  }
  return missing;
}

// What the operator and the visitor are told of a store that failed for a
// reason of the disk's: the cause in the log line, and one sentence on the
// 500 page.
struct CauseWords {
  files::DiskError cause;
  const char* logged;
  const char* shown;
};
constexpr CauseWords kCauseWords[] = {
    {files::DiskError::kNoSpace, "no space left on the disk", "磁盘空间已满, 未能保存"},
    {files::DiskError::kReadOnly, "the disk is read-only", "磁盘为只读, 未能保存"},
    {files::DiskError::kNameRefused, "this disk does not allow the name",
     "此磁盘不允许该文件名, 未能保存"},
    {files::DiskError::kTooLarge, "the file is too large for this disk",
     "文件超出此磁盘的大小上限, 未能保存"},
    {files::DiskError::kFolderGone, "the save folder is gone", "保存目录已不存在, 未能保存"},
};

const CauseWords* WordsFor(files::DiskError cause) {
  for (const CauseWords& words : kCauseWords) {
    if (words.cause == cause) return &words;
  }
  return nullptr;
}

// What a request's failure line says of an upload `name` that failed: the
// cause, when it is one the operator can act on, then the step that failed
// and the system's words.
std::string StoreFailureText(const std::string& name, const forms::StoreFailure& failure) {
  std::string step;
  switch (failure.step()) {
    case forms::StoreStep::kWrite:
      step = "cannot write it";
      break;
    case forms::StoreStep::kFlushData:
      step = "cannot flush its data to the disk";
      break;
    case forms::StoreStep::kName:
      step = "cannot give it its name";
      break;
    case forms::StoreStep::kFlushFolder:
      return "upload " + name + " stored, but the save folder cannot be flushed (" +
             std::strerror(failure.code().value()) + "): it may not survive a power cut";
  }
  step += ": ";
  step += std::strerror(failure.code().value());
  const CauseWords* words = WordsFor(failure.cause());
  if (words == nullptr) return "upload " + name + " not stored: " + step;
  return "upload " + name + " not stored: " + words->logged + " (" + step + ")";
}

bool IsLoopback(const std::string& address) {
  return address == "127.0.0.1" || address == "127.0.1.1" || address == "127.1.1.1";
}

}  // namespace

Application::Application(std::string rootFolder) : root(std::move(rootFolder)) {
  // The built-in file route: the "static" folder of the root folder.
  router.Add({"/static/<path:filename>",
              {"GET"},
              [this](const http::Request& request, http::BodySink*) {
                return download::ServeFile(request, root, "static", request.params.at("filename"),
                                           &smallFiles);
              },
              nullptr});
}

SERVER::SERVER(long long port, std::string sharingDirectory, std::string staticDirectory,
               System& system)
    : port(port),
      sharingDirectory(std::move(sharingDirectory)),
      staticDirectory(std::move(staticDirectory)),
      system_(system) {
  // create the save folder, with its parents
  CreateSaveFolder();
  // where uploads arrive, hidden inside the save folder
  spool_ = std::make_unique<forms::SpoolFolder>(this->staticDirectory, kSpoolFolderName);
  // refuse to start without a sharing folder
  Check();
  // the HTTP application, rooted at the working directory
  app_ = std::make_unique<Application>(WorkingDirectory());
  page_ = std::make_unique<tmpl::TemplateFile>(files::Join(app_->root, "index.html"));
  // refuse rebound host names and writes sent from other sites, on every route
  ScreenRequests();
  service_ = std::make_unique<http::Service>();
}

void SERVER::ScreenRequests() {
  // the machine's names, once: its host name, and the domains it may be
  // reached under besides those nobody can register
  std::string hostName = system_.HostName().value_or("");
  std::vector<std::string> ownDomains = OwnDomains(system_);
  screen_ = [hostName, ownDomains](const http::Request& head) -> std::optional<http::Response> {
    if (http::CheckHead(head, hostName, ownDomains) == http::HeadCheck::kServe) {
      return std::nullopt;
    }
    return http::Response::Html(403, kRefused);
  };
}

void SERVER::CreateSaveFolder() {
  const std::vector<std::string> made = MissingFolders(staticDirectory);
  std::string error = files::MakeFolders(staticDirectory);
  if (!error.empty()) throw StartupFailure("save folder " + staticDirectory + ": " + error);
  // each new folder on the disk in the folder that got it
  for (const std::string& folder : made) FlushMadeEntry(files::ParentFolder(folder));
}

void SERVER::FlushMadeEntry(const std::string& folder) {
  int err = files::FlushFolderAt(folder);
  if (err == 0) return;
  if (!files::CannotFlushFolders(err)) {
    throw StartupFailure("cannot flush folder " + folder + ": " + std::strerror(err));
  }
  NoteFoldersNotFlushed(err);
}

void SERVER::NoteFoldersNotFlushed(int err) {
  if (foldersNotFlushedSaid_.exchange(true)) return;
  serviceLog_.Write("save folder " + http::LogText(staticDirectory) +
                    ": its file system cannot flush folders (" + std::strerror(err) +
                    "): files are stored as well as it allows, and a new name may not survive "
                    "a power cut");
}

void SERVER::Store(forms::SpooledFile& file, const std::string& name) {
  try {
    forms::Stored stored = file.CommitAs(name);
    if (stored.folderNotFlushed != 0) NoteFoldersNotFlushed(stored.folderNotFlushed);
  } catch (const forms::StoreFailure& failure) {
    const CauseWords* words = WordsFor(failure.cause());
    throw http::HandlerFailure(StoreFailureText(name, failure), words ? words->shown : "");
  }
}

void SERVER::Check() {
  struct stat st;
  if (::stat(sharingDirectory.c_str(), &st) != 0) {
    system_.ConsoleStop("\x1b[31m* 无效共享目录 --> " + sharingDirectory + "\x1b[0m");
  }
}

std::string SERVER::HostAddress() {
  std::optional<std::string> address = system_.HostAddress();
  if (!address) throw HostUnresolved("the host name has no IPv4 address", AddressHint(address));
  return *address;
}

std::string SERVER::AddressHint(const std::optional<std::string>& resolved) {
  return ::AddressHint(system_.HostName().value_or(""), resolved, system_.LanAddresses(),
                       console::ErrorIsTerminal());
}

std::string SERVER::MessageLogPath() const { return staticDirectory + "/message.txt"; }

// A hidden file in the spool folder: an upload still arriving, or about to
// take its name.
bool SERVER::IsPartialUpload(std::string_view relativePath) const {
  // a path with no hidden upload's name in it is no partial upload (and
  // costs no copy)
  if (!forms::HasSpoolNameSegment(relativePath)) return false;
  std::optional<std::string> path = download::NormalisePath(relativePath);
  return path && forms::NamesSpoolFile(sharingDirectory, *path, spool_->hiddenPath());
}

void SERVER::CreateMessageLog() {
  std::string path = MessageLogPath();
  if (::access(path.c_str(), F_OK) == 0) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw StartupFailure("message log " + path + ": " + std::strerror(errno));
  ::close(fd);
  // the new log on the disk in the save folder
  FlushMadeEntry(staticDirectory);
}

void SERVER::Run() {
  // announce the address the other devices type into their browsers
  std::string shown = ":" + std::to_string(port);
  std::string first = HostAddress() + shown;
  std::string second = HostAddress() + shown;
  console::Print("\x1b[33m服务器已开启\x1b[0m, 设备浏览器输入\x1b[33m http://" + first +
                 " \x1b[0m或\x1b[33m " + second + " \x1b[0m\n");
  console::Print("终止进程以停止服务器...\n\n");
  // the save folder again, and an empty message log when there is none
  console::StopIfInterrupted();
  CreateSaveFolder();
  CreateMessageLog();
  // remove what a stopped run left in the folder uploads arrive in
  spool_->RemoveLeftovers();
  // register the routes
  Route();
  // refuse to serve on a loopback address
  std::string linuxIP = HostAddress();
  if (IsLoopback(linuxIP)) {
    system_.ConsoleStop("\x1b[31m* Linux 异常 IP --> " + linuxIP +
                            " || 使用 \"ifconfig\" 命令检查本机 IPv4 或 IPv6 是否正常...\x1b[0m",
                        AddressHint(linuxIP));
  }
  // serve on the host address; nothing is bound after an interrupt
  std::string address = HostAddress();
  console::StopIfInterrupted();
  service_->Start(ServiceOptions(address));
  // on a terminal, the address as a QR code, then the transfers as they run
  std::string code =
      AddressCode("http://" + address + ":" + std::to_string(port) + "/", STDERR_FILENO);
  if (!code.empty()) serviceLog_.Write(code);
  if (::isatty(STDERR_FILENO)) ticker_.Start(transfers_, serviceLog_, STDERR_FILENO);
  // from the start on, the interrupt key is the normal stop, wherever it lands
  console::WaitForInterrupt();
  service_->Stop();
  ticker_.Stop();
}

http::ServiceOptions SERVER::ServiceOptions(const std::string& address) {
  http::ServiceOptions options;
  options.address = address;
  options.port = port;
  options.router = &app_->router;
  options.screen = screen_;
  options.log = &serviceLog_;
  options.stopHint = "press Ctrl+C to stop";
  options.transfers = &transfers_;
  return options;
}

void SERVER::Route() {
  http::Router& router = app_->router;
  router.Add(forms::FormRoute(
      "/", {"GET", "POST"},
      [this](const http::Request& r, const forms::Form& form) { return Index(r, form); },
      spool_.get()));
  router.Add(forms::FormRoute(
      "/message", {"POST"},
      [this](const http::Request& r, const forms::Form& form) { return message(r, form); }, nullptr,
      MessageLimits()));
  router.Add({"/uploads/<filename>",
              {"GET"},
              [this](const http::Request& r, http::BodySink*) { return Upload(r); },
              nullptr});
  router.Add({"/files/<path:filename>",
              {"GET"},
              [this](const http::Request& r, http::BodySink*) { return Share(r); },
              nullptr});
}

http::Response SERVER::Index(const http::Request& request, const forms::Form& form) {
  tmpl::Context context;
  if (request.method == "POST") {
    const forms::FilePart* part = form.FirstFile("file");
    if (part == nullptr) return http::Response::Html(200, kNoFilePart);
    // a control byte becomes '_': the file system would cut the name at a
    // NUL, and the stored name is the one the answer shows
    std::string name =
        text::ReplaceControlBytes(files::BaseName(part->filename.value_or(""), "/\\"), '_');
    if (name.empty() || name == "." || name == "..") {
      return http::Response::Html(200, kNoSelectedFile);
    }
    // store the upload once the whole body has arrived: on the disk before
    // the answer
    Store(*part->file, name);
    context.values["imageName"] = text::ReplaceInvalidUtf8(name);
    context.values["imageURL"] = "/uploads/" + text::PercentEncodeSegment(name);
  }
  std::vector<std::string> sharingList =
      UTILS::RecursiveGetFiles(sharingDirectory, staticDirectory, system_);
  context.lists["products"] = UTILS::BuildEntries(sharingList, sharingDirectory);
  tmpl::RenderResult page = page_->Render(context);
  if (!page.text) throw std::runtime_error("page template: " + page.error);
  return http::Response::Html(200, std::move(*page.text));
}

http::Response SERVER::message(const http::Request& request, const forms::Form& form) {
  std::string text = text::ReplaceInvalidUtf8(form.First("data").value_or("None"));
  try {
    UTILS::SaveMessage(MessageLogPath(), request.clientAddress, UTILS::GetTime(system_), text);
  } catch (const MessageLogError& failure) {
    // the log cannot be opened because its folder is no longer there
    struct stat st;
    const bool gone = failure.error == ENOENT && ::stat(staticDirectory.c_str(), &st) != 0;
    const CauseWords* words =
        WordsFor(gone ? files::DiskError::kFolderGone : files::DiskErrorOf(failure.error));
    if (words == nullptr) throw;
    throw http::HandlerFailure(
        std::string("message not recorded: ") + words->logged + " (" + failure.what() + ")",
        words->shown);
  }
  return http::Response::Html(200, "<h3>消息已发送  -->  " + text::EscapeHtml(text) + "</h3>");
}

http::Response SERVER::Upload(const http::Request& request) {
  return download::ServeFile(request, app_->root, staticDirectory, request.params.at("filename"),
                             &app_->smallFiles);
}

http::Response SERVER::Share(const http::Request& request) {
  if (IsPartialUpload(request.params.at("filename"))) return http::Response::Error(404);
  return download::ServeFile(request, app_->root, sharingDirectory, request.params.at("filename"),
                             &app_->smallFiles);
}

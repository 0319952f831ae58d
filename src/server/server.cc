#include "server/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/download/file_response.h"
#include "platform/files/file_system.h"
#include "platform/files/path.h"
#include "platform/form/form_sink.h"
#include "platform/form/spool.h"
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

bool IsLoopback(const std::string& address) {
  return address == "127.0.0.1" || address == "127.0.1.1" || address == "127.1.1.1";
}

}  // namespace

Application::Application(std::string rootFolder) : root(std::move(rootFolder)) {
  // The built-in file route: the "static" folder of the root folder.
  router.Add({"/static/<path:filename>",
              {"GET"},
              [this](const http::Request& request) {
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
  std::string error = files::MakeFolders(staticDirectory);
  if (!error.empty()) throw StartupFailure("save folder " + staticDirectory + ": " + error);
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

std::string SERVER::SpoolFolder() const { return files::Join(staticDirectory, kSpoolFolderName); }

// A hidden file in the spool folder: an upload still arriving, or about to
// take its name.
bool SERVER::IsPartialUpload(const std::string& relativePath) const {
  std::optional<std::string> path = download::NormalisePath(relativePath);
  if (!path || !forms::IsSpoolName(files::BaseName(*path, "/"))) return false;
  std::string folder = files::Join(sharingDirectory, path->substr(0, path->rfind('/') + 1));
  struct stat inFolder;
  struct stat spool;
  return ::stat(folder.c_str(), &inFolder) == 0 && ::stat(SpoolFolder().c_str(), &spool) == 0 &&
         inFolder.st_dev == spool.st_dev && inFolder.st_ino == spool.st_ino;
}

void SERVER::CreateMessageLog() {
  std::string path = MessageLogPath();
  if (::access(path.c_str(), F_OK) == 0) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw StartupFailure("message log " + path + ": " + std::strerror(errno));
  ::close(fd);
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
  forms::RemoveSpoolLeftovers(SpoolFolder());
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
  router.Add({"/",
              {"GET", "POST"},
              [this](const http::Request& r) { return Index(r); },
              forms::FormBody([this] { return SpoolFolder(); })});
  router.Add({"/message",
              {"POST"},
              [this](const http::Request& r) { return message(r); },
              forms::FormBody({}, MessageLimits())});
  router.Add({"/uploads/<filename>",
              {"GET"},
              [this](const http::Request& r) { return Upload(r); },
              nullptr});
  router.Add({"/files/<path:filename>",
              {"GET"},
              [this](const http::Request& r) { return Share(r); },
              nullptr});
}

http::Response SERVER::Index(const http::Request& request) {
  tmpl::Context context;
  if (request.method == "POST") {
    const forms::FilePart* part = forms::FormOf(request).FirstFile("file");
    if (part == nullptr) return http::Response::Html(200, kNoFilePart);
    // a control byte becomes '_': the file system would cut the name at a
    // NUL, and the stored name is the one the answer shows
    std::string name =
        text::ReplaceControlBytes(files::BaseName(part->filename.value_or(""), "/\\"), '_');
    if (name.empty() || name == "." || name == "..") {
      return http::Response::Html(200, kNoSelectedFile);
    }
    // store the upload: one rename once the whole body has arrived
    part->file->CommitAs(files::Join(staticDirectory, name));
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

http::Response SERVER::message(const http::Request& request) {
  std::string text =
      text::ReplaceInvalidUtf8(forms::FormOf(request).First("data").value_or("None"));
  UTILS::SaveMessage(MessageLogPath(), request.clientAddress, UTILS::GetTime(system_), text);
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

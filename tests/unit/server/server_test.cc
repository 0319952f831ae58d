/*
 * Drives SERVER's route handlers and start-up directly, with no socket: each test builds a server
 * in a fresh working directory, hands it requests and forms made by hand, then compares the
 * response and the files left on disk. Host name, addresses and clock come from a fake system
 * owned by the fixture, which tests change before or after construction. Failures are checked
 * through the exceptions they raise, and the request screen and service settings through the
 * options the server would start its service with.
 */
#include "server/server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_system.h"
#include "gtest/gtest.h"
#include "main/page_template.h"
#include "platform/console/console.h"
#include "platform/form/spool.h"
#include "server/address_hint.h"
#include "temp_dir.h"

namespace {

const char kNoFilePart[] = R"(<h2>{"No file part": "无文件..."}</h2>)";
const char kNoSelectedFile[] = R"(<h2>{"No selected file": "没有选择文件..."}</h2>)";

// A server built in a temporary working directory holding index.html.
class ServerTest : public ::testing::Test {
 protected:
  // here_ is initialised from dir_, so dir_ must stay declared before it. Once the directory is
  // current, relative names such as "save" given to the server and dir_.Sub("save") mean the same
  // folder.
  ServerTest() : here_(dir_.path()) {
    dir_.Write("index.html", INDEX);
    system_.hostAddress = "127.0.0.2";
  }

  // The server works with the fixture's own system_, not a snapshot: tests set the clock or the
  // host address after this call and expect the server to see it. The returned server must
  // therefore not outlive the fixture.
  std::unique_ptr<SERVER> Make(const std::string& share, const std::string& save) {
    return std::make_unique<SERVER>(8001, share, save, system_);
  }

  static http::Request Post(const std::string& path) {
    http::Request request;
    request.method = "POST";
    request.path = path;
    request.clientAddress = "127.0.0.2";
    return request;
  }

  // A form as a whole body of form data decodes to.
  static forms::Form Parsed(std::vector<std::pair<std::string, std::string>> fields = {}) {
    return {std::move(fields), {}, true};
  }

  // Appends one file part, so the order of calls is the order of parts, which the "first file part
  // counts" row depends on. The server must already exist, because its spool holds the content.
  static void AddFile(forms::Form& form, const std::string& field,
                      std::optional<std::string> filename, SERVER& server,
                      const std::string& content) {
    // Where the service spools the route's uploads: the server's spool.
    auto file = std::make_shared<forms::SpooledFile>(server.spool());
    file->Append(content.data(), content.size());
    form.files.push_back({field, std::move(filename), file});
  }

  // Members are destroyed in reverse order, so here_ goes before the directory it was built from.
  TempDir dir_;
  ScopedChdir here_;
  FakeSystem system_;
};

TEST_F(ServerTest, ConstructionCreatesSaveFolderThenChecksSharingFolder) {
  try {
    // Neither "made" nor "missing-share" exists. The save folder has to be created with its parent
    // before the sharing folder is checked, and that order is what lets other tests call
    // Make("save", "save") in an empty directory: creating the save folder makes the sharing
    // folder valid.
    Make("missing-share", "made/save");
    FAIL() << "expected the console stop";
  } catch (const ConsoleStopped& stop) {
    EXPECT_EQ(stop.message, "\x1b[31m* 无效共享目录 --> missing-share\x1b[0m");
  }
  struct stat st;
  EXPECT_EQ(stat(dir_.Sub("made/save").c_str(), &st), 0) << "save folder created first";
}

TEST_F(ServerTest, SaveFolderThatCannotBeCreatedIsAStartupFailure) {
  // A regular file in the place of a parent folder makes "file/save" impossible to create. In the
  // second call "." is a valid sharing folder, so the failure must come from the save folder.
  dir_.Write("file", "x");
  EXPECT_THROW(Make("file", "file/save"), StartupFailure);
  EXPECT_THROW(Make(".", ""), StartupFailure);
}

TEST_F(ServerTest, IndexFragmentsForPostsWithoutAUsableFile) {
  auto server = Make("save", "save");
  // The two answers differ by whether a part is named "file" at all. If one is, its name is cut
  // after the last slash or backslash, and a remainder of nothing, "." or ".." counts as no
  // selection: "x\." leaves "." and "../.." leaves "..". In the last row b.txt would be usable,
  // but the first part named "file" decides. These refusals are ordinary pages with status 200.
  struct Row {
    std::string label;
    std::vector<std::pair<std::string, std::optional<std::string>>> parts;
    std::string expected;
  } rows[] = {
      {"no parts", {}, kNoFilePart},
      {"file part under another name", {{"other", "a.txt"}}, kNoFilePart},
      {"empty file name", {{"file", ""}}, kNoSelectedFile},
      {"name reduced to nothing", {{"file", "dir/"}}, kNoSelectedFile},
      {"name reduced to a dot", {{"file", "x\\."}}, kNoSelectedFile},
      {"name reduced to two dots", {{"file", "../.."}}, kNoSelectedFile},
      {"first file part counts", {{"file", ""}, {"file", "b.txt"}}, kNoSelectedFile},
  };
  for (const Row& row : rows) {
    forms::Form form = Parsed();
    for (const auto& [field, name] : row.parts) AddFile(form, field, name, *server, "x");
    http::Response response = server->Index(Post("/"), form);
    EXPECT_EQ(response.status, 200) << row.label;
    EXPECT_EQ(std::get<std::string>(response.body), row.expected) << row.label;
    EXPECT_EQ(response.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  }
}

TEST_F(ServerTest, IndexStoresUploadUnderItsBaseNameAndPreviewsIt) {
  auto server = Make("save", "save");
  dir_.Write("save/a&b <1>.txt", "old");
  dir_.Write("save/message.txt", "");
  // Sets both times of message.txt to 1000000 seconds after the epoch, in January 1970, so the
  // upload is newer whatever the resolution of the file system's timestamps.
  timespec past[2] = {{1000000, 0}, {1000000, 0}};
  utimensat(AT_FDCWD, dir_.Sub("save/message.txt").c_str(), past, 0);
  forms::Form form = Parsed();
  // Both kinds of separator are mixed on purpose: what follows the last one, "a&b <1>.txt", is the
  // stored name, and the existing file of that name is overwritten.
  AddFile(form, "file", "C:\\Users\\x/../a&b <1>.txt", *server, "new bytes");
  http::Response response = server->Index(Post("/"), form);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(dir_.Read("save/a&b <1>.txt"), "new bytes");
  EXPECT_NE(
      std::get<std::string>(response.body).find("<h3>已上传文件 --> a&amp;b &lt;1&gt;.txt</h3>"),
      std::string::npos);
  // The preview address is fully percent-encoded (& becomes %26, < becomes %3C), while the list
  // link below encodes the space as %20 but writes &, < and > as HTML entities. The heading uses
  // entities alone.
  EXPECT_NE(std::get<std::string>(response.body).find("<img src=\"/uploads/a%26b%20%3C1%3E.txt\""),
            std::string::npos);
  // Newest first with equal folders: the upload heads the list.
  size_t upload =
      std::get<std::string>(response.body).find("<li><a href=\"/files/a&amp;b%20&lt;1&gt;.txt\">");
  size_t log = std::get<std::string>(response.body).find("<li><a href=\"/files/message.txt\">");
  // These must stop the test on failure: npos is the largest size_t, so a missing message.txt link
  // would otherwise satisfy the comparison below.
  ASSERT_NE(upload, std::string::npos);
  ASSERT_NE(log, std::string::npos);
  EXPECT_LT(upload, log);
}

// A control byte in a file name becomes '_': a NUL would otherwise cut the
// name short at the file system (and replace another file), and the answer
// must name what was stored.
TEST_F(ServerTest, IndexStoresControlBytesOfAFileNameAsUnderscores) {
  auto server = Make("save", "save");
  // The first two names are built with an explicit length because construction from a plain
  // literal would stop at the NUL; "victim.txt\0.jpg" is 10 + 1 + 4 = 15 bytes. Each control byte,
  // 0x7f included, gives one underscore, so a tab gives one and "\r\n" two. In the last row the
  // name after the slash is "\x02..", which is stored as "_.." and not refused as "..".
  struct Row {
    std::string sent;
    std::string stored;
    std::string url;
  } rows[] = {
      {std::string("victim.txt\0.jpg", 15), "victim.txt_.jpg", "victim.txt_.jpg"},
      {std::string("\0", 1), "_", "_"},
      {"tab\there\r\n.txt", "tab_here__.txt", "tab_here__.txt"},
      {"esc\x1b[31m\x7f.txt", "esc_[31m_.txt", "esc_%5B31m_.txt"},
      {"dir\x01/\x02..", "_..", "_.."},
  };
  for (const Row& row : rows) {
    // Rewritten for each row, so a row that damaged the file cannot affect the check of the next
    // one.
    dir_.Write("save/victim.txt", "keep me");
    forms::Form form = Parsed();
    AddFile(form, "file", row.sent, *server, "new bytes");
    http::Response response = server->Index(Post("/"), form);
    ASSERT_EQ(response.status, 200) << row.stored;
    EXPECT_EQ(dir_.Read("save/victim.txt"), "keep me") << row.stored;
    EXPECT_EQ(dir_.Read("save/" + row.stored), "new bytes") << row.stored;
    EXPECT_NE(
        std::get<std::string>(response.body).find("<h3>已上传文件 --> " + row.stored + "</h3>"),
        std::string::npos)
        << row.stored;
    EXPECT_NE(std::get<std::string>(response.body).find("<img src=\"/uploads/" + row.url + "\""),
              std::string::npos)
        << row.stored;
  }
}

TEST_F(ServerTest, IndexUploadIntoAVanishedSaveFolderFails) {
  auto server = Make(".", "save");
  forms::Form form = Parsed();
  AddFile(form, "file", "a.txt", *server, "bytes");
  // rmdir removes only an empty directory, so this also requires that neither construction nor
  // spooling five bytes left an entry in the save folder. The file is added first, so the folder
  // vanishes between receiving the upload and storing it.
  ASSERT_EQ(rmdir(dir_.Sub("save").c_str()), 0);
  // the service answers 500 with the note and logs what()
  try {
    server->Index(Post("/"), form);
    ADD_FAILURE() << "stored with no save folder";
  } catch (const http::HandlerFailure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "upload a.txt not stored: the save folder is gone "
              "(cannot write it: No such file or directory)");
    EXPECT_EQ(failure.note(), "保存目录已不存在, 未能保存");
  }
}

TEST_F(ServerTest, IndexGetRendersTheTemplateWithoutPreview) {
  // An empty sharing folder apart from the save folder makes the file list empty, which shows
  // below as a blank line between the ul tags.
  ASSERT_EQ(mkdir(dir_.Sub("share").c_str(), 0755), 0);
  auto server = Make("share", "save");
  http::Request request;
  request.method = "GET";
  request.path = "/";
  http::Response response = server->Index(request, forms::Form());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(std::get<std::string>(response.body).find("<img"), std::string::npos);
  EXPECT_NE(std::get<std::string>(response.body).find("        <ul>\n        \n        </ul>"),
            std::string::npos);
  EXPECT_EQ(
      std::get<std::string>(response.body).substr(std::get<std::string>(response.body).size() - 7),
      "</html>");
}

TEST_F(ServerTest, MessageRecordsAndConfirmsEscapedText) {
  auto server = Make("save", "save");
  // The log keeps the text as sent, while the page shows it HTML-escaped. A missing "data" field
  // becomes the word None, but an empty one stays empty, and the first of two wins. The byte 0xff
  // is not valid UTF-8 and is replaced in both places by U+FFFD, the bytes EF BF BD.
  struct Row {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string recorded;
    std::string shown;
  } rows[] = {
      {{{"data", "<b>hi</b> & 你好"}}, "<b>hi</b> & 你好", "&lt;b&gt;hi&lt;/b&gt; &amp; 你好"},
      {{}, "None", "None"},
      {{{"other", "x"}}, "None", "None"},
      {{{"data", "first"}, {"data", "second"}}, "first", "first"},
      {{{"data", ""}}, "", ""},
      {{{"data", "bad \xff byte"}}, "bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Row& row : rows) {
    // Removes the previous row's record, so the file read below holds this row's line alone and
    // the fixed offsets apply.
    std::remove(dir_.Sub("save/message.txt").c_str());
    system_.now = {1700000000, 5000000};
    http::Response response = server->message(Post("/message"), Parsed(row.fields));
    EXPECT_EQ(std::get<std::string>(response.body), "<h3>消息已发送  -->  " + row.shown + "</h3>")
        << row.recorded;
    std::string log = dir_.Read("save/message.txt");
    // A record opens with 19 characters of date and time and 4 of milliseconds, so the rest starts
    // at 23. The clock's 5000000 nanoseconds are 5 ms, written ":005"; the first 19 characters are
    // not compared.
    EXPECT_EQ(log.substr(23), "  -->  127.0.0.2  -->  " + row.recorded + "\n") << row.recorded;
    EXPECT_EQ(log.substr(19, 4), ":005") << log;
  }
}

TEST_F(ServerTest, MessageIntoAVanishedSaveFolderFailsAndRecordsNothing) {
  auto server = Make(".", "save");
  ASSERT_EQ(rmdir(dir_.Sub("save").c_str()), 0);
  try {
    server->message(Post("/message"), Parsed({{"data", "x"}}));
    ADD_FAILURE() << "recorded with no save folder";
  } catch (const http::HandlerFailure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "message not recorded: the save folder is gone "
              "(cannot open save/message.txt: No such file or directory)");
    EXPECT_EQ(failure.note(), "保存目录已不存在, 未能保存");
  }
  struct stat st;
  // The folder must still be absent: a handler that created it again on demand would hide the loss
  // from the sender.
  EXPECT_NE(stat(dir_.Sub("save").c_str(), &st), 0) << "nothing re-created";
}

TEST_F(ServerTest, DownloadRoutesServeFromTheirFolders) {
  ASSERT_EQ(mkdir(dir_.Sub("share").c_str(), 0755), 0);
  dir_.Write("share/s.txt", "shared");
  auto server = Make("share", "save");
  dir_.Write("save/u.txt", "uploaded");
  http::Request request;
  request.method = "GET";
  request.params.Set("filename", "u.txt");
  EXPECT_EQ(server->Upload(request).status, 200);
  // The same name is asked of both routes, so a 404 here shows that Share does not look in the
  // save folder; s.txt proves the reverse.
  EXPECT_EQ(server->Share(request).status, 404);
  request.params.Set("filename", "s.txt");
  EXPECT_EQ(server->Share(request).status, 200);
  EXPECT_EQ(server->Upload(request).status, 404);
  // index.html does exist one level above the sharing folder, written by the fixture, so the 404
  // comes from leaving the folder and not from a missing file.
  request.params.Set("filename", "../index.html");
  EXPECT_EQ(server->Share(request).status, 404);
}

TEST_F(ServerTest, LoopbackStopAndUnresolvedNameCarryTheAddressHint) {
  system_.hostName = "lanhost";
  system_.lanAddresses = {{"lan9", "192.0.2.10"}};
  auto server = Make("save", "save");
  // Changed after construction, since Run asks for the address when it is called. A loopback
  // address ends in ConsoleStopped with the hint beside the message; no address at all ends in
  // HostUnresolved, which carries the hint itself.
  system_.hostAddress = "127.0.1.1";
  try {
    server->Run();
    FAIL() << "expected the loopback stop";
  } catch (const ConsoleStopped& stop) {
    EXPECT_EQ(stop.message,
              "\x1b[31m* Linux 异常 IP --> 127.0.1.1 || 使用 \"ifconfig\" 命令检查本机 IPv4 或 "
              "IPv6 是否正常...\x1b[0m");
    // The colour flag depends on where the test's own error output goes, so the expected text is
    // built with the same query instead of a fixed value.
    EXPECT_EQ(stop.aside, AddressHint("lanhost", "127.0.1.1", system_.lanAddresses,
                                      console::ErrorIsTerminal()));
  }
  system_.hostAddress = std::nullopt;
  try {
    server->Run();
    FAIL() << "expected the unresolved host name";
  } catch (const HostUnresolved& failure) {
    EXPECT_EQ(failure.hint, AddressHint("lanhost", std::nullopt, system_.lanAddresses,
                                        console::ErrorIsTerminal()));
  }
}

// The screen every route passes: the machine's name comes from the system;
// a refusal is a 403 page of fixed wording that shows nothing of the request.
TEST_F(ServerTest, ScreenRefusesForeignHostsAndCrossSiteWrites) {
  ASSERT_EQ(mkdir(dir_.Sub("share").c_str(), 0755), 0);
  system_.hostName = "Box";
  auto server = Make("share", "save");
  struct Row {
    std::string method;
    std::string host;
    std::string origin;
    bool refused;
  };
  // Host is matched without regard to case, port, a trailing dot or an added domain, so "box." and
  // "BOX.fritz.box" both stand for "Box". A foreign or "null" Origin is refused for POST only; the
  // last row shows a GET with one passing.
  const std::vector<Row> rows = {
      {"GET", "127.0.0.2:8001", "", false},
      {"GET", "box.:8001", "", false},
      {"POST", "BOX.fritz.box:8001", "http://box.fritz.box:8001", false},
      {"GET", "lanhost:8001", "", true},
      {"GET", "rebind.example:8001", "", true},
      {"POST", "127.0.0.2:8001", "http://attacker.example", true},
      {"POST", "127.0.0.2:8001", "null", true},
      {"GET", "127.0.0.2:8001", "http://attacker.example", false},
  };
  for (const Row& row : rows) {
    http::Request head;
    head.method = row.method;
    head.path = "/";
    head.headers.Set("Host", row.host);
    if (!row.origin.empty()) head.headers.Set("Origin", row.origin);
    std::string label = row.method + " Host: " + row.host + " Origin: " + row.origin;
    // An empty result lets the request through; a value is the complete answer to send in its
    // place.
    std::optional<http::Response> refusal = server->ServiceOptions("127.0.0.2").screen(head);
    ASSERT_EQ(refusal.has_value(), row.refused) << label;
    if (!refusal) continue;
    EXPECT_EQ(refusal->status, 403) << label;
    EXPECT_EQ(refusal->Header("Content-Type"), "text/html; charset=utf-8") << label;
    EXPECT_NE(std::get<std::string>(refusal->body).find("请在设备浏览器输入服务器启动时显示的地址"),
              std::string::npos)
        << label;
    // Cuts the port off before searching: "rebind.example:8001" is looked for as "rebind.example".
    EXPECT_EQ(std::get<std::string>(refusal->body).find(row.host.substr(0, row.host.find(':'))),
              std::string::npos)
        << label << ": the page shows the request's Host";
  }
}

TEST_F(ServerTest, WithoutAHostNameTheScreenServesAddressesOnly) {
  ASSERT_EQ(mkdir(dir_.Sub("share").c_str(), 0755), 0);
  system_.hostName.reset();
  auto server = Make("share", "save");
  http::Request head;
  head.method = "GET";
  head.headers.Set("Host", "127.0.0.2:8001");
  EXPECT_FALSE(server->ServiceOptions("127.0.0.2").screen(head));
  head.headers.Set("Host", "lanhost:8001");
  EXPECT_TRUE(server->ServiceOptions("127.0.0.2").screen(head));
}

// Idle connections are closed after 120 s: the server starts the service with
// its address, its port and the service's default idle timeout, its routes, its log and its
// transfers.
TEST_F(ServerTest, ServesWithAnIdleTimeoutOf120Seconds) {
  auto server = Make(".", "save");
  // The options point at the server's own router, as the pointer comparison below requires, so the
  // server must outlive them.
  const http::ServiceOptions options = server->ServiceOptions("127.0.0.2");
  EXPECT_EQ(options.address, "127.0.0.2");
  EXPECT_EQ(options.port, 8001);
  EXPECT_EQ(options.idleTimeoutSeconds, 120u);
  EXPECT_EQ(options.router, &server->app().router);
  EXPECT_NE(options.log, nullptr);
  EXPECT_NE(options.transfers, nullptr);
  EXPECT_TRUE(static_cast<bool>(options.screen));
}

// Files in the save folder's spool folder are uploads still arriving: not
// downloadable by any spelling of their path; other files there and files
// with such names elsewhere are.
TEST_F(ServerTest, PartialUploadsAreNotDownloadable) {
  // Sharing "." puts the save folder "box" inside the shared tree, so its spool folder can be
  // reached through Share.
  auto server = Make(".", "box");
  ASSERT_EQ(mkdir(dir_.Sub("box/.lanpass-partial").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.Sub("other").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.Sub("other/.lanpass-partial").c_str(), 0755), 0);
  // The link's target is relative to the link's own folder. A check on the text of the path would
  // miss "via/", so the resolved location has to count.
  ASSERT_EQ(symlink("box/.lanpass-partial", dir_.Sub("via").c_str()), 0);
  const std::string hidden = ".upload-0123456789abcdef";
  dir_.Write("box/.lanpass-partial/" + hidden, "part");
  dir_.Write("box/.lanpass-partial/notes.txt", "mine");
  dir_.Write("other/.lanpass-partial/" + hidden, "mine too");
  // Folder and file name must both match for a 404: notes.txt in the spool folder and the same
  // upload name under "other" are served.
  const struct {
    std::string path;
    int status;
  } rows[] = {
      {"box/.lanpass-partial/" + hidden, 404},    {"x/../box/.lanpass-partial/" + hidden, 404},
      {"box//.lanpass-partial/./" + hidden, 404}, {"via/" + hidden, 404},
      {"box/.lanpass-partial/notes.txt", 200},    {"other/.lanpass-partial/" + hidden, 200},
  };
  for (const auto& row : rows) {
    http::Request request;
    request.method = "GET";
    request.params.Set("filename", row.path);
    EXPECT_EQ(server->Share(request).status, row.status) << row.path;
  }
}

}  // namespace

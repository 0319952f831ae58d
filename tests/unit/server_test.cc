/*
 * Calls SERVER's handlers directly on hand-built requests that carry their decoded form with them,
 * and checks the response text and the files on disk. Each test gets a temporary working directory
 * and a fake system, builds a server there, and then usually sets up more files before calling a
 * route. Handler failures are expected as exceptions of unspecified type.
 */
#include "server/server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "fake_system.h"
#include "gtest/gtest.h"
#include "main/page_template.h"
#include "platform/http/spool.h"
#include "temp_dir.h"

namespace {

const char kNoFilePart[] = R"(<h2>{"No file part": "无文件..."}</h2>)";
const char kNoSelectedFile[] = R"(<h2>{"No selected file": "没有选择文件..."}</h2>)";

// A server built in a temporary working directory holding index.html.
class ServerTest : public ::testing::Test {
 protected:
  // The folder is entered during member initialisation, before index.html is written and before a
  // test can build a server, so relative folder names resolve inside it.
  ServerTest() : here_(dir_.path()) {
    dir_.Write("index.html", INDEX);
    system_.hostAddress = "127.0.0.2";
  }

  // Passes the fixture's system_ along; the message test sets the clock after this call and
  // expects the server to use the new time.
  std::unique_ptr<SERVER> Make(const std::string& share, const std::string& save) {
    return std::make_unique<SERVER>(8001, share, save, system_);
  }

  // Marks the form as parsed even though it is still empty, so a test that adds nothing stands for
  // a form that was read and had no parts. The client address is the one expected in the message
  // log.
  static http::Request Post(const std::string& path) {
    http::Request request;
    request.method = "POST";
    request.path = path;
    request.clientAddress = "127.0.0.2";
    request.form.parsed = true;
    return request;
  }

  // The folder must be the save folder given to Make, since the spool path is derived from it:
  // "save" gives "save/.lanpass-partial". Parts are appended, so calls must follow the wanted part
  // order.
  static void AddFile(http::Request& request, const std::string& field,
                      std::optional<std::string> filename, const std::string& folder,
                      const std::string& content) {
    // Where the daemon spools the route's uploads: its spool folder.
    auto file = std::make_shared<http::SpooledFile>(folder + "/.lanpass-partial");
    file->Append(content.data(), content.size());
    request.form.files.push_back({field, std::move(filename), file});
  }

  TempDir dir_;
  ScopedChdir here_;
  FakeSystem system_;
};

TEST_F(ServerTest, ConstructionCreatesSaveFolderThenChecksSharingFolder) {
  try {
    // The stop concerns the sharing folder, yet the save folder must exist afterwards, parent
    // included. Checking first and creating second would break the calls that pass one new folder
    // for both roles.
    Make("missing-share", "made/save");
    FAIL() << "expected the console stop";
  } catch (const ConsoleStopped& stop) {
    EXPECT_EQ(stop.message, "\x1b[31m* 无效共享目录 --> missing-share\x1b[0m");
  }
  struct stat st;
  EXPECT_EQ(stat(dir_.Sub("made/save").c_str(), &st), 0) << "save folder created first";
}

TEST_F(ServerTest, SaveFolderThatCannotBeCreatedIsAStartupFailure) {
  // "file" is a regular file, so no folder can be made beneath it.
  dir_.Write("file", "x");
  EXPECT_THROW(Make("file", "file/save"), StartupFailure);
  EXPECT_THROW(Make(".", ""), StartupFailure);
}

TEST_F(ServerTest, IndexFragmentsForPostsWithoutAUsableFile) {
  auto server = Make("save", "save");
  // Without a part named "file" the answer is the first fragment; with one whose name reduces to
  // nothing, "." or ".." it is the second. Backslash separates as slash does, so "x\." reduces to
  // ".". The last row shows that a later usable part does not rescue an unusable first one.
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
    http::Request request = Post("/");
    for (const auto& [field, name] : row.parts) AddFile(request, field, name, "save", "x");
    http::Response response = server->Index(request);
    EXPECT_EQ(response.status, 200) << row.label;
    EXPECT_EQ(response.body, row.expected) << row.label;
    EXPECT_EQ(response.Header("Content-Type").value_or(""), "text/html; charset=utf-8");
  }
}

TEST_F(ServerTest, IndexStoresUploadUnderItsBaseNameAndPreviewsIt) {
  auto server = Make("save", "save");
  dir_.Write("save/a&b <1>.txt", "old");
  dir_.Write("save/message.txt", "");
  // An old date on message.txt settles the newest-first order, which two files written moments
  // apart might leave as a tie.
  timespec past[2] = {{1000000, 0}, {1000000, 0}};
  utimensat(AT_FDCWD, dir_.Sub("save/message.txt").c_str(), past, 0);
  http::Request request = Post("/");
  // The directories and ".." before the last separator are dropped, so the upload replaces
  // "save/a&b <1>.txt" instead of landing elsewhere.
  AddFile(request, "file", "C:\\Users\\x/../a&b <1>.txt", "save", "new bytes");
  http::Response response = server->Index(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(dir_.Read("save/a&b <1>.txt"), "new bytes");
  EXPECT_NE(response.body.find("<h3>已上传文件 --> a&amp;b &lt;1&gt;.txt</h3>"), std::string::npos);
  // The image address percent-encodes &, < and >, whereas the list link below writes them as
  // entities and percent-encodes just the space.
  EXPECT_NE(response.body.find("<img src=\"/uploads/a%26b%20%3C1%3E.txt\""), std::string::npos);
  // Newest first with equal folders: the upload heads the list.
  size_t upload = response.body.find("<li><a href=\"/files/a&amp;b%20&lt;1&gt;.txt\">");
  size_t log = response.body.find("<li><a href=\"/files/message.txt\">");
  // Both positions must be real before they are compared, because npos as the second one would
  // make the comparison pass.
  ASSERT_NE(upload, std::string::npos);
  ASSERT_NE(log, std::string::npos);
  EXPECT_LT(upload, log);
}

TEST_F(ServerTest, IndexUploadIntoAVanishedSaveFolderFails) {
  auto server = Make(".", "save");
  http::Request request = Post("/");
  AddFile(request, "file", "a.txt", "save", "bytes");
  // Succeeds only on an empty folder, so the five spooled bytes must not have left an entry in it.
  // Removing it after AddFile places the loss between receipt and storage.
  ASSERT_EQ(rmdir(dir_.Sub("save").c_str()), 0);
  EXPECT_ANY_THROW(server->Index(request)) << "the router turns this into a 500";
}

TEST_F(ServerTest, IndexGetRendersTheTemplateWithoutPreview) {
  // The shared folder is empty, and with no upload there is nothing to preview: the list body is
  // blank and no img tag appears.
  ASSERT_EQ(mkdir(dir_.Sub("share").c_str(), 0755), 0);
  auto server = Make("share", "save");
  http::Request request;
  request.method = "GET";
  request.path = "/";
  http::Response response = server->Index(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body.find("<img"), std::string::npos);
  EXPECT_NE(response.body.find("        <ul>\n        \n        </ul>"), std::string::npos);
  EXPECT_EQ(response.body.substr(response.body.size() - 7), "</html>");
}

TEST_F(ServerTest, MessageRecordsAndConfirmsEscapedText) {
  auto server = Make("save", "save");
  // recorded is the text in the log and shown the text in the page: markup is escaped only in the
  // page. A missing field gives None, an empty one stays empty, and invalid UTF-8 becomes U+FFFD
  // in both.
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
    // Without this, earlier rows' records would precede the new one and the offsets below would
    // read the wrong line.
    std::remove(dir_.Sub("save/message.txt").c_str());
    system_.now = {1700000000, 5000000};
    http::Request request = Post("/message");
    request.form.fields = row.fields;
    http::Response response = server->message(request);
    EXPECT_EQ(response.body, "<h3>消息已发送  -->  " + row.shown + "</h3>") << row.recorded;
    std::string log = dir_.Read("save/message.txt");
    // 19 characters of date and time plus the 4 of ":005" make 23, where the client address part
    // begins. The 005 comes from 5000000 nanoseconds in the fake clock.
    EXPECT_EQ(log.substr(23), "  -->  127.0.0.2  -->  " + row.recorded + "\n") << row.recorded;
    EXPECT_EQ(log.substr(19, 4), ":005") << log;
  }
}

TEST_F(ServerTest, MessageIntoAVanishedSaveFolderFailsAndRecordsNothing) {
  auto server = Make(".", "save");
  ASSERT_EQ(rmdir(dir_.Sub("save").c_str()), 0);
  http::Request request = Post("/message");
  request.form.fields = {{"data", "x"}};
  EXPECT_ANY_THROW(server->message(request));
  struct stat st;
  // stat must fail here, so the handler may not bring the folder back while reporting the failure.
  EXPECT_NE(stat(dir_.Sub("save").c_str(), &st), 0) << "nothing re-created";
}

TEST_F(ServerTest, DownloadRoutesServeFromTheirFolders) {
  ASSERT_EQ(mkdir(dir_.Sub("share").c_str(), 0755), 0);
  dir_.Write("share/s.txt", "shared");
  auto server = Make("share", "save");
  dir_.Write("save/u.txt", "uploaded");
  http::Request request;
  request.method = "GET";
  request.params["filename"] = "u.txt";
  EXPECT_EQ(server->Upload(request).status, 200);
  // u.txt exists in the save folder alone, so this shows that the two routes do not share a
  // folder.
  EXPECT_EQ(server->Share(request).status, 404);
  request.params["filename"] = "s.txt";
  EXPECT_EQ(server->Share(request).status, 200);
  EXPECT_EQ(server->Upload(request).status, 404);
  // The target exists in the working directory, so only the refusal to leave the sharing folder
  // explains the 404.
  request.params["filename"] = "../index.html";
  EXPECT_EQ(server->Share(request).status, 404);
}

// Files in the save folder's spool folder are uploads still arriving: not
// downloadable by any spelling of their path; other files there and files
// with such names elsewhere are.
TEST_F(ServerTest, PartialUploadsAreNotDownloadable) {
  // The save folder lies inside the shared ".", which makes the spool folder reachable by several
  // paths.
  auto server = Make(".", "box");
  ASSERT_EQ(mkdir(dir_.Sub("box/.lanpass-partial").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.Sub("other").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.Sub("other/.lanpass-partial").c_str(), 0755), 0);
  // Gives the spool folder a second name that contains neither "box" nor the folder's own name, so
  // hiding must follow the link.
  ASSERT_EQ(symlink("box/.lanpass-partial", dir_.Sub("via").c_str()), 0);
  const std::string hidden = ".upload-0123456789abcdef";
  dir_.Write("box/.lanpass-partial/" + hidden, "part");
  dir_.Write("box/.lanpass-partial/notes.txt", "mine");
  dir_.Write("other/.lanpass-partial/" + hidden, "mine too");
  // The 404 rows reach one hidden file by different spellings. The 200 rows each change one
  // condition: another name in the spool folder, or the same name in a folder outside the save
  // folder.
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
    request.params["filename"] = row.path;
    EXPECT_EQ(server->Share(request).status, row.status) << row.path;
  }
}

}  // namespace

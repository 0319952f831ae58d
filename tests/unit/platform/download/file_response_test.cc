/*
 * NormalisePath is checked on plain strings first; then ServeFile runs against a temporary folder,
 * and its status, headers and body are compared. The fixture builds the tree with fixed file
 * times, sends requests through a cache it owns, and unpacks the answer's body, which is a string,
 * bytes shared with the cache, or an open file. The cache tests depend on order: write a file, let
 * it settle, ask twice so that the second answer comes from memory, then change the file and ask
 * again.
 */
#include "platform/download/file_response.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "http_request.h"
#include "platform/download/conditional.h"
#include "platform/http/date.h"

namespace download {
namespace {

namespace fs = std::filesystem;

// A missing expected value means the path is refused; an empty string is a valid result that
// stands for the folder itself.
struct NormaliseRow {
  std::string input;
  std::optional<std::string> expected;
};

// Depth is followed from left to right: a/../b goes 1, 0, 1 and gives b, while a/../../b would
// drop to -1 and is refused. A backslash is an ordinary character, and so are dots that don't form
// exactly "." or "..".
TEST(NormalisePathTest, SegmentsAndClimbing) {
  // The row with a NUL byte gives its length, 3, because a bare literal would stop at the NUL and
  // test plain "a" instead.
  const std::vector<NormaliseRow> rows = {
      {"a/b.txt", "a/b.txt"},
      {"a/./b", "a/b"},
      {"./a", "a"},
      {"a/../b", "b"},
      {"a/b/../../c", "c"},
      {"a/./../b", "b"},
      {"a//b", "a/b"},
      {"a/b/", "a/b"},
      {"x/..", ""},
      {"", ""},
      {".", ""},
      {"..notes.txt", "..notes.txt"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"a\\b", "a\\b"},
      {"..\\x", "..\\x"},
      {"\xe6\x8a\xa5/\xe5\x91\x8a.txt", "\xe6\x8a\xa5/\xe5\x91\x8a.txt"},
      {"../x", std::nullopt},
      {"..", std::nullopt},
      {"a/../..", std::nullopt},
      {"a/../../b", std::nullopt},
      {"./..", std::nullopt},
      {"/abs", std::nullopt},
      {"//abs", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const NormaliseRow& row : rows) {
    EXPECT_EQ(NormalisePath(row.input), row.expected) << row.input;
  }
}

// --- Serving real files ------------------------------------------------------

const char kContent[] = "0123456789";
// The same instant as kFileDate, which the tests compare as text, so changing one means changing
// the other.
const time_t kFileSeconds = 1700000000;
const char kFileDate[] = "Tue, 14 Nov 2023 22:13:20 GMT";

class ServeFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so it needs a writable buffer; afterwards the
    // string holds the folder's real name.
    std::string pattern = (fs::temp_directory_path() / "serve_file_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    share_ = root_ / "share";
    fs::create_directories(share_ / "sub");
    Write(share_ / "hello.txt", kContent);
    Write(share_ / "sub" / "deep.bin", "abc");
    Write(share_ / "..notes.txt", "n");
    Write(share_ / "empty.txt", "");
    // Lies beside the shared folder, not in it, as the target for paths that climb out and for the
    // symbolic link.
    Write(root_ / "secret.txt", "secret");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes a file whose modification time is kFileSeconds plus 123 ns.
  static void Write(const fs::path& path, const std::string& content) {
    // The unnamed stream is closed at the end of this statement. Were it still open, a later flush
    // would move the modification time that the next call sets.
    std::ofstream(path, std::ios::binary) << content;
    // The first entry is the access time and the second the modification time. The change time
    // can't be set this way: the kernel moves it to now, which is how a rewritten file can still
    // be told from the old one.
    timespec times[2] = {{kFileSeconds, 123}, {kFileSeconds, 123}};
    // A failed assertion here returns from Write alone; the test that called it runs on.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // Requests made within one test share kept_, so an earlier call can affect how a later one is
  // answered. The folder is passed as an absolute path.
  http::Response Get(const std::string& path,
                     std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& method = "GET") {
    http::Request request = http::WithHeaders(headers);
    request.method = method;
    return ServeFile(request, root_.string(), share_.string(), path, &kept_);
  }

  SmallFileCache kept_{16};
  // Keeps the bytes of files unchanged for kShortSettle.
  static constexpr std::chrono::milliseconds kShortSettle{50};
  // Tests that expect kept bytes sleep for twice the settling time, 100 ms, before they ask.
  SmallFileCache settled_{16, kShortSettle};

  // Gives the bytes the client would get, whichever form the body has, so the tests needn't know
  // whether an answer came from memory or from disk.
  static std::string Body(const http::Response& response) {
    if (const auto* kept = std::get_if<http::KeptBytes>(&response.body)) {
      // A range shares the string of the whole file, so the part has to be cut out: bytes 2-5 of
      // the ten are offset 2, length 4.
      return kept->bytes->substr(kept->offset, kept->length);
    }
    const auto* open = std::get_if<http::OpenFile>(&response.body);
    if (open == nullptr) return std::get<std::string>(response.body);
    std::string bytes(open->length, '\0');
    // pread leaves the descriptor's own position alone, so reading the body here doesn't disturb
    // the answer and can be repeated.
    ssize_t got =
        pread(open->fd->get(), bytes.data(), bytes.size(), static_cast<off_t>(open->offset));
    EXPECT_EQ(got, static_cast<ssize_t>(bytes.size()));
    return bytes;
  }
  // The file's bytes kept in memory that the answer shares, or null.
  static std::shared_ptr<const std::string> KeptOf(const http::Response& response) {
    const auto* kept = std::get_if<http::KeptBytes>(&response.body);
    return kept != nullptr ? kept->bytes : nullptr;
  }
  // The answer's open file, or null.
  static const files::Fd* FdOf(const http::Response& response) {
    const auto* open = std::get_if<http::OpenFile>(&response.body);
    return open != nullptr ? open->fd.get() : nullptr;
  }
  // Where the answer's file range starts.
  static uint64_t OffsetOf(const http::Response& response) {
    if (const auto* kept = std::get_if<http::KeptBytes>(&response.body)) return kept->offset;
    // A body that is a plain string makes this throw, so call it on answers that carry a file.
    return std::get<http::OpenFile>(response.body).offset;
  }

  // Takes the file's state at the time of the call. Even a change of mode or a rewrite with the
  // same bytes moves the change time, so get the tag after the last change to the file.
  std::string TagOf(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat((share_ / name).c_str(), &st), 0);
    return MakeETag(st).str();
  }

  fs::path root_;
  fs::path share_;
};

TEST_F(ServeFileTest, WholeFileWithHeaders) {
  http::Response response = Get("hello.txt");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(Body(response), kContent);
  EXPECT_EQ(OffsetOf(response), 0u);
  EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.Header("Content-Disposition"), "inline; filename=\"hello.txt\"");
  EXPECT_EQ(response.Header("Last-Modified"), kFileDate);
  EXPECT_EQ(response.Header("ETag"), TagOf("hello.txt"));
  EXPECT_EQ(response.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(response.Header("Accept-Ranges"), "bytes");
  // A whole answer has neither header: the length travels with the body, and Content-Range goes
  // with the 206 and 416 answers tested below.
  EXPECT_FALSE(response.Header("Content-Length").has_value());
  EXPECT_FALSE(response.Header("Content-Range").has_value());
}

// HEAD gets the same body as GET, so leaving the bytes out is up to the caller of ServeFile. The
// name in Content-Disposition is the last segment after the path has been normalised.
TEST_F(ServeFileTest, NestedOrdinaryAndHeadPaths) {
  struct Row {
    std::string path;
    std::string method;
    std::string body;
    std::string disposition;
  };
  const std::vector<Row> rows = {
      {"sub/deep.bin", "GET", "abc", "inline; filename=\"deep.bin\""},
      {"sub/./deep.bin", "GET", "abc", "inline; filename=\"deep.bin\""},
      {"sub/../hello.txt", "GET", kContent, "inline; filename=\"hello.txt\""},
      {"..notes.txt", "GET", "n", "inline; filename=\"..notes.txt\""},
      {"hello.txt", "HEAD", kContent, "inline; filename=\"hello.txt\""},
  };
  for (const Row& row : rows) {
    http::Response response = Get(row.path, {}, row.method);
    EXPECT_EQ(response.status, 200) << row.path;
    EXPECT_EQ(Body(response), row.body) << row.path;
    EXPECT_EQ(response.Header("Content-Disposition"), row.disposition) << row.path;
  }
}

// Paths that climb out and absolute paths are answered just like a missing name. "hello.txt/x"
// uses a file as a folder, and "broken" is a link that exists but leads nowhere.
TEST_F(ServeFileTest, NotFoundCases) {
  ASSERT_EQ(symlink("nowhere.txt", (share_ / "broken").c_str()), 0);
  const std::vector<std::string> rows = {
      "missing.txt",          "sub",           "sub/",        "",       ".", "../secret.txt",
      "sub/../../secret.txt", "/etc/hostname", "hello.txt/x", "broken",
  };
  for (const std::string& row : rows) {
    http::Response response = Get(row);
    EXPECT_EQ(response.status, 404) << row;
    EXPECT_FALSE(http::IsFile(response.body)) << row;
    EXPECT_NE(std::get<std::string>(response.body).find("404 Not Found"), std::string::npos) << row;
    EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8") << row;
  }
}

// The rule against climbing applies to the text of the requested path, not to where a link leads.
// The header carries the link's name, not the target's.
TEST_F(ServeFileTest, SymlinkIsFollowedWhereverItPoints) {
  ASSERT_EQ(symlink((root_ / "secret.txt").c_str(), (share_ / "link.txt").c_str()), 0);
  http::Response response = Get("link.txt");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(Body(response), "secret");
  EXPECT_EQ(response.Header("Content-Disposition"), "inline; filename=\"link.txt\"");
}

TEST_F(ServeFileTest, FifoIsNotAFile) {
  // No process opens the other end, so a blocking open for reading would wait for a writer that
  // doesn't come.
  ASSERT_EQ(mkfifo((share_ / "pipe").c_str(), 0644), 0);
  http::Response response = Get("pipe");  // would hang here if the FIFO were opened blocking
  EXPECT_EQ(response.status, 404);
  EXPECT_FALSE(http::IsFile(response.body));
}

TEST_F(ServeFileTest, UnreadableFileIs500) {
  // mkdtemp creates the folder for its owner alone. The child below runs as another user and needs
  // execute permission to walk through it; otherwise the failure would come from the folder and
  // not from the file.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(share_ / "hello.txt", fs::perms::none);
  if (geteuid() != 0) {
    EXPECT_EQ(Get("hello.txt").status, 500);
    return;
  }
  // Root reads every file: ask from a child that has given up root.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    bool dropped = setgid(65534) == 0 && setuid(65534) == 0;
    // _exit skips exit handlers and destructors, so the child doesn't run the parent's clean-up.
    // The codes are 0 for the expected 500, 1 for another status and 2 when root couldn't be
    // dropped.
    _exit(!dropped ? 2 : Get("hello.txt").status == 500 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not 500; 2: could not drop root";
}

TEST_F(ServeFileTest, FolderIsResolvedAgainstRootUnlessAbsolute) {
  http::Request request;
  request.method = "GET";
  EXPECT_EQ(Body(ServeFile(request, root_.string(), "share", "hello.txt")), kContent);
  EXPECT_EQ(Body(ServeFile(request, root_.string() + "/", "share/", "sub/deep.bin")), "abc");
  // secret.txt does exist in the root, so the 404 shows that names are looked up in the folder and
  // not in the root.
  EXPECT_EQ(ServeFile(request, root_.string(), "share", "secret.txt").status, 404);
  // An absolute folder leaves the root unused, so a root that doesn't exist does no harm.
  EXPECT_EQ(Body(ServeFile(request, "/nonexistent-root", share_.string(), "hello.txt")), kContent);
}

// The file is 123 ns newer than kFileDate can express, so the date row gives 304 only if times are
// compared in whole seconds.
TEST_F(ServeFileTest, NotModifiedByTagAndByDate) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"If-None-Match", TagOf("hello.txt")},
      {"If-None-Match", "\"stale\", " + TagOf("hello.txt")},
      {"If-Modified-Since", kFileDate},
  };
  for (const auto& header : rows) {
    for (const char* method : {"GET", "HEAD"}) {
      http::Response response = Get("hello.txt", {header}, method);
      EXPECT_EQ(response.status, 304) << header.second << " " << method;
      EXPECT_FALSE(http::IsFile(response.body)) << header.second;
      EXPECT_EQ(std::get<std::string>(response.body), "") << header.second;
      EXPECT_EQ(response.Header("ETag"), TagOf("hello.txt")) << header.second;
      EXPECT_EQ(response.Header("Last-Modified"), kFileDate) << header.second;
      EXPECT_EQ(response.Header("Cache-Control"), "no-cache") << header.second;
    }
  }
  EXPECT_EQ(Get("hello.txt", {{"If-None-Match", "\"stale\""}}).status, 200);
  // One second before the file's time means the client's copy is older, so the whole file is sent.
  EXPECT_EQ(
      Get("hello.txt", {{"If-Modified-Since", http::HttpDate(kFileSeconds - 1).str()}}).status,
      200);
}

// cp -p, rsync -t and unpacked archives put other bytes under the name with
// the size and the modification time of the old ones: a client revalidating
// its copy must get the new bytes, not 304.
TEST_F(ServeFileTest, FileReplacedWithSameSizeAndTimeGetsANewTag) {
  http::Response before = Get("hello.txt");
  ASSERT_EQ(before.status, 200);
  std::string oldTag(before.Header("ETag").value_or(""));
  EXPECT_EQ(Get("hello.txt").Header("ETag"), oldTag) << "an unchanged file keeps its tag";

  // The new file exists beside the old one before the rename, so it has an inode of its own; inode
  // and change time are what set the two tags apart.
  Write(share_ / "hello.txt.new", "ABCDEFGHIJ");  // same size, same modification time
  fs::rename(share_ / "hello.txt.new", share_ / "hello.txt");
  // In the second row the date alone would give 304, so the tag has to win. In the third, a stale
  // If-Range must turn the range into a whole answer, or the client would join new bytes to old
  // ones.
  const std::vector<std::vector<std::pair<std::string, std::string>>> rows = {
      {{"If-None-Match", oldTag}},
      {{"If-None-Match", oldTag}, {"If-Modified-Since", kFileDate}},
      {{"Range", "bytes=0-1"}, {"If-Range", oldTag}},
  };
  for (const auto& headers : rows) {
    http::Response after = Get("hello.txt", headers);
    EXPECT_EQ(after.status, 200) << headers.back().first;
    EXPECT_EQ(Body(after), "ABCDEFGHIJ") << headers.back().first;
    EXPECT_NE(after.Header("ETag"), oldTag) << headers.back().first;
    EXPECT_EQ(after.Header("Last-Modified"), kFileDate) << headers.back().first;
  }
}

// The first header is the Range, and a second one, if present, is If-Range; the label built in the
// loop relies on that order.
struct ServeRangeRow {
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;
  std::string contentRange;  // "" when absent
};

TEST_F(ServeFileTest, RangesAndIfRange) {
  std::string tag = TagOf("hello.txt");
  // For ten bytes, "-2" means the last two, 8-9, and an end of 999 is cut to 9 but still gives
  // 206. A reversed range or an unknown unit is ignored and gives 200. An If-Range date has to be
  // equal: five seconds later gives the whole file.
  const std::vector<ServeRangeRow> rows = {
      {{{"Range", "bytes=2-5"}}, 206, "2345", "bytes 2-5/10"},
      {{{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {{{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {{{"Range", "bytes=0-999"}}, 206, kContent, "bytes 0-9/10"},
      {{{"Range", "bytes=0-0"}, {"If-Range", tag}}, 206, "0", "bytes 0-0/10"},
      {{{"Range", "bytes=0-0"}, {"If-Range", kFileDate}}, 206, "0", "bytes 0-0/10"},
      {{{"Range", "bytes=0-0"}, {"If-Range", "\"stale\""}}, 200, kContent, ""},
      {{{"Range", "bytes=0-0"}, {"If-Range", http::HttpDate(kFileSeconds + 5).str()}},
       200,
       kContent,
       ""},
      {{{"Range", "bytes=5-2"}}, 200, kContent, ""},
      {{{"Range", "lines=1-2"}}, 200, kContent, ""},
      // a set of ranges: the whole file (RFC 9110 §14.2 lets a server ignore Range)
      {{{"Range", "bytes=0-1,4-5"}}, 200, kContent, ""},
      {{{"Range", "bytes=0-1,20-30"}}, 200, kContent, ""},
  };
  for (const ServeRangeRow& row : rows) {
    http::Response response = Get("hello.txt", row.headers);
    std::string label =
        row.headers[0].second + (row.headers.size() > 1 ? " + " + row.headers[1].second : "");
    EXPECT_EQ(response.status, row.status) << label;
    EXPECT_EQ(Body(response), row.body) << label;
    EXPECT_EQ(response.Header("Content-Range").value_or(""), row.contentRange) << label;
    EXPECT_EQ(response.Header("Content-Type"), "text/plain; charset=utf-8") << label;
    EXPECT_EQ(response.Header("ETag"), tag) << label;
  }
}

TEST_F(ServeFileTest, UnsatisfiableRangesAre416) {
  // The last byte is number 9, so a range starting at 10 is out of reach, and "-0" asks for no
  // bytes. The twenty-digit start doesn't fit in 64 bits and must count as past the end, not wrap
  // round. A set gives 416 when none of its ranges can be met; with one that can, as in the table
  // above, the whole file is sent.
  for (const char* range :
       {"bytes=10-", "bytes=-0", "bytes=10-,-0", "bytes=99999999999999999999-"}) {
    http::Response response = Get("hello.txt", {{"Range", range}});
    EXPECT_EQ(response.status, 416) << range;
    EXPECT_EQ(response.Header("Content-Range"), "bytes */10") << range;
    EXPECT_FALSE(http::IsFile(response.body)) << range;
    EXPECT_NE(std::get<std::string>(response.body).find("416"), std::string::npos) << range;
  }
}

// The same range on hello.txt would give 206. An empty file has no byte to offer, yet the answer
// is 200 with an open file of length 0, not 416.
TEST_F(ServeFileTest, EmptyFileIgnoresRange) {
  http::Response response = Get("empty.txt", {{"Range", "bytes=0-5"}});
  EXPECT_EQ(response.status, 200);
  EXPECT_NE(FdOf(response), nullptr);
  EXPECT_EQ(http::BodyLength(response.body), 0u);
  EXPECT_FALSE(response.Header("Content-Range").has_value());
}

// --- Small files kept in memory ----------------------------------------------

// A small file asked for again, settled and unchanged, is answered from its
// bytes kept in memory, with no descriptor; any change to the file or to what
// the name points at is seen at once: the answer then describes and carries
// the file as it is now.
TEST_F(ServeFileTest, KeptBytesFollowEveryChangeOfTheFileOrItsName) {
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string content;  // what the answer must carry afterwards
  };
  // Truncating and writing keeps the inode, so a rewrite in place shows in the size and times,
  // whereas a rename brings in another inode.
  auto write = [](const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  };
  auto stamp = [](const fs::path& path, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const std::vector<Row> rows = {
      {"replaced by a rename, same size and time",
       [&](const fs::path& path) {
         fs::path fresh = path.parent_path() / ".fresh";
         write(fresh, "ABCDEFGHIJ");
         stamp(fresh, kFileSeconds);
         fs::rename(fresh, path);
       },
       "ABCDEFGHIJ"},
      {"rewritten in place, other size", [&](const fs::path& path) { write(path, "short"); },
       "short"},
      {"rewritten in place, same size, time put back",
       [&](const fs::path& path) {
         write(path, "abcdefghij");
         stamp(path, kFileSeconds);
       },
       "abcdefghij"},
      {"name now a link to another file",
       [&](const fs::path& path) {
         write(path.parent_path() / "other.txt", "other");
         fs::remove(path);
         fs::create_symlink("other.txt", path);
       },
       "other"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::path path = share_ / "kept.txt";
    // Each row starts from a new regular file, whatever the row before put under the name; writing
    // through a leftover link would change its target instead.
    fs::remove(path);
    fs::remove(share_ / "other.txt");
    Write(path, kContent);
    std::this_thread::sleep_for(kShortSettle * 2);
    // This request reads the file and leaves its bytes in the cache; the next one must share that
    // very string.
    http::Response first = ServeFile({}, root_.string(), share_.string(), "kept.txt", &settled_);
    http::Response again = ServeFile({}, root_.string(), share_.string(), "kept.txt", &settled_);
    ASSERT_EQ(again.status, 200);
    ASSERT_NE(KeptOf(again), nullptr) << "a settled small file is read each time";
    EXPECT_EQ(KeptOf(again), KeptOf(first));
    EXPECT_EQ(FdOf(again), nullptr) << "kept bytes answered with a descriptor open";
    EXPECT_EQ(Body(again), kContent);

    row.change(path);
    // There is no sleep after the change: the very next request has to notice it.
    http::Response after = ServeFile({}, root_.string(), share_.string(), "kept.txt", &settled_);
    ASSERT_EQ(after.status, 200);
    // A null pointer passes too, since a file just changed isn't kept yet. The first answer still
    // holds the old string, so a new one can't turn up at the same address.
    EXPECT_NE(KeptOf(after), KeptOf(first));
    EXPECT_EQ(Body(after), row.content);
    EXPECT_EQ(http::BodyLength(after.body), row.content.size());
    struct stat now {};
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    // The tag must describe the same state of the file as the body, or a client would store the
    // new bytes under the old tag.
    EXPECT_EQ(after.Header("ETag"), MakeETag(now).str());
  }
}

// A small file unchanged for the settling time is answered from its bytes
// kept in memory; a change of any kind (even one that puts size and times
// back) is served from the next request on, and so is a file a rename puts
// in its place. A file changed too recently to be sure of is read each time.
TEST_F(ServeFileTest, KeptBytesAreServedOnlyWhileTheFileIsUnchanged) {
  // Opening for both reading and writing doesn't truncate, so bytes past the new content stay: "X"
  // over 0123456789 gives X123456789. Inode, size and modification time, down to the 123 ns, end
  // as they were, leaving the change time to tell.
  auto rewrite = [](const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << content;
    timespec times[2] = {{kFileSeconds, 123}, {kFileSeconds, 123}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string content;
  };
  const std::vector<Row> rows = {
      {"rewritten in place, same size, times put back",
       [&](const fs::path& path) { rewrite(path, "ABCDEFGHIJ"); }, "ABCDEFGHIJ"},
      {"one byte rewritten in place", [&](const fs::path& path) { rewrite(path, "X"); },
       "X123456789"},
      {"replaced by a rename, same size and times",
       [&](const fs::path& path) {
         Write(path.parent_path() / ".fresh", "abcdefghij");
         fs::rename(path.parent_path() / ".fresh", path);
       },
       "abcdefghij"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path path = share_ / "kept.txt";
    Write(path, kContent);
    http::Response fresh = ServeFile({}, root_.string(), share_.string(), "kept.txt", &settled_);
    // The modification time lies in 2023, so it can't be what marks this file as new; going by it,
    // the bytes would be kept at once.
    EXPECT_EQ(KeptOf(fresh), nullptr) << "bytes of a file just changed kept";
    std::this_thread::sleep_for(kShortSettle * 2);
    http::Response first = ServeFile({}, root_.string(), share_.string(), "kept.txt", &settled_);
    http::Response again = ServeFile({}, root_.string(), share_.string(), "kept.txt", &settled_);
    ASSERT_NE(KeptOf(again), nullptr) << "a settled small file is read each time";
    EXPECT_EQ(KeptOf(again), KeptOf(first));
    EXPECT_EQ(Body(again), kContent);

    row.change(path);
    http::Response after = ServeFile({}, root_.string(), share_.string(), "kept.txt", &settled_);
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(Body(after), row.content);
    // Once the changed file has settled, its new bytes take the place of the old ones in memory.
    std::this_thread::sleep_for(kShortSettle * 2);
    after = ServeFile({}, root_.string(), share_.string(), "kept.txt", &settled_);
    EXPECT_NE(KeptOf(after), nullptr) << "settled again: kept again";
    EXPECT_EQ(Body(after), row.content);
    fs::remove(path);
  }
}

TEST_F(ServeFileTest, KeptFileThatIsGoneOrNoLongerAFileIsNotServed) {
  // Both rounds first prove that the bytes are in memory; without that, the 404 at the end would
  // say nothing about the cache.
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "replaced by a FIFO" : "deleted");
    fs::path path = share_ / "gone.txt";
    Write(path, kContent);
    std::this_thread::sleep_for(kShortSettle * 2);
    ASSERT_EQ(ServeFile({}, root_.string(), share_.string(), "gone.txt", &settled_).status, 200);
    ASSERT_NE(KeptOf(ServeFile({}, root_.string(), share_.string(), "gone.txt", &settled_)),
              nullptr);
    fs::remove(path);
    if (fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    // a FIFO opened blocking would hang here
    http::Response response = ServeFile({}, root_.string(), share_.string(), "gone.txt", &settled_);
    EXPECT_EQ(response.status, 404);
    EXPECT_FALSE(http::IsFile(response.body));
    EXPECT_EQ(KeptOf(response), nullptr);
    // Removes the FIFO so that the name is free; after the deleted round nothing is left, and
    // fs::remove just returns false.
    fs::remove(path);
  }
}

// Nothing under the folder stays open once its answer is gone, whatever the
// answer came from (a file read each time, kept bytes, a large file, a range,
// a refusal), so that its disk can be unmounted and a deleted file's space
// comes back.
TEST_F(ServeFileTest, NoDescriptorOutlivesItsAnswer) {
  Write(share_ / "small.txt", kContent);
  // One byte more than kSmallFileBytes, so this file is answered from an open descriptor.
  Write(share_ / "large.bin", std::string(http::kSmallFileBytes + 1, 'x'));
  std::this_thread::sleep_for(kShortSettle * 2);
  struct Row {
    const char* what;
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // The order matters: with settled_, the second row finds the bytes that the first one left in
  // memory.
  const std::vector<Row> rows = {
      {"small file", "small.txt", {}},
      {"small file again (kept bytes)", "small.txt", {}},
      {"small file, a range", "small.txt", {{"Range", "bytes=1-3"}}},
      {"large file", "large.bin", {}},
      {"large file, a range", "large.bin", {{"Range", "bytes=10-20"}}},
      {"large file, unsatisfiable range", "large.bin", {{"Range", "bytes=999999-"}}},
  };
  for (SmallFileCache* cache : {&kept_, &settled_}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      {
        // The inner block ends the answer's life before the descriptors are counted, so whatever
        // is still open then belongs to the cache or has leaked.
        http::Request request = http::WithHeaders(row.headers);
        request.method = "GET";
        http::Response response =
            ServeFile(request, root_.string(), share_.string(), row.name, cache);
        // The rows give 200, 206 or 416; the check only makes sure that the request didn't fail on
        // the server's side.
        EXPECT_LT(response.status, 500);
      }
      EXPECT_EQ(DescriptorsUnder(share_.string()), 0);
    }
  }
}

TEST_F(ServeFileTest, LargeFilesAreNotKept) {
  Write(share_ / "large.bin", std::string(http::kSmallFileBytes + 1, 'x'));
  http::Response first = Get("large.bin");
  http::Response again = Get("large.bin");
  ASSERT_EQ(again.status, 200);
  // The first answer is still alive, so its descriptor object can't be reused, and different
  // addresses mean that each request opened the file for itself.
  EXPECT_NE(FdOf(again), FdOf(first));
  // A count of one means the answer is the sole owner: the file is closed when the answer goes.
  EXPECT_EQ(std::get<http::OpenFile>(first.body).fd.use_count(), 1)
      << "the service hands a large file's descriptor over";
}

}  // namespace
}  // namespace download

/*
 * Two tables of request headers drive the checks behind conditional answers: one tells whether the
 * client's copy is still current, the other whether a Range may be honoured. Both checks get the
 * same tag and modification time, so the rows differ in their headers and expected result alone.
 * The last test fills stat structures by hand and checks that the tag made from them is well
 * formed and moves with the fields that mark new content.
 */
#include "platform/download/conditional.h"

#include <sys/stat.h>

#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "http_request.h"
#include "platform/http/date.h"

namespace download {
namespace {

// The quotes belong to the tag: the row that sends abc-10 without them must not match.
const char kTag[] = "\"abc-10\"";
// This is 06 Nov 1994 08:49:37 GMT, the instant the obsolete date row spells out by hand, so the
// two have to change together.
const time_t kMtime = 784111777;

struct ConditionRow {
  std::string label;
  std::vector<std::pair<std::string, std::string>> headers;
  bool expected;
};

// Tags are compared weakly here, so a W/ prefix still matches. A date matches when it is at or
// after the file's time.
TEST(ConditionalTest, NotModified) {
  const std::vector<ConditionRow> rows = {
      {"no conditions", {}, false},
      {"same tag", {{"If-None-Match", kTag}}, true},
      {"weak form of the tag", {{"If-None-Match", std::string("W/") + kTag}}, true},
      {"tag in a list", {{"If-None-Match", std::string("\"x\", W/\"y\",") + kTag}}, true},
      {"star", {{"If-None-Match", "*"}}, true},
      {"other tag", {{"If-None-Match", "\"other\""}}, false},
      {"unquoted tag", {{"If-None-Match", "abc-10"}}, false},
      {"tag wins over date",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", http::HttpDate(kMtime).str()}},
       false},
      {"same date", {{"If-Modified-Since", http::HttpDate(kMtime).str()}}, true},
      {"later date", {{"If-Modified-Since", http::HttpDate(kMtime + 1).str()}}, true},
      {"earlier date", {{"If-Modified-Since", http::HttpDate(kMtime - 1).str()}}, false},
      {"obsolete date form", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, true},
      {"unparsable date", {{"If-Modified-Since", "yesterday"}}, false},
  };
  for (const ConditionRow& row : rows) {
    EXPECT_EQ(NotModified(http::WithHeaders(row.headers), kTag, kMtime), row.expected) << row.label;
  }
}

// Stricter than NotModified: a weak tag fails, and so does a date one second late, because a part
// may be joined only to exactly the same bytes.
TEST(ConditionalTest, IfRangeAllows) {
  const std::vector<ConditionRow> rows = {
      {"no If-Range", {}, true},
      {"same strong tag", {{"If-Range", kTag}}, true},
      {"other tag", {{"If-Range", "\"other\""}}, false},
      {"weak tag", {{"If-Range", std::string("W/") + kTag}}, false},
      {"same date", {{"If-Range", http::HttpDate(kMtime).str()}}, true},
      {"later date", {{"If-Range", http::HttpDate(kMtime + 1).str()}}, false},
      {"earlier date", {{"If-Range", http::HttpDate(kMtime - 1).str()}}, false},
      {"garbage", {{"If-Range", "whenever"}}, false},
  };
  for (const ConditionRow& row : rows) {
    EXPECT_EQ(IfRangeAllows(http::WithHeaders(row.headers), kTag, kMtime), row.expected)
        << row.label;
  }
}

TEST(MakeETagTest, StrongAndChangesWithTheFileState) {
  struct stat base {};
  base.st_ino = 7;
  base.st_mtim.tv_sec = 1700000000;
  base.st_mtim.tv_nsec = 5;
  base.st_ctim.tv_sec = 1700000100;
  base.st_ctim.tv_nsec = 9;
  base.st_size = 10;
  std::string tag = MakeETag(base).str();
  ASSERT_GE(tag.size(), 3u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  // Searching from index 1 skips the opening quote, so the first hit must be the closing one.
  EXPECT_EQ(tag.find('"', 1), tag.size() - 1) << tag;
  struct stat same = base;
  same.st_atim.tv_sec = 1800000000;  // reading a file changes nothing
  same.st_nlink = 3;
  EXPECT_EQ(MakeETag(same).str(), tag);

  // Each row changes one thing a new content may come with; cp -p, rsync -t
  // and unpacked archives keep the size and the modification time.
  const std::pair<const char*, void (*)(struct stat&)> rows[] = {
      {"modified, nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec++; }},
      {"modified, seconds", [](struct stat& s) { s.st_mtim.tv_sec++; }},
      {"size", [](struct stat& s) { s.st_size++; }},
      {"inode (replaced by another file)", [](struct stat& s) { s.st_ino++; }},
      {"changed, nanoseconds (rewritten in place)", [](struct stat& s) { s.st_ctim.tv_nsec++; }},
      {"changed, seconds", [](struct stat& s) { s.st_ctim.tv_sec++; }},
  };
  // Starting with the base tag makes each row differ from the base and from the rows before it.
  std::set<std::string> tags = {tag};
  for (const auto& [label, change] : rows) {
    struct stat changed = base;
    change(changed);
    EXPECT_TRUE(tags.insert(MakeETag(changed).str()).second)
        << label << ": " << MakeETag(changed).str();
  }
  // the largest values still fit
  struct stat largest {};
  largest.st_ino = ~static_cast<ino_t>(0);
  largest.st_size = std::numeric_limits<off_t>::max();
  // With a 64-bit time_t the division leaves 4611686018 seconds, about 4.6e18 as nanoseconds,
  // below the signed limit of about 9.2e18.
  largest.st_mtim = largest.st_ctim = {std::numeric_limits<time_t>::max() / 2000000000, 999999999};
  std::string big = MakeETag(largest).str();
  // A tag cut short would lose its closing quote.
  EXPECT_EQ(big.back(), '"') << big;
}

}  // namespace
}  // namespace download

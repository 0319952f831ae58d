/*
 * Checks the conditional-request helpers against tables of headers. Each row's headers become a
 * request through WithHeaders, and the result for one fixed tag and modification time must match
 * the row's expectation. Date rows come from the same time through HttpDate, shifted by one second
 * either way, so they sit right on the boundary. Entity tags are made from hand-filled stat
 * structures and compared with each other, so apart from the quotes their format is left open.
 */
#include "platform/http/conditional.h"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "http_request.h"
#include "platform/http/date.h"

namespace http {
namespace {

const char kTag[] = "\"abc-10\"";
// The same second as the obsolete-form date written out in the NotModified rows, so the two must
// change together.
const time_t kMtime = 784111777;

struct ConditionRow {
  std::string label;
  std::vector<std::pair<std::string, std::string>> headers;
  bool expected;
};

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
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", HttpDate(kMtime)}},
       false},
      {"same date", {{"If-Modified-Since", HttpDate(kMtime)}}, true},
      {"later date", {{"If-Modified-Since", HttpDate(kMtime + 1)}}, true},
      {"earlier date", {{"If-Modified-Since", HttpDate(kMtime - 1)}}, false},
      {"obsolete date form", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, true},
      {"unparsable date", {{"If-Modified-Since", "yesterday"}}, false},
  };
  for (const ConditionRow& row : rows) {
    EXPECT_EQ(NotModified(WithHeaders(row.headers), kTag, kMtime), row.expected) << row.label;
  }
}

TEST(ConditionalTest, IfRangeAllows) {
  // If-Range is stricter than the table above: a weak tag refuses, and so does a date one second
  // later, because only an equal date allows the range.
  const std::vector<ConditionRow> rows = {
      {"no If-Range", {}, true},
      {"same strong tag", {{"If-Range", kTag}}, true},
      {"other tag", {{"If-Range", "\"other\""}}, false},
      {"weak tag", {{"If-Range", std::string("W/") + kTag}}, false},
      {"same date", {{"If-Range", HttpDate(kMtime)}}, true},
      {"later date", {{"If-Range", HttpDate(kMtime + 1)}}, false},
      {"earlier date", {{"If-Range", HttpDate(kMtime - 1)}}, false},
      {"garbage", {{"If-Range", "whenever"}}, false},
  };
  for (const ConditionRow& row : rows) {
    EXPECT_EQ(IfRangeAllows(WithHeaders(row.headers), kTag, kMtime), row.expected) << row.label;
  }
}

TEST(MakeETagTest, StrongAndChangesWithTimeAndSize) {
  struct stat base {};
  base.st_mtim.tv_sec = 1700000000;
  base.st_mtim.tv_nsec = 5;
  base.st_size = 10;
  // Differs by one nanosecond, 5 against 6, so a change within the same second must still give a
  // new tag.
  struct stat laterNs = base;
  laterNs.st_mtim.tv_nsec = 6;
  struct stat bigger = base;
  bigger.st_size = 11;
  std::string tag = MakeETag(base);
  // Two quotes and at least one character between them.
  ASSERT_GE(tag.size(), 3u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(MakeETag(base), tag);
  EXPECT_NE(MakeETag(laterNs), tag);
  EXPECT_NE(MakeETag(bigger), tag);
  EXPECT_NE(MakeETag(laterNs), MakeETag(bigger));
}

}  // namespace
}  // namespace http

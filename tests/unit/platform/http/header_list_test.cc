/*
 * Checks how ListElements splits a field value at commas: spaces and tabs around an element are
 * cut and empty elements vanish, so ", ,a,,b ," gives just a and b.
 */
#include "platform/http/header_list.h"

#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace http {
namespace {

TEST(HeaderListTest, ElementsTrimmedAndEmptiesLeftOut) {
  struct Row {
    std::string list;
    std::vector<std::string_view> elements;
  } rows[] = {
      {"", {}},
      {"gzip", {"gzip"}},
      {"gzip, deflate;q=0.5", {"gzip", "deflate;q=0.5"}},
      {" \tchunked \t", {"chunked"}},
      {", ,a,,b ,", {"a", "b"}},
      {"0-4,10-", {"0-4", "10-"}},
      {",", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(ListElements(row.list), row.elements) << row.list;
}

}  // namespace
}  // namespace http

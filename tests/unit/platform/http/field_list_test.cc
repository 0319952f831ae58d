#include "platform/http/field_list.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields Contents(const FieldList& list) {
  Fields fields;
  for (const auto& [name, value] : list) fields.emplace_back(name, value);
  return fields;
}

TEST(FieldListTest, NamesCompareWithoutCaseAndOrderIsKept) {
  FieldList list;
  list.Add("Host", "lanhost");
  list.Add("Accept", "*/*");
  list.Add("accept", "text/html");  // Add keeps both
  list.Set("HOST", "other");        // Set replaces the first of the name
  list.Join("X-Forwarded", "a", ", ");
  list.Join("x-forwarded", "b", ", ");
  EXPECT_EQ(
      Contents(list),
      (Fields{
          {"Host", "other"}, {"Accept", "*/*"}, {"accept", "text/html"}, {"X-Forwarded", "a, b"}}));
  EXPECT_EQ(list.Get("ACCEPT"), "*/*");
  EXPECT_EQ(list.at("x-FORWARDED"), "a, b");
  EXPECT_TRUE(list.Has("host"));
  EXPECT_FALSE(list.Get("Hos").has_value());
  EXPECT_FALSE(list.Has("Hostx"));
  EXPECT_THROW(list.at("Range"), std::out_of_range);
}

// Values past the storage inside the object, many fields, and values that
// shrink and grow in place: every field reads back as written.
TEST(FieldListTest, GrowsPastItsInlineStorageAndKeepsEveryField) {
  FieldList list;
  Fields expected;
  for (int i = 0; i < 40; ++i) {
    std::string name = "Name-" + std::to_string(i);
    std::string value(static_cast<size_t>(i * 7), static_cast<char>('a' + i % 26));
    list.Add(name, value);
    expected.emplace_back(name, value);
  }
  list.Set("Name-3", "short");
  expected[3].second = "short";
  list.Set("Name-4", std::string(500, 'z'));
  expected[4].second = std::string(500, 'z');
  list.Join("Name-5", std::string(300, 'y'), "; ");
  expected[5].second += "; " + std::string(300, 'y');
  EXPECT_EQ(Contents(list), expected);
}

// A value taken from the list itself survives the list growing under it.
TEST(FieldListTest, ValuesTakenFromTheListItself) {
  FieldList list;
  const std::string long1(200, 'a');
  list.Add("A", long1);
  list.Add("B", "b");
  list.Set("B", *list.Get("A"));  // grows: the source moves
  list.Join("A", *list.Get("B"), "+");
  list.Set("A", list.Get("A")->substr(1, 3));  // in place, overlapping
  EXPECT_EQ(list.Get("B"), long1);
  EXPECT_EQ(list.Get("A"), "aaa");
}

TEST(FieldListTest, CopiesAndMovesHoldTheSameFields) {
  for (size_t count : {2u, 30u}) {  // inside the object, then on the heap
    FieldList original;
    for (size_t i = 0; i < count; ++i) {
      original.Add("F" + std::to_string(i), std::string(i * 13, 'v'));
    }
    const Fields expected = Contents(original);
    FieldList copy(original);
    EXPECT_EQ(Contents(copy), expected) << count;
    FieldList assigned;
    assigned.Add("Old", std::string(1000, 'o'));
    assigned = copy;
    EXPECT_EQ(Contents(assigned), expected) << count;
    FieldList moved(std::move(copy));
    EXPECT_EQ(Contents(moved), expected) << count;
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from list is empty and usable
    copy.Add("Again", "yes");
    EXPECT_EQ(copy.Get("again"), "yes");
    FieldList moveAssigned;
    moveAssigned = std::move(moved);
    EXPECT_EQ(Contents(moveAssigned), expected) << count;
    EXPECT_TRUE(moveAssigned == original);
    moveAssigned.Set("F0", "changed");
    EXPECT_TRUE(moveAssigned != original);
  }
}

// A head may repeat two names in turn, each line joined to the value before:
// what the joins leave behind is dropped, so the text stays within a few
// times the values (never the sum of every joined value made on the way).
TEST(FieldListTest, JoinsInTurnKeepTheTextNearItsFields) {
  FieldList list;
  const std::string piece(150, 'j');
  std::string expected = piece;
  for (int i = 0; i < 50; ++i) {
    list.Join("X-One", piece, ", ");
    list.Join("X-Two", piece, ", ");
    if (i > 0) expected += ", " + piece;
  }
  EXPECT_EQ(list.Get("X-One"), expected);
  EXPECT_EQ(list.Get("X-Two"), expected);
  // Both fields, and the last value made while the other was held.
  const size_t held = 2 * (expected.size() + 5) + expected.size();
  EXPECT_LE(list.TextCapacity(), 4 * held) << "held " << held;
}

TEST(FieldListTest, ClearEmptiesAndTheListFillsAgain) {
  FieldList list;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) list.Add("H" + std::to_string(i), std::string(50, 'x'));
    EXPECT_EQ(list.size(), 20u);
    list.Clear();
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(list.Get("H0").has_value());
  }
  list.Add("Host", "lanhost");
  EXPECT_EQ(Contents(list), (Fields{{"Host", "lanhost"}}));
}

}  // namespace
}  // namespace http

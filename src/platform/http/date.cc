/*
 * Turns a time_t into the HTTP date text and reads the three accepted date forms back into a
 * time_t. Reading runs over a cursor that moves only past text that matched; each form gets its
 * own copy of it, so a failed attempt leaves the next to start at the beginning. The readers check
 * shape alone and fill a struct tm. ParseHttpDate then converts that with timegm and uses the
 * round trip to refuse impossible dates.
 */
#include "platform/http/date.h"

#include <cstring>
#include <optional>

namespace http {
namespace {

// The order is that of tm_wday (0 is Sunday) and, for kMonths, of tm_mon (0 is January), because
// HttpDate indexes these tables with the fields gmtime_r fills.
const char kWeekdays[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongWeekdays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; each step consumes on success.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {}
  bool Literal(const char* literal) {
    size_t length = std::strlen(literal);
    // compare cuts the range at the text's end, so a text too short for the literal is merely
    // unequal. It would throw for a position past the end, which cannot arise since pos_ moves
    // only over matched characters.
    if (text_.compare(pos_, length, literal) != 0) return false;
    pos_ += length;
    return true;
  }
  // Exactly `width` digits.
  std::optional<int> Number(size_t width) {
    if (pos_ + width > text_.size()) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += width;
    return value;
  }
  // One of `names`; returns its index.
  template <typename Text, size_t kCount>
  std::optional<int> Name(const Text (&names)[kCount]) {
    for (size_t i = 0; i < kCount; ++i) {
      if (Literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// "hh:mm:ss" into `tm`.
bool ReadClock(DateReader& in, struct tm& tm) {
  // `tm` is written only once all three numbers are read. Their ranges are not checked here:
  // "25:00:00" passes and is refused by ParseHttpDate.
  auto hour = in.Number(2);
  if (!hour || !in.Literal(":")) return false;
  auto minute = in.Number(2);
  if (!minute || !in.Literal(":")) return false;
  auto second = in.Number(2);
  if (!second) return false;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  return true;
}

// "DD", `separator`, "Mon", `separator`, a year of `yearWidth` digits, " ",
// the clock and " GMT", up to the end. Day, month and clock go into `tm`; the
// year is returned as written.
std::optional<int> ReadDateAndClock(DateReader& in, const char* separator, size_t yearWidth,
                                    struct tm& tm) {
  auto day = in.Number(2);
  if (!day || !in.Literal(separator)) return std::nullopt;
  auto month = in.Name(kMonths);
  if (!month || !in.Literal(separator)) return std::nullopt;
  auto year = in.Number(yearWidth);
  if (!year || !in.Literal(" ") || !ReadClock(in, tm) || !in.Literal(" GMT") || !in.AtEnd()) {
    return std::nullopt;
  }
  tm.tm_mday = *day;
  tm.tm_mon = *month;
  return year;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ReadImfFixdate(DateReader in, struct tm& tm) {
  if (!in.Name(kWeekdays) || !in.Literal(", ")) return false;
  auto year = ReadDateAndClock(in, " ", 4, tm);
  if (!year) return false;
  tm.tm_year = *year - 1900;
  return true;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years below 70 are 20xx.
bool ReadRfc850(DateReader in, struct tm& tm) {
  if (!in.Name(kLongWeekdays) || !in.Literal(", ")) return false;
  auto year = ReadDateAndClock(in, "-", 2, tm);
  if (!year) return false;
  // tm_year counts from 1900: "94" stays 94 (1994), "69" becomes 169 (2069) and "70" stays 70
  // (1970).
  tm.tm_year = *year < 70 ? *year + 100 : *year;
  return true;
}

// "Sun Nov  6 08:49:37 1994"
bool ReadAsctime(DateReader in, struct tm& tm) {
  if (!in.Name(kWeekdays) || !in.Literal(" ")) return false;
  auto month = in.Name(kMonths);
  if (!month || !in.Literal(" ")) return false;
  // A day below 10 is padded with a second space: in "Nov  6" that space is consumed and one digit
  // follows, in "Nov 16" it is absent and two digits are read.
  std::optional<int> day = in.Literal(" ") ? in.Number(1) : in.Number(2);
  if (!day || !in.Literal(" ") || !ReadClock(in, tm) || !in.Literal(" ")) return false;
  auto year = in.Number(4);
  if (!year) return false;
  tm.tm_mday = *day;
  tm.tm_mon = *month;
  tm.tm_year = *year - 1900;
  return in.AtEnd();
}

}  // namespace

text::ShortText<40> HttpDate(time_t t) {
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return {};
  text::ShortText<40> date(kWeekdays[tm.tm_wday]);
  date.Append(", ").AppendNumber(tm.tm_mday, 10, 2).Append(" ").Append(kMonths[tm.tm_mon]);
  date.Append(" ").AppendNumber(tm.tm_year + 1900, 10, 4).Append(" ");
  date.AppendNumber(tm.tm_hour, 10, 2).Append(":").AppendNumber(tm.tm_min, 10, 2);
  date.Append(":").AppendNumber(tm.tm_sec, 10, 2).Append(" GMT");
  return date;
}

std::optional<time_t> ParseHttpDate(std::string_view text) {
  struct tm tm {};
  DateReader reader(text);
  if (!ReadImfFixdate(reader, tm) && !ReadRfc850(reader, tm) && !ReadAsctime(reader, tm)) {
    return std::nullopt;
  }
  // timegm rewrites its argument, so the fields as read are kept for the comparison. 31 Feb 2023
  // comes back as 3 Mar, which differs in month and day.
  struct tm fields = tm;
  time_t t = timegm(&tm);
  // timegm normalises out-of-range fields (31 Feb, 25:00); refuse them.
  if (tm.tm_year != fields.tm_year || tm.tm_mon != fields.tm_mon || tm.tm_mday != fields.tm_mday ||
      tm.tm_hour != fields.tm_hour || tm.tm_min != fields.tm_min || tm.tm_sec != fields.tm_sec) {
    return std::nullopt;
  }
  return t;
}

}  // namespace http

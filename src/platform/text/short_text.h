// A short text made in place: a date, a tag, a figure for a log line. It
// lives inside the object that holds it, so making one takes no heap memory.
#ifndef PLATFORM_TEXT_SHORT_TEXT_H_
#define PLATFORM_TEXT_SHORT_TEXT_H_

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace text {

// Up to `Capacity` bytes; what would go past them is cut off.
template <size_t Capacity>
class ShortText {
 public:
  ShortText() = default;
  ShortText(std::string_view text) { Append(text); }  // NOLINT: a text where a text is wanted

  ShortText& Append(std::string_view text) {
    const size_t taken = std::min(text.size(), Capacity - size_);
    std::memcpy(bytes_ + size_, text.data(), taken);
    size_ += taken;
    return *this;
  }

  // `value` in `base` (lower-case digits), its digits padded with zeros to
  // `width` (a sign counted), as printf's "%0*lld" and "%llx" write them:
  // no locale, and little stack.
  template <typename Integer>
  ShortText& AppendNumber(Integer value, int base = 10, size_t width = 0) {
    char digits[72];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value, base);
    std::string_view number(digits, static_cast<size_t>(end.ptr - digits));
    if (!number.empty() && number[0] == '-') {
      Append("-");
      number.remove_prefix(1);
      width = width > 0 ? width - 1 : 0;
    }
    for (size_t i = number.size(); i < width; ++i) Append("0");
    return Append(number);
  }

  std::string_view view() const { return std::string_view(bytes_, size_); }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool operator==(std::string_view other) const { return view() == other; }

 private:
  char bytes_[Capacity];
  size_t size_ = 0;
};

}  // namespace text

#endif  // PLATFORM_TEXT_SHORT_TEXT_H_

// A short text made in place: a date, a tag, a figure for a log line. It
// lives inside the object that holds it, so making one takes no heap memory.
#ifndef PLATFORM_TEXT_SHORT_TEXT_H_
#define PLATFORM_TEXT_SHORT_TEXT_H_

#include <algorithm>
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

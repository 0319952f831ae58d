#include "platform/http/field_list.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/text/ascii.h"

namespace http {

FieldList::FieldList(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [name, value] : fields) Add(name, value);
}

FieldList::FieldList(const FieldList& other) { CopyFrom(other); }

FieldList::FieldList(FieldList&& other) noexcept { TakeFrom(other); }

FieldList& FieldList::operator=(const FieldList& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

FieldList& FieldList::operator=(FieldList&& other) noexcept {
  if (this != &other) TakeFrom(other);
  return *this;
}

std::optional<std::string_view> FieldList::Get(std::string_view name) const {
  const size_t index = IndexOf(name);
  if (index == kNone) return std::nullopt;
  return TextAt(slots_[index].value, slots_[index].valueSize);
}

std::string_view FieldList::at(std::string_view name) const {
  const size_t index = IndexOf(name);
  if (index == kNone) throw std::out_of_range("no field " + std::string(name));
  return TextAt(slots_[index].value, slots_[index].valueSize);
}

void FieldList::Add(std::string_view name, std::string_view value) {
  if (count_ == slotCapacity_) GrowSlots();
  Slot slot;
  slot.nameSize = static_cast<uint32_t>(name.size());
  slot.name = Store(name);
  slot.valueSize = static_cast<uint32_t>(value.size());
  slot.value = Store(value);
  slots_[count_++] = slot;
}

void FieldList::Set(std::string_view name, std::string_view value) {
  const size_t index = IndexOf(name);
  if (index == kNone) return Add(name, value);
  Slot& slot = slots_[index];
  if (value.size() <= slot.valueSize) {  // in place
    std::memmove(text_ + slot.value, value.data(), value.size());
  } else {
    slot.value = Store(value);
  }
  slot.valueSize = static_cast<uint32_t>(value.size());
}

void FieldList::Join(std::string_view name, std::string_view value, std::string_view separator) {
  const size_t index = IndexOf(name);
  if (index == kNone) return Add(name, value);
  // The joined value is made at the text's end: the old value, then the rest.
  const Slot old = slots_[index];
  const uint32_t start = Store(TextAt(old.value, old.valueSize));
  Store(separator);
  Store(value);
  slots_[index].value = start;
  slots_[index].valueSize = static_cast<uint32_t>(old.valueSize + separator.size() + value.size());
}

void FieldList::Clear() {
  count_ = 0;
  textSize_ = 0;
}

FieldList::Field FieldList::FieldAt(size_t index) const {
  const Slot& slot = slots_[index];
  return {TextAt(slot.name, slot.nameSize), TextAt(slot.value, slot.valueSize)};
}

bool FieldList::operator==(const FieldList& other) const {
  if (count_ != other.count_) return false;
  for (size_t i = 0; i < count_; ++i) {
    if (!(FieldAt(i) == other.FieldAt(i))) return false;
  }
  return true;
}

size_t FieldList::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < count_; ++i) {
    if (text::EqualsIgnoreCase(TextAt(slots_[i].name, slots_[i].nameSize), name)) return i;
  }
  return kNone;
}

uint32_t FieldList::Store(std::string_view bytes) {
  if (textSize_ + bytes.size() > textCapacity_) {
    // `bytes` may be a value of this list: found again in the grown text.
    const std::less<const char*> before;
    const bool own = !before(bytes.data(), text_) && before(bytes.data(), text_ + textSize_);
    const size_t offset = own ? static_cast<size_t>(bytes.data() - text_) : 0;
    GrowText(textSize_ + bytes.size());
    if (own) bytes = std::string_view(text_ + offset, bytes.size());
  }
  const auto start = static_cast<uint32_t>(textSize_);
  if (!bytes.empty()) std::memcpy(text_ + textSize_, bytes.data(), bytes.size());
  textSize_ += bytes.size();
  return start;
}

void FieldList::GrowText(size_t needed) {
  const size_t capacity = std::max(needed, textCapacity_ * 2);
  auto grown = std::make_unique<char[]>(capacity);
  std::memcpy(grown.get(), text_, textSize_);
  heapText_ = std::move(grown);
  text_ = heapText_.get();
  textCapacity_ = capacity;
}

void FieldList::GrowSlots() {
  const size_t capacity = slotCapacity_ * 2;
  auto grown = std::make_unique<Slot[]>(capacity);
  std::copy(slots_, slots_ + count_, grown.get());
  heapSlots_ = std::move(grown);
  slots_ = heapSlots_.get();
  slotCapacity_ = capacity;
}

void FieldList::CopyFrom(const FieldList& other) {
  Clear();
  if (other.count_ > slotCapacity_) {
    heapSlots_ = std::make_unique<Slot[]>(other.count_);
    slots_ = heapSlots_.get();
    slotCapacity_ = other.count_;
  }
  if (other.textSize_ > textCapacity_) GrowText(other.textSize_);
  std::copy(other.slots_, other.slots_ + other.count_, slots_);
  if (other.textSize_ > 0) std::memcpy(text_, other.text_, other.textSize_);
  count_ = other.count_;
  textSize_ = other.textSize_;
}

void FieldList::TakeFrom(FieldList& other) {
  // Heap blocks change hands; what is inside the object is copied.
  heapSlots_ = std::move(other.heapSlots_);
  slots_ = heapSlots_ ? heapSlots_.get() : inlineSlots_;
  slotCapacity_ = heapSlots_ ? other.slotCapacity_ : kInlineFields;
  if (!heapSlots_) std::copy(other.inlineSlots_, other.inlineSlots_ + other.count_, inlineSlots_);
  heapText_ = std::move(other.heapText_);
  text_ = heapText_ ? heapText_.get() : inlineText_;
  textCapacity_ = heapText_ ? other.textCapacity_ : kInlineText;
  if (!heapText_ && other.textSize_ > 0)
    std::memcpy(inlineText_, other.inlineText_, other.textSize_);
  count_ = other.count_;
  textSize_ = other.textSize_;
  other.slots_ = other.inlineSlots_;
  other.slotCapacity_ = kInlineFields;
  other.text_ = other.inlineText_;
  other.textCapacity_ = kInlineText;
  other.Clear();
}

}  // namespace http

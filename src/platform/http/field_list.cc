/*
 * Keeps all names and values in one character block, with an array of slots that hold offsets and
 * sizes into it. Both start in storage inside the object and move to the heap when they outgrow
 * it. Changes append at the text's end and repoint a slot, leaving the replaced bytes unused until
 * MakeRoom builds a new block from the live ones. Since that can move the text, the changing
 * methods first copy arguments that point into it (Outside), then make room, and only then append.
 */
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
  // CopyFrom clears this list first, so assigning a list to itself would lose its fields without
  // this test.
  if (this != &other) CopyFrom(other);
  return *this;
}

FieldList& FieldList::operator=(FieldList&& other) noexcept {
  // TakeFrom ends by emptying its source, which here would be this very list.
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
  std::string nameCopy;
  std::string valueCopy;
  name = Outside(name, nameCopy);
  value = Outside(value, valueCopy);
  if (count_ == slotCapacity_) GrowSlots();
  // Room for both parts is made at once because Append does not check capacity. The new slot is
  // stored last, so a rebuild in MakeRoom sees only complete fields.
  MakeRoom(name.size() + value.size());
  Slot slot;
  slot.nameSize = static_cast<uint32_t>(name.size());
  slot.name = Append(name);
  slot.valueSize = static_cast<uint32_t>(value.size());
  slot.value = Append(value);
  slots_[count_++] = slot;
}

void FieldList::Set(std::string_view name, std::string_view value) {
  const size_t index = IndexOf(name);
  if (index == kNone) return Add(name, value);
  if (value.size() <= slots_[index].valueSize) {  // in place
    // memmove, since `value` may be a view into this list and overlap the bytes it replaces. A
    // shorter value keeps its offset; the bytes left over stay unused until the next rebuild.
    std::memmove(text_ + slots_[index].value, value.data(), value.size());
  } else {
    std::string copy;
    value = Outside(value, copy);
    MakeRoom(value.size());
    slots_[index].value = Append(value);
  }
  slots_[index].valueSize = static_cast<uint32_t>(value.size());
}

void FieldList::Join(std::string_view name, std::string_view value, std::string_view separator) {
  const size_t index = IndexOf(name);
  if (index == kNone) return Add(name, value);
  std::string valueCopy;
  std::string separatorCopy;
  value = Outside(value, valueCopy);
  separator = Outside(separator, separatorCopy);
  // The joined value is made at the text's end: the old value (where the
  // room made for it left it), then the rest.
  MakeRoom(slots_[index].valueSize + separator.size() + value.size());
  // The slot is read after MakeRoom, which may have given the old value a new offset. Joining "b"
  // to "a" with ", " writes the four bytes "a, b" at the end and abandons the old one.
  Slot& slot = slots_[index];
  const uint32_t start = Append(TextAt(slot.value, slot.valueSize));
  Append(separator);
  Append(value);
  slot.valueSize = static_cast<uint32_t>(textSize_ - start);
  slot.value = start;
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
    // The search goes in order of adding, so Get, Set and Join act on the first of several fields
    // with the same name.
    if (text::EqualsIgnoreCase(TextAt(slots_[i].name, slots_[i].nameSize), name)) return i;
  }
  return kNone;
}

std::string_view FieldList::Outside(std::string_view bytes, std::string& copy) const {
  // std::less orders pointers into unrelated blocks consistently, which the built-in < does not
  // promise.
  const std::less<const char*> before;
  if (before(bytes.data(), text_) || !before(bytes.data(), text_ + textSize_)) return bytes;
  copy.assign(bytes);
  return copy;
}

uint32_t FieldList::Append(std::string_view bytes) {
  const auto start = static_cast<uint32_t>(textSize_);
  if (!bytes.empty()) std::memcpy(text_ + textSize_, bytes.data(), bytes.size());
  textSize_ += bytes.size();
  return start;
}

void FieldList::MakeRoom(size_t extra) {
  if (textSize_ + extra <= textCapacity_) return;
  // The text is made again with the fields' names and values alone (what
  // Set and Join left behind is dropped), in a block at least twice what it
  // must hold: a list that keeps changing is made again seldom, and its
  // text never takes more than four times its fields and the value being
  // made.
  size_t live = extra;
  for (size_t i = 0; i < count_; ++i) live += slots_[i].nameSize + slots_[i].valueSize;
  // With 300 live bytes and 50 more to add, `live` is 350 and the capacity doubles from 320 to 640
  // to 1280, the first that reaches 700. With 60 live bytes and 40 to add it stays 320, and the
  // rebuild only sheds unused bytes.
  size_t capacity = textCapacity_;
  while (capacity < 2 * live) capacity *= 2;
  auto rebuilt = std::make_unique<char[]>(capacity);
  size_t size = 0;
  for (size_t i = 0; i < count_; ++i) {
    Slot& slot = slots_[i];
    std::memcpy(rebuilt.get() + size, text_ + slot.name, slot.nameSize);
    slot.name = static_cast<uint32_t>(size);
    size += slot.nameSize;
    std::memcpy(rebuilt.get() + size, text_ + slot.value, slot.valueSize);
    slot.value = static_cast<uint32_t>(size);
    size += slot.valueSize;
  }
  // This frees the previous heap block, so it must follow the copying above, which may still read
  // from it.
  heapText_ = std::move(rebuilt);
  text_ = heapText_.get();
  textCapacity_ = capacity;
  textSize_ = size;
}

void FieldList::GrowSlots() {
  const size_t capacity = slotCapacity_ * 2;
  auto grown = std::make_unique<Slot[]>(capacity);
  // The slots are copied before the assignment below frees the array they may be in.
  std::copy(slots_, slots_ + count_, grown.get());
  heapSlots_ = std::move(grown);
  slots_ = heapSlots_.get();
  slotCapacity_ = capacity;
}

void FieldList::CopyFrom(const FieldList& other) {
  // With the count at zero first, an allocation that throws below leaves an empty but usable list.
  Clear();
  if (other.count_ > slotCapacity_) {
    heapSlots_ = std::make_unique<Slot[]>(other.count_);
    slots_ = heapSlots_.get();
    slotCapacity_ = other.count_;
  }
  if (other.textSize_ > textCapacity_) {
    heapText_ = std::make_unique<char[]>(other.textSize_);
    text_ = heapText_.get();
    textCapacity_ = other.textSize_;
  }
  std::copy(other.slots_, other.slots_ + other.count_, slots_);
  // The text is copied whole, unused bytes included, so the offsets in the copied slots hold
  // without adjustment.
  if (other.textSize_ > 0) std::memcpy(text_, other.text_, other.textSize_);
  count_ = other.count_;
  textSize_ = other.textSize_;
}

void FieldList::TakeFrom(FieldList& other) {
  // Heap blocks change hands; what is inside the object is copied.
  heapSlots_ = std::move(other.heapSlots_);
  // Slots and text are handled separately, as either may be on the heap without the other. The
  // pointer must not be copied from `other` when the storage is inline, since it would point into
  // the other object.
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
  // The source goes back to its inline storage, so it is an empty list that can be filled again.
  // This comes last because the capacities above are read from it.
  other.slots_ = other.inlineSlots_;
  other.slotCapacity_ = kInlineFields;
  other.text_ = other.inlineText_;
  other.textCapacity_ = kInlineText;
  other.Clear();
}

}  // namespace http

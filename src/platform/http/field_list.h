// Name-value fields of a message: a request's headers, a route's
// placeholders, an answer's headers.
//
// Names compare without case. Fields keep the order they were added in; a
// name may appear once or more (Add), or be kept once (Set, Join).
//
// The names and values are stored in the list itself: the first few fields
// and bytes in storage inside the object, more in one block on the heap that
// is kept once taken. Clear keeps it too. What Set and Join leave behind is
// dropped when the block is made again, so a list's text stays within a few
// times what its fields hold, however often a value is joined to. So an answer's few headers take
// no heap memory, and a list cleared and filled again with no more than it held before (a
// connection's next request head) takes none either.
//
// The views a list hands out (Get, at, iteration) stay valid until the list
// is next changed.
#ifndef PLATFORM_HTTP_FIELD_LIST_H_
#define PLATFORM_HTTP_FIELD_LIST_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace http {

class FieldList {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
    bool operator==(const Field& other) const { return name == other.name && value == other.value; }
  };

  class Iterator {
   public:
    Iterator(const FieldList* list, size_t index) : list_(list), index_(index) {}
    Field operator*() const { return list_->FieldAt(index_); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return index_ != other.index_; }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const FieldList* list_;
    size_t index_;
  };

  FieldList() = default;
  FieldList(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
  FieldList(const FieldList& other);
  FieldList(FieldList&& other) noexcept;
  FieldList& operator=(const FieldList& other);
  FieldList& operator=(FieldList&& other) noexcept;
  ~FieldList() = default;

  // The value of the first field named `name`, or nullopt.
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return IndexOf(name) != kNone; }
  // The value of the first field named `name`; throws std::out_of_range when
  // there is none.
  std::string_view at(std::string_view name) const;

  // Adds a field after the others, whatever fields of its name there are.
  void Add(std::string_view name, std::string_view value);
  // Gives the first field named `name` this value, or adds one.
  void Set(std::string_view name, std::string_view value);
  // Appends `separator` and `value` to the first field named `name`, or adds
  // one with `value`.
  void Join(std::string_view name, std::string_view value, std::string_view separator);
  // Empties the list; the storage is kept.
  void Clear();

  size_t size() const { return count_; }
  // The bytes the list's text takes now (inside the object or on the heap).
  size_t TextCapacity() const { return textCapacity_; }
  bool empty() const { return count_ == 0; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, count_); }
  Field FieldAt(size_t index) const;

  // The same fields in the same order, names compared as written.
  bool operator==(const FieldList& other) const;
  bool operator!=(const FieldList& other) const { return !(*this == other); }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  static constexpr size_t kInlineFields = 8;
  static constexpr size_t kInlineText = 320;

  // Where one field's name and value are in the text.
  struct Slot {
    uint32_t name = 0;
    uint32_t nameSize = 0;
    uint32_t value = 0;
    uint32_t valueSize = 0;
  };

  size_t IndexOf(std::string_view name) const;
  std::string_view TextAt(uint32_t offset, uint32_t size) const {
    return std::string_view(text_ + offset, size);
  }
  // `bytes`, or a copy of them in `copy` when they lie in this list's text,
  // which MakeRoom may move.
  std::string_view Outside(std::string_view bytes, std::string& copy) const;
  // Makes room for `extra` more bytes at the text's end.
  void MakeRoom(size_t extra);
  // Copies `bytes` to the text's end, where MakeRoom made room for them, and
  // returns where they begin.
  uint32_t Append(std::string_view bytes);
  void GrowSlots();
  // Makes this list hold `other`'s fields, in its own storage.
  void CopyFrom(const FieldList& other);
  void TakeFrom(FieldList& other);

  Slot inlineSlots_[kInlineFields];
  char inlineText_[kInlineText];
  std::unique_ptr<Slot[]> heapSlots_;
  std::unique_ptr<char[]> heapText_;
  Slot* slots_ = inlineSlots_;
  size_t slotCapacity_ = kInlineFields;
  size_t count_ = 0;
  char* text_ = inlineText_;
  size_t textCapacity_ = kInlineText;
  size_t textSize_ = 0;
};

}  // namespace http

#endif  // PLATFORM_HTTP_FIELD_LIST_H_

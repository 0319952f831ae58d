#include "platform/http/input_buffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace http {

void InputBuffer::Consume(size_t count) {
  begin_ += count;
  if (begin_ == end_) begin_ = end_ = 0;
}

ssize_t InputBuffer::Receive(int fd, size_t limit) {
  if (end_ == capacity_ && !MakeRoom(limit)) return kOverBudget;
  ssize_t got;
  do {
    got = ::recv(fd, bytes_.get() + end_, capacity_ - end_, 0);
  } while (got < 0 && errno == EINTR);
  if (got > 0) end_ += static_cast<size_t>(got);
  return got;
}

bool InputBuffer::Widen(size_t capacity) { return capacity <= capacity_ || Resize(capacity); }

void InputBuffer::Append(const char* data, size_t size) {
  if (size == 0) return;
  // Up to kHeadStartBytes the budget is not asked, so this cannot fail.
  if (!Widen(std::max(kHeadStartBytes, size))) throw std::bad_alloc();
  std::memcpy(bytes_.get() + end_, data, size);
  end_ += size;
}

void InputBuffer::Release() {
  if (!empty() || bytes_ == nullptr) return;
  bytes_.reset();
  capacity_ = 0;
  lease_.Hold(0);
}

void InputBuffer::Narrow() {
  if (capacity_ > kHeadStartBytes && end_ - begin_ <= kHeadStartBytes) Resize(kHeadStartBytes);
}

bool InputBuffer::MakeRoom(size_t limit) {
  if (begin_ > 0) {
    std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ < capacity_) return true;
  return Resize(std::min(std::max(capacity_ * 2, kHeadStartBytes), std::max(limit, capacity_)));
}

// Growth is taken from the budget before the new buffer is made; what a
// smaller buffer no longer holds is given back once the old one is freed.
bool InputBuffer::Resize(size_t capacity) {
  const size_t charged = capacity > kHeadStartBytes ? capacity - kHeadStartBytes : 0;
  if (charged > lease_.held() && !lease_.Hold(charged)) return false;
  std::unique_ptr<char[]> bytes(new char[capacity]);
  size_t size = end_ - begin_;
  if (size > 0) std::memcpy(bytes.get(), bytes_.get() + begin_, size);
  bytes_ = std::move(bytes);
  capacity_ = capacity;
  begin_ = 0;
  end_ = size;
  lease_.Hold(charged);
  return true;
}

}  // namespace http

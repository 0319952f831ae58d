// The bytes a connection has received and not used yet.
//
// Between requests it holds no memory (Release); a request's head is
// received into kHeadStartBytes, grown as the head needs up to the limit
// given; a body's large reads get a wider buffer (Widen), given back once
// the body has ended (Narrow). Not zeroed: only the pages bytes arrive in
// become resident. One owner; not for concurrent use.
//
// Memory past the first kHeadStartBytes is taken from the budget given
// (resources/memory_budget.h) before the buffer grows, and given back when it shrinks
// or is freed; growth the budget refuses does not happen (Receive and Widen
// say so). The first kHeadStartBytes are every connection's own and take
// nothing from it.
#ifndef PLATFORM_HTTP_INPUT_BUFFER_H_
#define PLATFORM_HTTP_INPUT_BUFFER_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/resources/memory_budget.h"

namespace http {

constexpr size_t kHeadStartBytes = 2 * 1024;

class InputBuffer {
 public:
  // recv's results, and this one: the buffer had to grow for the bytes to
  // come and the budget refused (nothing was received).
  static constexpr ssize_t kOverBudget = -2;

  // Growth takes from `budget`; null: no budget.
  explicit InputBuffer(resources::MemoryBudget* budget = nullptr) : lease_(budget) {}

  std::string_view data() const { return {bytes_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  // Drops the first `count` bytes kept.
  void Consume(size_t count);
  // True when the bytes kept fill `limit`: nothing more can be received.
  bool Full(size_t limit) const { return end_ - begin_ >= limit; }
  // Receives what the socket has (blocking), after making room for it within
  // `limit` bytes. recv's result: 0 at the end of the stream, -1 on an error
  // or a timeout (errno says which); or kOverBudget.
  ssize_t Receive(int fd, size_t limit);
  // At least `capacity` bytes of room, for a body; false when the budget
  // refuses what that takes (the buffer stays as it was).
  bool Widen(size_t capacity);
  // Adds bytes received elsewhere, at most kHeadStartBytes (taking nothing
  // from the budget; no bytes take no buffer); the buffer is empty.
  void Append(const char* data, size_t size);
  // Frees the buffer while it holds nothing.
  void Release();
  // Back to the head buffer's size once what is kept fits.
  void Narrow();
  // The bytes of memory the buffer holds now.
  size_t capacity() const { return capacity_; }

 private:
  bool MakeRoom(size_t limit);
  bool Resize(size_t capacity);

  resources::MemoryLease lease_;  // what the buffer holds past kHeadStartBytes
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace http

#endif  // PLATFORM_HTTP_INPUT_BUFFER_H_

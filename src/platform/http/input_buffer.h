// The bytes a connection has received and not used yet.
//
// Between requests it holds no memory (Release); a request's head is
// received into kHeadStartBytes, grown as the head needs up to the limit
// given; a body's large reads get a wider buffer (Widen), given back once
// the body has ended (Narrow). Not zeroed: only the pages bytes arrive in
// become resident. One owner; not for concurrent use.
#ifndef PLATFORM_HTTP_INPUT_BUFFER_H_
#define PLATFORM_HTTP_INPUT_BUFFER_H_

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace http {

constexpr size_t kHeadStartBytes = 2 * 1024;

class InputBuffer {
 public:
  std::string_view data() const { return {bytes_.get() + begin_, end_ - begin_}; }
  bool empty() const { return begin_ == end_; }
  // Drops the first `count` bytes kept.
  void Consume(size_t count);
  // True when the bytes kept fill `limit`: nothing more can be received.
  bool Full(size_t limit) const { return end_ - begin_ >= limit; }
  // Receives what the socket has (blocking), after making room for it within
  // `limit` bytes. recv's result: 0 at the end of the stream, -1 on an error
  // or a timeout.
  ssize_t Receive(int fd, size_t limit);
  // At least `capacity` bytes of room, for a body.
  void Widen(size_t capacity);
  // Adds bytes received elsewhere; the buffer is empty.
  void Append(const char* data, size_t size);
  // Frees the buffer while it holds nothing.
  void Release();
  // Back to the head buffer's size once what is kept fits.
  void Narrow();
  // The bytes of memory the buffer holds now.
  size_t capacity() const { return capacity_; }

 private:
  void MakeRoom(size_t limit);
  void Resize(size_t capacity);

  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace http

#endif  // PLATFORM_HTTP_INPUT_BUFFER_H_

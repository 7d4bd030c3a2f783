// Bytes read from a socket and not yet handled, in one block that grows in
// place: it is grown with realloc, so that once it is large enough for the
// allocator to map it on its own it grows by remapping its pages, neither
// copying what it holds nor touching those pages again. A line that runs
// to many megabytes is read into it at the cost of the reads alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace shell {

class ReadBuffer {
public:
  static constexpr std::size_t npos = std::string_view::npos;

  ReadBuffer() = default;
  // A copy of `text`, in a block of its size.
  explicit ReadBuffer(std::string_view text) { append(text); }

  ReadBuffer(ReadBuffer &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ReadBuffer &operator=(ReadBuffer &&other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ReadBuffer(const ReadBuffer &) = delete;
  ReadBuffer &operator=(const ReadBuffer &) = delete;
  ~ReadBuffer() { std::free(data_); }

  const char *data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

  // Adds `text` at the end; the block at least doubles when it grows.
  // Throws std::bad_alloc when it cannot grow (what it held stays).
  void append(std::string_view text) {
    if (text.empty()) {
      return;
    }
    if (text.size() > capacity_ - size_) {
      if (text.size() > SIZE_MAX - size_) {
        throw std::bad_alloc();
      }
      const std::size_t needed = size_ + text.size();
      std::size_t grown = capacity_ == 0 ? needed : capacity_;
      while (grown < needed) {
        grown = grown > SIZE_MAX / 2 ? needed : grown * 2;
      }
      void *block = std::realloc(data_, grown);
      if (block == nullptr) {
        throw std::bad_alloc();
      }
      data_ = static_cast<char *>(block);
      capacity_ = grown;
    }
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
  }

  // Where `c` is first, at or after `from`; npos when it is not.
  std::size_t find(char c, std::size_t from = 0) const {
    if (from >= size_) {
      return npos;
    }
    const void *at = std::memchr(data_ + from, c, size_ - from);
    return at == nullptr ? npos : static_cast<const char *>(at) - data_;
  }

  // Drops the first `n` bytes (all of them past the end) and moves the
  // rest to the front: meant for a short remainder, as it is copied.
  void erase_front(std::size_t n) {
    if (n >= size_) {
      size_ = 0;
      return;
    }
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
  }

  // Keeps the first `n` bytes; the block stays as it is.
  void truncate(std::size_t n) {
    if (n < size_) {
      size_ = n;
    }
  }

  // Lets go of the block: empty, holding nothing.
  void reset() {
    std::free(std::exchange(data_, nullptr));
    size_ = 0;
    capacity_ = 0;
  }

private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

} // namespace shell

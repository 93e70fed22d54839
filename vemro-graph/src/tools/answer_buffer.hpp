// A growing byte buffer for an answer that arrives in pieces of unknown number. Its memory is
// what it holds: it maps address space of its own and grows by remapping those pages, so
// growing never copies the bytes already received and never holds them twice, and the room
// reserved beyond them costs nothing until it is written.
#pragma once

#include <cstddef>
#include <string_view>

namespace vemro {

class AnswerBuffer {
 public:
  AnswerBuffer() = default;
  AnswerBuffer(const AnswerBuffer&) = delete;
  AnswerBuffer& operator=(const AnswerBuffer&) = delete;
  ~AnswerBuffer() { release(); }

  // Makes room for `total` bytes in all (an announced length); false when the address space
  // cannot be had.
  bool reserve(size_t total);
  // Appends the bytes, growing the room as needed; false (and nothing appended) when it
  // cannot grow.
  bool append(const char* data, size_t n);

  std::string_view view() const { return {data_, size_}; }
  // The first `n` bytes will never be read again: the whole pages among them go back to the
  // system (they read as zeros afterwards), so that what a parse has passed stops costing
  // memory while the parsed value grows.
  void give_back(size_t n);
  size_t size() const { return size_; }
  // Gives the memory back; the buffer is empty afterwards.
  void release();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t given_back_ = 0;  // whole pages from the start
};

}  // namespace vemro

/*
 * Backs AnswerBuffer with an anonymous mapping of its own: reserve maps or remaps whole pages,
 * append grows the room by doubling through reserve and copies each piece in, give_back returns
 * the whole pages at the front that were read, and release unmaps it all.
 */
#include "tools/answer_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vemro {

namespace {

// The first growth asks for at least this much: a first piece of 100 bytes maps 64 KiB.
constexpr size_t kFirstRoom = size_t(64) << 10;

size_t page_rounded(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Zero means the rounding would overflow; reserve takes it as failure.
  if (n > SIZE_MAX - page) return 0;
  return (n + page - 1) / page * page;
}

}  // namespace

bool AnswerBuffer::reserve(size_t total) {
  if (total <= capacity_) return true;
  size_t room = page_rounded(total);
  if (room == 0) return false;
  void* p = data_ ? ::mremap(data_, capacity_, room, MREMAP_MAYMOVE)
                  : ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<char*>(p);
  capacity_ = room;
  return true;
}

bool AnswerBuffer::append(const char* data, size_t n) {
  if (n == 0) return true;
  if (n > SIZE_MAX - size_) return false;
  if (size_ + n > capacity_) {
    // Doubling keeps the number of remaps small; only the pages written become resident.
    size_t want = capacity_ < kFirstRoom ? kFirstRoom : capacity_;
    while (want < size_ + n) want = want > SIZE_MAX / 2 ? size_ + n : want * 2;
    if (!reserve(want)) return false;
  }
  std::memcpy(data_ + size_, data, n);
  size_ += n;
  return true;
}

void AnswerBuffer::give_back(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded down to whole pages: with 4-KiB pages, n = 10,000 gives back the first 8,192 bytes,
  // and a later smaller n gives back nothing.
  const size_t end = std::min(n, size_) / page * page;
  if (end <= given_back_) return;
  // Only memory is at stake: should the advice fail, the pages simply stay.
  (void)::madvise(data_ + given_back_, end - given_back_, MADV_DONTNEED);
  given_back_ = end;
}

void AnswerBuffer::release() {
  if (data_) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = given_back_ = 0;
}

}  // namespace vemro

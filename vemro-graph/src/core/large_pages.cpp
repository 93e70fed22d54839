#include "core/large_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace vemro {

namespace {

constexpr size_t kMiB = size_t(1) << 20;
constexpr uintptr_t kLargePage = 2 * kMiB;

// The reservation of a text that has grown large: an eighth of the memory, between 64 MiB
// and 1 GiB.
size_t large_reservation() {
  static const size_t r = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    const uint64_t memory = pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : uint64_t(1) << 30;
    return size_t(std::clamp<uint64_t>(memory / 8, 64 * kMiB, 1024 * kMiB));
  }();
  return r;
}

// Under a sanitizer a reservation is paid for in full when it is freed: the sanitizer's
// allocator clears its records of the whole block, pages never written included (measured: about
// four seconds a gigabyte under ThreadSanitizer, three under AddressSanitizer, against a few
// milliseconds in the normal build). There a large text grows by doubling, as a small one does.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kReserveLarge = false;
#else
constexpr bool kReserveLarge = true;
#endif

}  // namespace

void advise_large_pages(const void* data, size_t bytes) {
  const auto at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (at + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (at + bytes) & ~(kLargePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void reserve_in_large_pages(std::string& s, size_t n) {
  s.reserve(n);
  if (s.capacity() < 2 * kLargePage) return;
  advise_large_pages(s.data(), s.capacity());
}

void make_room_in_large_pages(std::string& s, size_t more) {
  const size_t need = s.size() + more;
  if (need <= s.capacity()) return;
  const size_t doubled = std::max(need, s.capacity() * 2);
  if (doubled < kMiB) {
    s.reserve(doubled);
    return;
  }
  if (!kReserveLarge) {
    reserve_in_large_pages(s, doubled);
    return;
  }
  try {
    reserve_in_large_pages(s, std::max(doubled, large_reservation()));
  } catch (const std::bad_alloc&) {
    // Where address space is counted strictly, grow step by step instead.
    reserve_in_large_pages(s, doubled);
  }
}

std::string gather_pieces(size_t expected, const std::function<void(const TextSink&)>& write) {
  std::string text;
  make_room_in_large_pages(text, expected);
  write([&](std::string_view piece) {
    if (text.size() + piece.size() > text.capacity()) make_room_in_large_pages(text, piece.size());
    text.append(piece);
  });
  return text;
}

}  // namespace vemro

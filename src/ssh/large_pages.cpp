#include "ssh/large_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace vemro::ssh {

void reserve_in_large_pages(std::string& s, size_t n) {
  s.reserve(n);
  constexpr uintptr_t kLarge = 2u << 20;
  if (s.capacity() < 2 * kLarge) return;
  const auto at = reinterpret_cast<uintptr_t>(s.data());
  const uintptr_t begin = (at + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t end = (at + s.capacity()) & ~(kLarge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace vemro::ssh

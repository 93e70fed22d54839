// Room for large results in large pages.
#pragma once

#include <cstddef>
#include <string>

namespace vemro::ssh {

// Reserves room for `n` bytes in `s`, in large pages where the system grants them: a large
// result written once from front to back then costs a few hundred page faults instead of one
// per 4 KiB, which took longer than the writing itself.
void reserve_in_large_pages(std::string& s, size_t n);

}  // namespace vemro::ssh

// The chemical element symbols by atomic number, 1 ("H") to 118 ("Og").
#pragma once

#include <string_view>

namespace vemro::db {

inline constexpr int kMaxAtomicNumber = 118;

// Index 0 is the empty text; 1 to 118 the element symbols.
extern const std::string_view kElementSymbols[kMaxAtomicNumber + 1];

// The symbol of atomic number z, or "" when z is outside 1..118.
inline std::string_view element_symbol(long long z) {
  return z >= 1 && z <= kMaxAtomicNumber ? kElementSymbols[z] : std::string_view();
}

// The atomic number of an exact, case-sensitive symbol ("" gives 0), or -1 when unknown.
int atomic_number(std::string_view symbol);

}  // namespace vemro::db

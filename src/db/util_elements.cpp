#include "db/util_elements.hpp"

#include <cstdint>

namespace vemro::db {

const std::string_view kElementSymbols[kMaxAtomicNumber + 1] = {
    "",   "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",
    "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge", "As",
    "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn",
    "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho",
    "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po",
    "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md",
    "No", "Lr", "Rf", "Db", "Sg", "Bh", "Hs", "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og",
};

namespace {

// Every symbol is at most two letters: its number is found by its letters at once (a million sites
// each look theirs up), 0 where no symbol is so written.
struct SymbolIndex {
  uint8_t z[128][128] = {};
  SymbolIndex() {
    for (int n = 1; n <= kMaxAtomicNumber; ++n) {
      const std::string_view s = kElementSymbols[n];
      z[uint8_t(s[0])][s.size() > 1 ? uint8_t(s[1]) : 0] = uint8_t(n);
    }
  }
};

}  // namespace

int atomic_number(std::string_view symbol) {
  static const SymbolIndex index;
  if (symbol.empty()) return 0;
  if (symbol.size() > 2) return -1;
  const auto first = static_cast<unsigned char>(symbol[0]);
  const auto second = symbol.size() > 1 ? static_cast<unsigned char>(symbol[1]) : 0u;
  // A NUL as the second letter is a symbol of its own, not a one-letter one.
  if (first >= 128 || second >= 128 || (symbol.size() > 1 && second == 0)) return -1;
  const int z = index.z[first][second];
  return z ? z : -1;
}

}  // namespace vemro::db

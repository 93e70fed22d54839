// A structure row answered as the structure object, written straight from the row's blobs into
// its JSON text: a million sites take their text and nothing per site besides.
#include <cmath>
#include <cstring>
#include <memory>

#include "core/large_pages.hpp"
#include "core/number_format.hpp"
#include "db/util_elements.hpp"
#include "db/util_structure.hpp"

namespace vemro::db {

namespace {

constexpr double kDegrees = 57.29577951308232;

template <class T>
T little_endian(std::string_view bytes, size_t i) {
  std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t> bits = 0;
  for (size_t b = 0; b < sizeof(T); ++b)
    bits |= static_cast<decltype(bits)>(static_cast<uint8_t>(bytes[i * sizeof(T) + b])) << (8 * b);
  T out;
  std::memcpy(&out, &bits, sizeof(T));
  return out;
}

// The lattice's numbers: lengths, angles, volume and the inverse of the matrix.
struct CellMath {
  double a, b, c, alpha, beta, gamma, volume;
  bool has_inverse;
  std::array<double, 9> inverse;
};

// In the floating-point type F, as the row's reader computes them.
template <class F>
CellMath cell_math(const std::array<double, 9>& md) {
  std::array<F, 9> m;
  for (size_t i = 0; i < 9; ++i) m[i] = md[i];
  auto dot = [&](int i, int j) { return m[3 * i] * m[3 * j] + m[3 * i + 1] * m[3 * j + 1] + m[3 * i + 2] * m[3 * j + 2]; };
  using std::acos, std::sqrt, std::fabs;
  const F la = sqrt(dot(0, 0)), lb = sqrt(dot(1, 1)), lc = sqrt(dot(2, 2));
  const F det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                m[2] * (m[3] * m[7] - m[4] * m[6]);
  CellMath out;
  out.a = static_cast<double>(la);
  out.b = static_cast<double>(lb);
  out.c = static_cast<double>(lc);
  out.alpha = static_cast<double>(acos(dot(1, 2) / (lb * lc)) * kDegrees);
  out.beta = static_cast<double>(acos(dot(0, 2) / (la * lc)) * kDegrees);
  out.gamma = static_cast<double>(acos(dot(0, 1) / (la * lb)) * kDegrees);
  out.volume = static_cast<double>(fabs(det));
  out.has_inverse = fabs(det) >= F(1e-30);
  if (out.has_inverse) {
    // The adjugate divided by the determinant.
    const std::array<F, 9> adj = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                                  m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                                  m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
    for (size_t i = 0; i < 9; ++i) out.inverse[i] = static_cast<double>(adj[i] / det);
  }
  return out;
}

bool finite_inverse(const CellMath& c) {
  for (double v : c.inverse)
    if (!std::isfinite(v)) return false;
  return true;
}

// The lattice's numbers in 64-bit floats; where a cell of finite numbers overflows them (a
// length, a product of the determinant), again in the wider long double, so that its lengths,
// angles and fractional coordinates stay the finite numbers they are. A volume beyond the
// 64-bit range stays infinite (written null).
CellMath lattice_of(const std::array<double, 9>& m) {
  CellMath c = cell_math<double>(m);
  const bool overflowed = !std::isfinite(c.a) || !std::isfinite(c.b) || !std::isfinite(c.c) ||
                          (c.has_inverse && !finite_inverse(c)) || !std::isfinite(c.volume);
  bool finite_matrix = true;
  for (double v : m) finite_matrix = finite_matrix && std::isfinite(v);
  if (overflowed && finite_matrix) c = cell_math<long double>(m);
  return c;
}

// The reply's text in pieces of at most kPiece bytes, each handed to the sink once it is full:
// however many sites the row has, one piece is all that is held.
class Out {
 public:
  static constexpr size_t kPiece = size_t(128) << 10;
  static constexpr size_t kLongestPut = 48;  // a number, or the longest fixed text put at once

  explicit Out(const TextSink& sink) : sink_(sink), buf_(new char[kPiece]) {}
  void put(std::string_view t) {
    if (kPiece - used_ < t.size()) flush();
    std::memcpy(buf_.get() + used_, t.data(), t.size());
    used_ += t.size();
  }
  void number(double v) {
    if (kPiece - used_ < kLongestPut) flush();
    used_ += format_json_number(buf_.get() + used_, v);
  }
  void three(const double* v) {
    put("[");
    number(v[0]);
    put(",");
    number(v[1]);
    put(",");
    number(v[2]);
    put("]");
  }
  void flush() {
    if (used_) sink_(std::string_view(buf_.get(), used_));
    used_ = 0;
  }

 private:
  const TextSink& sink_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
};

// The texts around a site's values, as structure_reply_text writes them and
// structure_reply_bound counts them.
constexpr std::string_view kSiteOpen = ",{\"abc\":";
constexpr std::string_view kLabel = ",\"label\":\"";
constexpr std::string_view kElement = "\",\"species\":[{\"element\":\"";
constexpr std::string_view kXyz = "\",\"occu\":1.0}],\"xyz\":";
constexpr size_t kLongestNumber = 24;  // "-1.2345678901234567e-308"
constexpr size_t kLongestSymbol = 2;
constexpr size_t kThreeBytes = 4 + 3 * kLongestNumber;  // "[x,y,z]"

}  // namespace

size_t structure_reply_bound(size_t sites) {
  // The energy, the lattice's keys and its seventeen numbers, the brackets: well within 1 KiB.
  constexpr size_t kOutside = 1024;
  constexpr size_t kSite = kSiteOpen.size() + kLabel.size() + kElement.size() + kXyz.size() + 1 +
                           2 * kLongestSymbol + 2 * kThreeBytes;
  return sites > (SIZE_MAX - kOutside) / kSite ? SIZE_MAX : kOutside + sites * kSite;
}

size_t structure_reply_estimate(size_t sites) { return 512 + 128 * sites; }

std::string structure_reply_text(const StoredStructure& row) {
  return gather_pieces(structure_reply_estimate(row.numbers.size() / 4),
                       [&](const TextSink& sink) { write_structure_reply(row, sink); });
}

void write_structure_reply(const StoredStructure& row, const TextSink& sink) {
  const size_t n = row.numbers.size() / 4;
  const size_t coords = row.positions.size() / 8;
  std::array<double, 9> m{};
  if (row.cell.size() / 8 >= 9)
    for (size_t i = 0; i < 9; ++i) m[i] = little_endian<double>(row.cell, i);
  const CellMath cell = lattice_of(m);
  const bool has_lattice = row.pbc != 0 && cell.volume > 0.01;

  Out out(sink);
  out.put("{");
  if (row.energy) {
    out.put("\"energy\":");
    out.number(*row.energy);
    out.put(",");
  }
  if (has_lattice) {
    const std::pair<const char*, double> parameters[] = {{"\"lattice\":{\"a\":", cell.a}, {",\"alpha\":", cell.alpha},
                                                          {",\"b\":", cell.b},              {",\"beta\":", cell.beta},
                                                          {",\"c\":", cell.c},              {",\"gamma\":", cell.gamma}};
    for (const auto& [key, value] : parameters) {
      out.put(key);
      out.number(value);
    }
    out.put(",\"matrix\":[");
    for (int i = 0; i < 3; ++i) {
      if (i) out.put(",");
      out.three(&m[3 * i]);
    }
    out.put("],\"pbc\":[");
    out.put((row.pbc & 1) ? "true," : "false,");
    out.put((row.pbc & 2) ? "true," : "false,");
    out.put((row.pbc & 4) ? "true]" : "false]");
    out.put(",\"volume\":");
    out.number(cell.volume);
    out.put("},");
  }
  out.put("\"sites\":[");
  const bool inverse = has_lattice && cell.has_inverse;
  for (size_t i = 0; i < n; ++i) {
    const int32_t z = little_endian<int32_t>(row.numbers, i);
    const std::string_view symbol = z >= 0 && z <= kMaxAtomicNumber ? kElementSymbols[z] : std::string_view("X");
    double xyz[3] = {0, 0, 0};
    if (3 * i + 2 < coords)
      for (size_t k = 0; k < 3; ++k) xyz[k] = little_endian<double>(row.positions, 3 * i + k);
    double abc[3] = {xyz[0], xyz[1], xyz[2]};
    if (inverse) {
      const auto& v = cell.inverse;
      for (int j = 0; j < 3; ++j) abc[j] = xyz[0] * v[j] + xyz[1] * v[3 + j] + xyz[2] * v[6 + j];
    }
    out.put(i ? kSiteOpen : kSiteOpen.substr(1));
    out.three(abc);
    out.put(kLabel);
    out.put(symbol);
    out.put(kElement);
    out.put(symbol);
    out.put(kXyz);
    out.three(xyz);
    out.put("}");
  }
  out.put("]}");
  out.flush();
}

}  // namespace vemro::db

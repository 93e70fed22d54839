/*
 * Converts row times between Unix seconds and the stored scale, builds formula text from species
 * rows, reads text key-values, and packs numeric arrays into blobs. StructureRowReader prepares
 * its two statements once in the constructor; each call resets and rebinds them, so one reader can
 * serve many rows. The free wrappers build a fresh reader for every call.
 */
#include "db/util_structure.hpp"

#include <algorithm>
#include <cstring>

#include "core/clock.hpp"
#include "db/util_elements.hpp"

namespace vemro::db {

double row_time_from_unix(double unix_seconds) { return (unix_seconds - kAseEpochUnixSeconds) / kAseYearSeconds; }

double row_time_now() {
  Timestamp t = now();
  return row_time_from_unix(static_cast<double>(t.secs) + t.nanos * 1e-9);
}

double row_time_to_unix(double stored) {
  // Stored values above 1e6 are taken as Unix seconds already and returned unchanged. For example,
  // 2.0 becomes 2 * kAseYearSeconds + kAseEpochUnixSeconds.
  if (stored > 1e6) return stored;
  return stored * kAseYearSeconds + kAseEpochUnixSeconds;
}

std::string formula_symbol(int64_t z) {
  if (z >= 0 && z <= kMaxAtomicNumber) return std::string(kElementSymbols[z]);
  // z of 0 gives the empty symbol; unknown numbers give X plus the number, e.g. 200 gives "X200"
  // and -1 gives "X-1".
  return "X" + std::to_string(z);
}

StructureRowReader::StructureRowReader(sqlite::Connection& conn)
    : kv_(conn.prepare("SELECT value FROM text_key_values WHERE id = ?1 AND key = ?2")),
      species_(conn.prepare("SELECT Z, n FROM species WHERE id = ? ORDER BY Z")) {}

std::string StructureRowReader::text_kv(int64_t row_id, std::string_view key) {
  // A failed prepare, a failed bind, no row, or a value that is not text all give "".
  if (!kv_.ok()) return "";
  auto& st = kv_.value();
  // The reset clears the previous row's step before rebinding.
  st.reset();
  if (!st.bind(1, row_id).ok() || !st.bind(2, key).ok()) return "";
  auto row = st.step();
  if (!row.ok() || !row.value()) return "";
  return st.get<std::string>(0).value_or("");
}

std::string StructureRowReader::formula(int64_t row_id) {
  if (!species_.ok()) return "";
  auto& st = species_.value();
  st.reset();
  if (!st.bind(1, row_id).ok()) return "";
  struct Piece {
    int rank;
    std::string symbol;
    int32_t n;
  };
  std::vector<Piece> pieces;
  while (true) {
    auto row = st.step();
    if (!row.ok() || !row.value()) break;
    auto z = st.get<int32_t>(0);
    auto n = st.get<int32_t>(1);
    // Rows whose Z or n does not read as a 32-bit integer are skipped.
    if (!z.ok() || !n.ok()) continue;
    std::string symbol = formula_symbol(z.value());
    // C sorts first, then H, then the rest by symbol: species (1, 4) and (6, 1) give "CH4", and
    // (8, 2) with (1, 2) gives "H2O2".
    int rank = symbol == "C" ? 0 : symbol == "H" ? 1 : 2;
    pieces.push_back(Piece{rank, std::move(symbol), n.value()});
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.symbol < b.symbol;
  });
  std::string out;
  for (const auto& p : pieces) {
    out += p.symbol;
    // A count of 1 or less writes the symbol alone.
    if (p.n > 1) out += std::to_string(p.n);
  }
  return out;
}

std::string get_text_kv(sqlite::Connection& conn, int64_t row_id, std::string_view key) {
  return StructureRowReader(conn).text_kv(row_id, key);
}

std::string formula_from_species(sqlite::Connection& conn, int64_t row_id) {
  return StructureRowReader(conn).formula(row_id);
}

namespace {
template <class T>
sqlite::Blob pack(const std::vector<T>& values) {
  sqlite::Blob out(values.size() * sizeof(T));
  for (size_t i = 0; i < values.size(); ++i) {
    // Copies the value's bits into an unsigned integer of the same size, so doubles and integers
    // go through the same byte loop.
    std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t> bits;
    std::memcpy(&bits, &values[i], sizeof(T));
    // Writes the bytes lowest first whatever the host order, so int32 1 becomes 01 00 00 00.
    for (size_t b = 0; b < sizeof(T); ++b) out[i * sizeof(T) + b] = static_cast<uint8_t>(bits >> (8 * b));
  }
  return out;
}
template <class T>
std::vector<T> parse(const sqlite::Blob& blob) {
  // Trailing bytes beyond a multiple of sizeof(T) are ignored, e.g. a 10-byte blob gives one
  // double; an empty blob gives an empty vector.
  std::vector<T> out(blob.size() / sizeof(T));
  for (size_t i = 0; i < out.size(); ++i) {
    std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t> bits = 0;
    for (size_t b = 0; b < sizeof(T); ++b) bits |= static_cast<decltype(bits)>(blob[i * sizeof(T) + b]) << (8 * b);
    std::memcpy(&out[i], &bits, sizeof(T));
  }
  return out;
}
}  // namespace

sqlite::Blob pack_f64_blob(const std::vector<double>& values) { return pack(values); }
sqlite::Blob pack_i32_blob(const std::vector<int32_t>& values) { return pack(values); }
std::vector<double> parse_f64_blob(const sqlite::Blob& blob) { return parse<double>(blob); }
std::vector<int32_t> parse_numbers_blob(const sqlite::Blob& blob) { return parse<int32_t>(blob); }

}  // namespace vemro::db

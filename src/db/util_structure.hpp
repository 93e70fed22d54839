// Helpers for the structure rows of the project database (ASE database layout): text
// properties, chemical formulas and the number blobs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/large_pages.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace vemro::db {

// The value of one text property of a structure row, or "" when absent, NULL or unreadable.
std::string get_text_kv(sqlite::Connection& conn, int64_t row_id, std::string_view key);
// The formula of a structure row from its species rows: carbon first, then hydrogen, then the
// other symbols in byte order, each followed by its count when above 1. "" without species.
std::string formula_from_species(sqlite::Connection& conn, int64_t row_id);

// The formula symbol of an atomic number: "" for 0, "H".."Og" for 1..118, else "X" and the number.
std::string formula_symbol(int64_t z);

// Reads properties and formulas of many rows with statements prepared once.
class StructureRowReader {
 public:
  explicit StructureRowReader(sqlite::Connection& conn);
  std::string text_kv(int64_t row_id, std::string_view key);
  std::string formula(int64_t row_id);

 private:
  sqlite::SqlResult<sqlite::Statement> kv_;
  sqlite::SqlResult<sqlite::Statement> species_;
};

// Row times (`ctime`, `mtime`) are stored as ASE stores them: years of 365.25 days since
// 2000-01-01 (946681200 Unix seconds). Rows written before that unit was used hold Unix seconds;
// a value above 1e6 cannot be a year count and is read as Unix seconds.
inline constexpr double kAseEpochUnixSeconds = 946681200.0;
inline constexpr double kAseYearSeconds = 31557600.0;
double row_time_from_unix(double unix_seconds);
double row_time_now();
double row_time_to_unix(double stored);

// A structure as its row keeps it, read from the structure argument of db_save_structure (the
// structure layout: the lattice matrix and each site's first element and "xyz") straight into
// the row's blobs, without a tree of values per site. Reading from a value and from its JSON
// text give the same row and the same first error, in the order the checks are listed:
// "missing lattice.matrix", "lattice.matrix row not array", "lattice value not f64",
// "lattice.matrix must be 3x3", "lattice.matrix too large: the volume of the cell is not a
// finite number", "missing sites array", then per site "site missing species", "species missing
// element", "unknown element: {}", "site missing xyz", "xyz value not f64" and "site xyz must
// have 3 values". A key given twice counts with its last value, as in a parsed value.
struct StructureRow {
  std::array<double, 9> cell{};  // nine zeros without a lattice
  int pbc = 0;                   // 7 with a lattice
  double volume = 0;
  sqlite::Blob numbers;    // pack_i32_blob of the atomic numbers
  sqlite::Blob positions;  // pack_f64_blob of the coordinates
  std::array<int32_t, 119> counts{};  // sites per atomic number
  int64_t natoms = 0;
};
Result<StructureRow, std::string> structure_row_from_value(const Json& structure);
// `text` is one well-formed JSON value (checked by whoever kept it as text).
Result<StructureRow, std::string> structure_row_from_text(std::string_view text);

// The structure object of a row as db_get_result_structure answers it, written straight from the
// row's columns as compact JSON text (keys in ascending byte order): a NULL blob reads as empty,
// trailing bytes that fill no whole value are ignored.
struct StoredStructure {
  std::string_view numbers, positions, cell;  // the blobs' bytes
  int32_t pbc = 0;
  std::optional<double> energy;
};
std::string structure_reply_text(const StoredStructure& row);
// The same text handed to `sink` in order, in pieces of up to 128 KiB: a row of a million sites is
// written with one piece's memory.
void write_structure_reply(const StoredStructure& row, const TextSink& sink);
// About how many bytes the text of a row of `sites` sites takes (a typical site is about 110).
size_t structure_reply_estimate(size_t sites);
// The most bytes structure_reply_text writes for a row of `sites` sites (every number at its
// longest), known before anything is written (SIZE_MAX past any count).
size_t structure_reply_bound(size_t sites);
// The most bytes of text one loaded structure may take, SQLite's own bound on one value: a row
// that could pass it (about 4.5 million atoms) is refused before its text is written.
inline constexpr size_t kMaxStructureReplyBytes = 1'000'000'000;

sqlite::Blob pack_f64_blob(const std::vector<double>& values);
sqlite::Blob pack_i32_blob(const std::vector<int32_t>& values);
// Whole 8-byte (4-byte) little-endian values from the start; trailing bytes are ignored.
std::vector<double> parse_f64_blob(const sqlite::Blob& blob);
std::vector<int32_t> parse_numbers_blob(const sqlite::Blob& blob);

}  // namespace vemro::db

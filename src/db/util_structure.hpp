// Helpers for the structure rows of the project database (ASE database layout): text
// properties, chemical formulas and the number blobs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

sqlite::Blob pack_f64_blob(const std::vector<double>& values);
sqlite::Blob pack_i32_blob(const std::vector<int32_t>& values);
// Whole 8-byte (4-byte) little-endian values from the start; trailing bytes are ignored.
std::vector<double> parse_f64_blob(const sqlite::Blob& blob);
std::vector<int32_t> parse_numbers_blob(const sqlite::Blob& blob);

}  // namespace vemro::db

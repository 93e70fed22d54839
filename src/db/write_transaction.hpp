// A write transaction that takes the database's write lock at once (BEGIN IMMEDIATE) and rolls
// back unless committed: the writes of one command inside it are stored together or not at all.
#pragma once

#include "db/sqlite.hpp"

namespace vemro::db {

class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite::Connection& conn) : conn_(conn) {}
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction() {
    if (open_) (void)conn_.execute("ROLLBACK");
  }
  sqlite::SqlResult<Unit> begin() {
    auto r = conn_.execute("BEGIN IMMEDIATE");
    open_ = r.ok();
    if (!r.ok()) return Err(std::move(r).error());
    return Unit{};
  }
  sqlite::SqlResult<Unit> commit() {
    auto r = conn_.execute("COMMIT");
    if (!r.ok()) return Err(std::move(r).error());
    open_ = false;
    return Unit{};
  }

 private:
  sqlite::Connection& conn_;
  bool open_ = false;
};

}  // namespace vemro::db

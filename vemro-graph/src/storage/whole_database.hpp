// Making a database file whole before it is moved, copied, replaced or removed.
//
// A database whose newest rows lie only in its write-ahead log, or that a program killed in a
// write left with a journal SQLite must play back, is whole only together with that log or
// journal. Written into the file first, as SQLite does when a program opens it, the file alone is
// the database, and each later step is one rename or removal of a whole file: a kill between two
// steps then never leaves a file without its committed rows, and a copy of its bytes is its
// committed state.
#pragma once

#include <string>

#include "core/result.hpp"

namespace vemro::db::sqlite {

// Opens the database at `path` for writing (never creating it) without changing its settings,
// reads it (which plays a hot journal back), writes a write-ahead log into the file and closes:
// as the last connection, SQLite then removes the log and its index. SQLite's message where the
// file cannot be written, or another program holds it ("database is locked"). The SQLite layer
// installs it as fileio::set_whole_maker.
Result<void, std::string> make_whole(const std::string& path);

}  // namespace vemro::db::sqlite

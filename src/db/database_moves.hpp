// Moving a database file by name, and the names that never get moved or removed.
//
// SQLite finds a database's write-ahead log ("-wal"), its index ("-shm") and its rollback journal
// ("-journal") by the name beside which they lie, not by the file. A database file renamed alone
// would leave the rows committed in its log at the old name, where nothing that opens the new name
// sees them, and where the next file given the old name would read them as its own; renamed
// together with them, a kill between the renames does the same. So those rows are written into
// the file first and the file moves alone, whole; and the move is refused while another program
// has the database open: that program keeps writing into the log it has open and, when it closes,
// looks for it by the old name.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vemro::db {

// Whether the last part of the path, trailing slashes aside, is "." or "..": such a path names
// a folder by another name (itself, or the one above), so removing or moving it would act on a
// folder the user did not name ("rm" refuses it too).
bool ends_in_dot_part(std::string_view path);

// The refusal of such a path, after the command's step word: "refusing to {verb} \".\" or \"..\": {path}".
std::string dot_part_text(std::string_view verb, std::string_view path);

// rename(2) of `from` to `to`, one rename of a whole file. Where `from` is an SQLite database
// whose newest rows lie in its log or journal, they are written into it first, and SQLite's locks
// of it are held by us until it has moved, so that no program opens it in between; the same for
// a database the rename replaces at `to`. Refused, nothing moved, while another program holds
// those locks on either file (it has the database open), or where the rows cannot be written
// into it (fileio::LogsAtName). A log at `to` that belongs to no file there goes with the file
// the rename replaces. The error is the system's text or the refusal.
Result<void, std::string> rename_whole(const std::string& from, const std::string& to);

}  // namespace vemro::db

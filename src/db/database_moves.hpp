// Moving a database file by name, and the names that never get moved or removed.
//
// SQLite finds a database's write-ahead log ("-wal"), its index ("-shm") and its rollback journal
// ("-journal") by the name beside which they lie, not by the file. A database file renamed alone
// leaves the rows committed in its log at the old name, where nothing that opens the new name
// sees them, and where the next file given the old name would read them as its own. So a move of
// a database file takes those files with it, and is refused while another program has the
// database open: that program keeps writing into the log it has open and, when it closes, looks
// for it by the old name.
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

// rename(2) of `from` to `to`. Where `from` is a regular file with a "-wal", "-shm" or
// "-journal" beside it, these take the same suffixes beside `to`, while SQLite's locks of the
// database are held by us so that no program opens it in between; the move is refused, nothing
// moved, while another program holds those locks (it has the database open). When one of them
// cannot be moved, what was moved goes back. SQLite's log, index and journal beside `to` belong
// to the file the rename replaces (or to one gone from there): they go with it, and the rename is
// refused, nothing moved, while a program holds them (fileio::LogsAtName). The error is the
// system's text or the refusal.
Result<void, std::string> rename_with_companions(const std::string& from, const std::string& to);

}  // namespace vemro::db

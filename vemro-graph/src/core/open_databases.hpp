// The database files this process has open through SQLite, and the descriptors of them that
// other code opens by path.
//
// On Linux a process's POSIX locks on a file belong to the process, not to a descriptor, and
// closing any descriptor of the file drops all of them: SQLite's too, which it holds through
// descriptors of its own on the database file and on its shared-memory index (-shm). Without
// them another program takes itself for the file's only user: when it closes it copies the log
// into the file and deletes the -wal and -shm files under our connections, or it starts the index
// afresh under them; either corrupts the file or loses committed rows. So a file that is one of
// this process's open databases (the database file, or its -wal, -shm or -journal beside SQLite's
// name for it) is never closed by anything but SQLite while the database is open:
//   - close_descriptor keeps (parks) a descriptor of such a file instead of closing it, until the
//     last connection of the process to that database has closed;
//   - open_at hands a reader a parked descriptor of the file when one is free, so repeated reads
//     do not pile descriptors up, and refuses to open such a file for writing (EBUSY): writing
//     into the file under SQLite's feet corrupts it. Before refusing, it asks whoever keeps idle
//     connections to the database (set_idle_database_release) to close them, so a database that
//     no command or run is using right now can be written as any closed file can.
// Descriptors opened with O_PATH or of folders are never parked (closing them drops no lock).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vemro::fileio {

// A file as the file system knows it (device and inode).
struct FileKey {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileKey&) const = default;
  auto operator<=>(const FileKey&) const = default;
};
FileKey key_of(const struct stat& st);

// ---------------------------------------------------------------- the registry

// Called by the SQLite layer as each connection to the database file `file` opens and closes;
// `name` is SQLite's name for it (absolute, links resolved), beside which its -wal, -shm and
// -journal files sit. Counted: the database is open until as many closes as opens.
void database_opened(const std::string& name, FileKey file);
void database_closed(const std::string& name, FileKey file);

// Whether any database is open in this process (a cheap first test).
bool databases_open();

// The open database that a file belongs to.
struct OpenDatabase {
  std::string name;  // SQLite's name of the database file
  bool main = true;  // the database file itself; false for its -wal, -shm or -journal
};
// For the file with this metadata; none when it belongs to no database this process has open.
std::optional<OpenDatabase> open_database_of(const struct stat& st);
// For the file at `path`: links followed unless `follow` is false; none when nothing is there.
std::optional<OpenDatabase> open_database_at(const std::string& path, bool follow = true);
// The names of the open databases inside the folder whose real path is `real_dir`, at any depth.
std::vector<std::string> open_databases_under(const std::string& real_dir);

// The database layer's way to close the connections it keeps idle to the database `name`;
// called without any lock of this registry held.
void set_idle_database_release(std::function<void(const std::string& name)> release);

// A file of an open database that a change would touch.
struct HeldFile {
  std::string path;  // the path asked about, or, for a folder, the file's path inside it
  OpenDatabase db;
};
// For a file or a folder that is about to be written, replaced, moved or removed: the file
// itself, or every file in the folder at any depth, under whatever name (SQLite's own, a hard
// link). The connections kept idle to the open databases among them are closed first; the first
// file of a database that is still open after that (a command or a workflow run uses it), if any.
// Nothing is changed on disk. `follow`: whether a link at the path is what the change acts on;
// when false, trailing "/" and "/." are ignored, as the removal of "link/" removes the link.
std::optional<HeldFile> open_database_after_release(const std::string& path, bool follow = true);
// The path without the trailing "/" and "/." after which the system follows a link at its end
// ("link/" names the folder the link leads to); "/" stays "/".
std::string without_trailing_slashes(std::string path);

// Why a file of an open database is left alone: "<path> is a database this application has
// open; ..." or "<path> belongs to the database <name>, which this application has open; ...".
std::string open_database_text(const std::string& path, const OpenDatabase& db);

// ---------------------------------------------------------------- descriptors

// openat(2), with the rules above for files of open databases: a write (O_WRONLY, O_RDWR or
// O_TRUNC) fails with EBUSY, a read may get a parked descriptor (at offset 0, with the status
// flags asked for).
int open_at(int dirfd, const char* path, int flags, mode_t mode = 0);
// close(2), unless the descriptor is of a file of an open database: then it is kept until the
// database's connections have closed, and 0 is returned.
int close_descriptor(int fd);

// Descriptors kept for open databases (for tests).
size_t parked_descriptors();

}  // namespace vemro::fileio

// Keeps the write-ahead log of a connection's database small, and empty while nobody writes.
//
// SQLite's own checkpoint runs inside the commit that grows the write-ahead log past its limit,
// and waits there for two flushes to disk, so that one commit in some sixty took tens of
// milliseconds on a busy disk. A connection given to checkpoint_in_background only asks: a
// process-wide thread, with a connection of its own per pass, copies the log into the file
// while the writers go on.
//
// The log sits beside the file's name, not beside the file: whoever opens a file moved over
// that name (another program too) reads the log as the new file's and writes it into it. So the
// log is kept empty whenever it can be: a fraction of a second after the last commit of this
// process the thread checkpoints the file and truncates the log to zero bytes. Under a steady
// stream of commits the log is kept to a few MB instead.
//
// A pass copies the log of the file that asked for it only: once another file has been moved
// over the name (or the file removed, or its bytes replaced in place), the pass copies nothing,
// since the log beside the name is not the new file's.
#pragma once

#include <chrono>

#include "storage/sqlite.hpp"

namespace vemro {

// Replaces `conn`'s automatic checkpoint for as long as the connection is open:
//   - once a commit leaves 256 pages or more in the log, the background thread copies them into
//     the file (a passive checkpoint, which blocks no reader or writer);
//   - once a commit leaves 2,048 pages (8 MiB of 4-KiB pages) or more, the log is to start again
//     from its beginning, which the next writer does once every frame of it is in the file. The
//     thread goes on copying; once at most 128 pages are left and no copy of the thread runs, the
//     committing connection copies those itself (a copy waits for the disk twice, so the part the
//     writer copies is kept small, and the bound is where it is so that a stream of saves meets
//     it seldom), and the log file is cut back to 8 MiB when it starts again (journal_size_limit).
//     From 4,096 pages on a commit waits for the thread's copy under way and copies the rest, so
//     the log stays within about 16 MiB;
//   - once no commit of this process has come for idle_checkpoint_delay(), the thread
//     checkpoints the file and truncates the log to zero bytes. It waits for no reader or writer:
//     when another connection is in the way (a reader of an older state, also in another
//     program) it tries again later, backing off to every 16 quiet times, until it is done or the
//     file is gone.
void checkpoint_in_background(db::sqlite::Connection& conn);

// For connections to the file `name` about to close: the emptying of its log planned for its
// quiet time is dropped, and a pass over it under way ends first. Closed one at a time, the
// last of them then is the last connection open, which copies the log into the file and
// removes it (a pass's own connection, open at that moment, would keep it from doing so, and
// might be the process's last, cut short by the exit).
void forget_background_checkpoint(const std::string& name);
// For connections that closed and left a log that is not empty (another connection still has
// the file open): it is emptied once the file is quiet, as after a commit.
void empty_log_when_quiet(const db::sqlite::OpenedFile& file);
// For a quiet file whose log is not empty though no commit of ours asked for that (another
// program wrote into it): it is emptied as soon as the thread is free.
void empty_log_soon(const db::sqlite::OpenedFile& file);
// At exit: no pass starts any more, and the one under way has ended when this returns.
void stop_background_checkpoints();

// The quiet time after which the log is emptied (200 ms). Process-wide; tests change it.
std::chrono::milliseconds idle_checkpoint_delay();
void set_idle_checkpoint_delay(std::chrono::milliseconds delay);

}  // namespace vemro

// Moves a connection's WAL checkpoints onto a thread of their own.
//
// SQLite's own checkpoint runs inside the commit that grows the write-ahead log past its limit,
// and waits there for two flushes to disk, so that one commit in some sixty took tens of
// milliseconds on a busy disk. A connection given to checkpoint_in_background only asks: a
// process-wide thread, with a connection of its own per pass, makes passive checkpoints (which
// never block the writers or readers) while the writers go on. A pass copies the log of the
// file that asked for it only: once another file has been moved over the name (or the file
// removed), the pass copies nothing, since the log beside the name is not the new file's.
#pragma once

#include "storage/sqlite.hpp"

namespace vemro {

// Replaces `conn`'s automatic checkpoint for as long as the connection is open: once a commit
// leaves 1,000 pages or more in the log, the file is checkpointed on the background thread.
// The log starts again from its beginning only when a writer finds all of it copied, which a
// steady stream of commits rarely lets happen, so past 16,000 pages the committing connection
// copies what the thread has not yet copied itself, as SQLite would, and the next writer starts
// the log again: the log stays bounded (about 64 MB).
void checkpoint_in_background(db::sqlite::Connection& conn);

}  // namespace vemro

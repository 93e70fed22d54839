#include "core/open_databases.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db_test_support.hpp"

#include <string>

#include "core/file_io.hpp"

namespace vemro::fileio {
namespace {

class OpenDatabases : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir + "/project.db";
    put(db, "database bytes");
    put(db + "-shm", "index bytes");
    put(db + "-wal", "log bytes");
  }
  void TearDown() override {
    set_idle_database_release(nullptr);
    for (int fd : locks) ::close(fd);
  }
  static void put(const std::string& path, const std::string& content) { dbtest::write_file(path, content); }
  static std::string get(const std::string& path) { return dbtest::read_file(path); }
  static FileKey key(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return key_of(st);
  }
  // A shared lock on the file's first byte through a descriptor of its own, as SQLite holds one
  // on a database in WAL mode and on its index.
  void lock(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock l {};
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    l.l_len = 1;
    ASSERT_EQ(::fcntl(fd, F_SETLK, &l), 0);
    locks.push_back(fd);
  }
  // Whether another process still meets this process's lock on the file: a forked child, whose
  // exclusive lock is refused while it stands (what another program's close asks before it takes
  // itself for the last user).
  static bool locked_for_others(const std::string& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      l.l_len = 1;
      ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &l) != 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  dbtest::TempDir tmp;  // removed after TearDown has closed the locks
  const std::string dir = tmp.path();
  std::string db;
  std::vector<int> locks;
};

// Any descriptor of a file closed by this process drops the process's locks on it; one of a file
// that belongs to an open database (the file or its index) is kept instead, and reads of it use
// a kept one again rather than piling up new ones. The kept ones go when the database closes.
TEST_F(OpenDatabases, ReadsAndClosesKeepTheProcesssLocks) {
  const std::string control = dir + "/control.db";
  put(control, "x");
  ASSERT_NO_FATAL_FAILURE(lock(control));
  { Fd fd(::open(control.c_str(), O_RDONLY | O_CLOEXEC)); }
  EXPECT_FALSE(locked_for_others(control)) << "the kernel kept the lock: the check below proves nothing";

  ASSERT_NO_FATAL_FAILURE(lock(db));
  ASSERT_NO_FATAL_FAILURE(lock(db + "-shm"));
  database_opened(db, key(db));
  for (int i = 0; i < 50; ++i) {
    for (const std::string& path : {db, db + "-shm"}) {
      Fd fd(open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_GE(fd.fd, 0);
      char buf[64];
      ASSERT_GT(::read(fd.fd, buf, sizeof buf), 0) << "a kept descriptor is handed out at its start";
    }
  }
  {
    Fd fd(::open(db.c_str(), O_RDONLY | O_CLOEXEC));  // opened elsewhere, closed through Fd
    EXPECT_EQ(fd.close_checked(), 0);
  }
  EXPECT_TRUE(locked_for_others(db));
  EXPECT_TRUE(locked_for_others(db + "-shm"));
  EXPECT_LE(parked_descriptors(), 3u);
  EXPECT_GE(parked_descriptors(), 2u);
  database_closed(db, key(db));
  EXPECT_EQ(parked_descriptors(), 0u);
}

// Writing, truncating, replacing, moving onto or removing a file of an open database is refused
// while a connection is in use; the connections kept idle are asked to close first, and once they
// have, the file is written as any other.
TEST_F(OpenDatabases, WritesAreRefusedUntilTheIdleConnectionsLetGo) {
  database_opened(db, key(db));
  int asked = 0;
  bool in_use = true;
  set_idle_database_release([&](const std::string& name) {
    EXPECT_EQ(name, db);
    ++asked;
    if (!in_use) database_closed(db, key(db));
  });
  for (int flags : {O_WRONLY, O_RDWR, O_WRONLY | O_TRUNC, O_RDONLY | O_TRUNC}) {
    for (const std::string& path : {db, db + "-wal", db + "-shm"}) {
      errno = 0;
      EXPECT_EQ(open_at(AT_FDCWD, path.c_str(), flags | O_CLOEXEC), -1) << path << " " << flags;
      EXPECT_EQ(errno, EBUSY);
    }
  }
  auto main = replace_file(db, "new");
  ASSERT_FALSE(main.ok());
  EXPECT_EQ(main.error().message,
            db + " is a database this application has open; it is left as it is until the application has closed it "
                 "(open another project database, or let the workflow run that uses it end)");
  auto wal = replace_file(db + "-wal", "new");
  ASSERT_FALSE(wal.ok());
  EXPECT_EQ(wal.error().message, db + "-wal belongs to the database " + db +
                                     ", which this application has open; it is left as it is until the "
                                     "application has closed that database");
  EXPECT_EQ(get(db), "database bytes");
  EXPECT_EQ(get(db + "-wal"), "log bytes");
  EXPECT_EQ(get(db + "-shm"), "index bytes");
  EXPECT_EQ(open_databases_under(dir), std::vector<std::string>{db});
  EXPECT_EQ(open_databases_under(dir + "/"), std::vector<std::string>{db});
  EXPECT_TRUE(open_databases_under(dir + "-other").empty());
  EXPECT_GT(asked, 0);

  in_use = false;
  ASSERT_TRUE(replace_file(db, "new").ok());
  EXPECT_EQ(get(db), "new");
  EXPECT_FALSE(databases_open());
}

}  // namespace
}  // namespace vemro::fileio

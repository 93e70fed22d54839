#include "storage/wal_checkpointer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "db_test_support.hpp"

namespace vemro {
namespace {

// A writer's commits past the checkpoint size reach the database file through the background
// thread's own connection while the writer keeps its connection open, long before the size at
// which a commit would copy them itself.
TEST(WalCheckpointer, CopiesTheWritersLogIntoTheFile) {
  dbtest::TempDir tmp;
  const std::string path = tmp.file("run.db");
  auto writer = db::sqlite::Connection::open(path).value();
  ASSERT_TRUE(writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE big (b BLOB);").ok());
  auto file_size = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  };
  checkpoint_in_background(writer);
  // About 1,300 pages of 4 KiB in 40 commits.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(writer.execute("INSERT INTO big VALUES (zeroblob(131072))").ok());
  const off_t wanted = 40 * 131072;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       file_size() < wanted && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(file_size(), wanted);
}

}  // namespace
}  // namespace vemro

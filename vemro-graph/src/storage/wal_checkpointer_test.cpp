#include "storage/wal_checkpointer.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "db_test_support.hpp"

namespace vemro {
namespace {

// A writer's commits past the checkpoint size reach the database file through the
// checkpointer's own connection while the writer keeps its connection open.
TEST(WalCheckpointer, CopiesTheWritersLogIntoTheFile) {
  dbtest::TempDir tmp;
  const std::string path = tmp.file("run.db");
  auto writer = db::sqlite::Connection::open(path).value();
  ASSERT_TRUE(writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE big (b BLOB);").ok());
  auto file_size = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  };
  WalCheckpointer checkpointer(writer, path, 100);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(writer.execute("INSERT INTO big VALUES (zeroblob(131072))").ok());
  const off_t wanted = 8 * 131072;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       file_size() < wanted && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Each commit asks again, so a pass that started before the last insert is followed by one
    // that copies it.
    ASSERT_TRUE(writer.execute("INSERT INTO big VALUES (zeroblob(16))").ok());
  }
  EXPECT_GE(file_size(), wanted);
}

}  // namespace
}  // namespace vemro

// A large project tree deleted while another process saves into the same file: the delete finds
// each member's children and checks the references to them through an index, so it holds the
// write lock for a moment only and the other process's saves never wait out their busy time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "cli_runner.hpp"
#include "core/json.hpp"
#include "db/mod.hpp"
#include "db/projects.hpp"
#include "db/sqlite.hpp"
#include "db_test_support.hpp"

namespace vemro {
namespace {

int64_t count(db::sqlite::Connection& c, const std::string& sql) {
  return c.query_row<int64_t>(sql, [](db::sqlite::Statement& s) { return s.get<int64_t>(0); }).value();
}

TEST(DbProjectTree, ATreeOfTenThousandIsDeletedWhileAnotherProcessSaves) {
  dbtest::TempDir t;
  dbtest::ScopedEnv env;
  env.set("HOME", t.path());
  const std::string path = t.file("project.db");
  db::DbState state;
  state.current_path.lock().value().get() = path;
  // 10,000 projects, each below a random earlier one, and a project beside the tree; a workflow
  // in the tree and one in the other project.
  {
    auto c = db::get_conn(state).value();
    std::mt19937 random(48);
    auto st = c.prepare("INSERT INTO projects (id, name, parent_id, created_at, updated_at) VALUES (?1, 'p', ?2, 't', 't')")
                  .value();
    ASSERT_TRUE(c.exec("BEGIN").ok());
    for (int i = 0; i < 10000; ++i) {
      ASSERT_TRUE(st.bind(1, "p" + std::to_string(i)).ok());
      if (i == 0) {
        ASSERT_TRUE(st.bind(2, nullptr).ok());
      } else {
        ASSERT_TRUE(st.bind(2, "p" + std::to_string(random() % i)).ok());
      }
      ASSERT_TRUE(st.run().ok());
      st.reset();
    }
    ASSERT_TRUE(c.exec("INSERT INTO projects (id, name, created_at, updated_at) VALUES ('beside', 'b', 't', 't');"
                       "INSERT INTO workflows (id, name, graph_json, created_at, updated_at, project_id) VALUES "
                       "('in-tree', 'w', '{}', 't', 't', 'p9999'), ('outside', 'w', '{}', 't', 't', 'beside');"
                       "COMMIT")
                    .ok());
  }

  test::CliSession saver({{"HOME", t.path()}, {"VEMRO_DB_PATH", path}});
  const Json structure = {{"lattice", {{"matrix", {{4.0, 0, 0}, {0, 4.0, 0}, {0, 0, 4.0}}}}},
                          {"sites", Json::array({{{"species", Json::array({{{"element", "Si"}, {"occu", 1}}})},
                                                  {"xyz", {0, 0, 0}}}})}};
  std::atomic<bool> stop{false};
  std::atomic<int> saved{0};
  std::atomic<bool> failed{false};
  std::string failure;  // read once the saving thread has ended
  std::thread saving([&] {
    for (int i = 0; !stop.load(); ++i) {
      std::string reply = saver.call(to_json_text(
          test::request(i, "db_save_structure", {{"structure", structure}, {"name", "s" + std::to_string(i)}, {"projectId", "P"}})));
      if (reply.find("\"ok\":true") == std::string::npos) {
        failure = reply;
        failed.store(true);
        return;
      }
      saved.fetch_add(1);
    }
  });
  auto wait_saved = [&](int n) { dbtest::wait_for([&] { return saved.load() >= n || failed.load(); }); };
  wait_saved(5);
  const int before = saved.load();
  auto deleted = db::db_delete_project(state, "p0");
  wait_saved(before + 5);
  stop.store(true);
  saving.join();
  EXPECT_EQ(saver.finish(), 0);

  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(failure, "");
  EXPECT_GE(saved.load(), before + 5);
  auto c = db::sqlite::Connection::open(path, db::sqlite::OpenMode::ReadOnly).value();
  ASSERT_TRUE(c.exec("PRAGMA busy_timeout=5000").ok());  // our own connections may be closing
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM workflows WHERE project_id IS NULL AND id = 'in-tree'"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM workflows WHERE project_id = 'beside'"), 1);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM systems"), saved.load());
}

}  // namespace
}  // namespace vemro

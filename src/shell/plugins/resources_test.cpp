#include "shell/plugins/resources.hpp"

#include <gtest/gtest.h>

namespace vemro::shell::plugins {
namespace {

class Counted : public Resource {
 public:
  explicit Counted(int& closed) : closed_(closed) {}
  void close() override { ++closed_; }

 private:
  int& closed_;
};

// A page's handles end with it: those of the page that went and of the window's earlier pages
// are closed, a handle made for a page that has gone is closed at once, and the window's next
// page and other windows keep theirs.
TEST(Resources, HandlesEndWithTheirPage) {
  ResourceTable table;
  int closed = 0;
  auto make = [&] { return std::make_shared<Counted>(closed); };
  uint32_t old_page = table.add("main", 3, make());
  uint32_t page = table.add("main", 4, make());
  uint32_t other = table.add("terminal-2", 4, make());
  table.end_page("main", 4);
  EXPECT_EQ(closed, 2);
  EXPECT_FALSE(table.get<Counted>("main", old_page).ok());
  EXPECT_FALSE(table.get<Counted>("main", page).ok());
  EXPECT_TRUE(table.get<Counted>("terminal-2", other).ok());

  // A call of the page that went ends after it went.
  uint32_t late = table.add("main", 4, make());
  EXPECT_EQ(closed, 3);
  EXPECT_FALSE(table.get<Counted>("main", late).ok());
  // The window's next page.
  uint32_t next = table.add("main", 5, make());
  EXPECT_TRUE(table.get<Counted>("main", next).ok());
  EXPECT_EQ(table.size(), 2u);

  table.close_all("main");
  EXPECT_EQ(closed, 4);
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace vemro::shell::plugins

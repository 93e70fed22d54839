#include "db/util_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vemro::db {
namespace {

TEST(ExpandTilde, StaysInsideHome) {
  struct Case {
    const char* home;
    const char* in;
    const char* out;
  } cases[] = {
      {"/home/user", "~", "/home/user/"},
      {"/home/user", "~/data/run.db", "/home/user/data/run.db"},
      {"/home/user", "~/", "/home/user/"},
      {"/home/user/", "~//etc", "/home/user/etc"},
      {"/home/user", "~user/x", "~user/x"},
      {"/home/user", "~backup", "~backup"},
      {"/home/user", "/tmp/x", "/tmp/x"},
      {"/home/user", "relative/x", "relative/x"},
      {"/home/user", "", ""},
      {"/", "~/x", "/x"},
  };
  for (const auto& c : cases) {
    setenv("HOME", c.home, 1);
    EXPECT_EQ(expand_tilde(c.in), c.out) << c.home << " " << c.in;
  }
}

}  // namespace
}  // namespace vemro::db

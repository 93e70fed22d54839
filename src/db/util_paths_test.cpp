/*
 * Tests expand_tilde against a table of HOME values and inputs, and checks that home_folder falls
 * back to the account entry when HOME is empty. The fixture saves HOME before each test and
 * restores or unsets it afterwards, so the setenv calls do not leak into other tests.
 */
#include "db/util_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace vemro::db {
namespace {

class ExpandTilde : public ::testing::Test {
 protected:
  void SetUp() override {
    // When HOME is unset, saved stays empty, so TearDown unsets HOME again.
    if (const char* h = std::getenv("HOME")) saved = h;
  }
  void TearDown() override {
    if (saved)
      setenv("HOME", saved->c_str(), 1);
    else
      unsetenv("HOME");
  }
  std::optional<std::string> saved;
};

TEST_F(ExpandTilde, StaysInsideHome) {
  struct Case {
    const char* home;
    const char* in;
    const char* out;
  } cases[] = {
      {"/home/user", "~", "/home/user/"},
      {"/home/user", "~/data/run.db", "/home/user/data/run.db"},
      {"/home/user", "~/", "/home/user/"},
      {"/home/user", "~//etc", "/home/user/etc"},
      {"/home/user/", "~//etc", "/home/user/etc"},
      {"/home/user", "~///etc/x", "/home/user/etc/x"},
      {"/home/user/", "~/x", "/home/user/x"},
      {"/home/user//", "~", "/home/user/"},
      {"/home/user", "~user/x", "~user/x"},
      {"/home/user", "~backup", "~backup"},
      {"/home/user", "/tmp/x", "/tmp/x"},
      {"/home/user", "relative/x", "relative/x"},
      {"/home/user", "a/~/b", "a/~/b"},
      {"/home/user", "", ""},
      {"/", "~/x", "/x"},
  };
  for (const auto& c : cases) {
    // HOME is set before each call because home_folder reads the environment on every call.
    setenv("HOME", c.home, 1);
    EXPECT_EQ(expand_tilde(c.in), c.out) << c.home << " " << c.in;
  }
}

TEST_F(ExpandTilde, WithoutHomeTheAccountEntryServes) {
  // An empty HOME counts as absent, so home_folder falls back to the account entry.
  setenv("HOME", "", 1);
  auto account = home_folder();
  ASSERT_TRUE(account.has_value());
  EXPECT_FALSE(account->empty());
  // rfind(..., 0) == 0 means the expanded path begins with the account's home folder.
  EXPECT_EQ(expand_tilde("~/x").rfind(*account, 0), 0u);
}

}  // namespace
}  // namespace vemro::db

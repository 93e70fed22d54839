// The main of the in-process window tests: every test process (ctest runs one test per process)
// gets its own Xvfb and its own home and runtime folders before GTK starts, so tests can run in
// parallel. Listing the tests (at build time) starts nothing.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "window_support.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  static vemro::testing::PrivateEnvironment env;
  static vemro::testing::PrivateXvfb xvfb;
  xvfb.start();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open the private display %s\n", xvfb.display().c_str());
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  // WebKit's helper processes and GTK need no orderly teardown here.
  _exit(rc);
}

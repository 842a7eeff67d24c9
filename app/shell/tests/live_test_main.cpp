// The station's end-to-end tests: the process moves into a network namespace of its own before
// anything opens a socket, and ends without static teardown (the plugins' workers and libobs may
// still be winding down).
#include <QApplication>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "app/ui/theme.h"
#include "engine_sims.h"

int main(int argc, char** argv) {
  if (!engine_sims::enterPrivateNetwork()) {
    std::fprintf(stderr, "cannot make a network namespace of this test's own\n");
    return 1;
  }
  QApplication app(argc, argv);
  ui::installTheme(&app);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(result);
}

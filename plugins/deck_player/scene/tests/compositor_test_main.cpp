// libobs keeps threads running until the process ends: leave without static destructors.
#include <gtest/gtest.h>

#include "compositor_harness.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  compositor_harness::InstallLogCapture();
  compositor_harness::ExitNow(RUN_ALL_TESTS());
}

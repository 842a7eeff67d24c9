// The live tests need a QApplication (the toolkit engine owns the wall texture) on the X display,
// and libobs keeps threads running until the process ends: leave without static destructors.
#include <gtest/gtest.h>

#include <QApplication>

#include "compositor_harness.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  compositor_harness::InstallLogCapture();
  compositor_harness::ExitNow(RUN_ALL_TESTS());
}

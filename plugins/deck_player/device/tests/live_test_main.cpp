// The live tests need a QApplication (the toolkit engine owns the wall texture) on the X display,
// and libobs keeps threads running until the process ends: leave without static destructors.
// The private network comes first: a thread keeps the namespace it was started in, so one entered
// by a later case would leave the plugin's earlier workers unable to reach that case's servers.
#include <gtest/gtest.h>

#include <QApplication>

#include "compositor_harness.h"
#include "engine_sims.h"

int main(int argc, char** argv) {
  engine_sims::enterPrivateNetwork();  // the cases that need it check it again
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  compositor_harness::InstallLogCapture();
  compositor_harness::ExitNow(RUN_ALL_TESTS());
}

// Device SDK tests run on a QApplication (the SDK lives on the UI thread's event loop).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>

#include <cstdio>

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(nullptr);
  // The plugins' pool workers may still wind down; end here rather than race them through the
  // libraries' static teardown.
  _exit(result);
}

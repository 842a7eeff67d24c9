/*
 * Runs the linked GoogleTest cases under one QApplication with the theme installed.
 */
#include <QApplication>
#include <gtest/gtest.h>

#include "app/ui/theme.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ui::installTheme(&app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

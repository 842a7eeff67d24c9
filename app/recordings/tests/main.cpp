#include <QApplication>

#include <gtest/gtest.h>

#include "app/ui/theme.h"

// Widgets (the recording marks) need the whole application object.
int main(int argc, char **argv) {
  QApplication app(argc, argv);
  ui::installTheme(&app);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

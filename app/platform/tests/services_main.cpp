// Tests of the station's settings and chime. Started with "--play-child", the program instead
// plays the chime once in a process of its own and prints what happened; with
// "--save-at-exit-child", it ends with a store's save still on the file thread.
#include "app/platform/chime.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

int playChild() {
  int fallbacks = 0;
  const bool played = Chime::instance().play();
  soundAlert([&fallbacks] { ++fallbacks; });
  std::printf("played=%d fallbacks=%d\n", played ? 1 : 0, fallbacks);
  return 0;
}

}  // namespace

int saveAtExitChild();

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--play-child") == 0) return playChild();
  if (argc > 1 && std::strcmp(argv[1], "--save-at-exit-child") == 0) return saveAtExitChild();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

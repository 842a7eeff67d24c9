// Tests of the station's settings and chime. Started with "--play-child", the program instead
// plays the chime once in a process of its own and prints what happened.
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

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--play-child") == 0)
    return playChild();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

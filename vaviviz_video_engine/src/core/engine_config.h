#pragma once
#include "core/layout.h"

#include <chrono>

struct EngineConfig {
  int capacity = 64;                                  // slots: 64 on the main station, 16 on an extra screen
  std::chrono::milliseconds connectTimeout{150'000};  // connect plus login
  std::chrono::milliseconds startTimeout{20'000};     // start of live play
  std::chrono::milliseconds commandTimeout{8'000};    // one device or media call; a move waits twice
  std::chrono::milliseconds releaseLimit{10'000};     // release of all
  int poolSize = 4;
  Layout firstLayout = Layout::g1x1;
};

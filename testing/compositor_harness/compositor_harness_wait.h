/*
 * Polls the rendered output until a check accepts a picture or time runs out; the last picture
 * comes back either way, accepted or not.
 */
#pragma once
#include <chrono>
#include <thread>

namespace compositor_harness {

template <typename Check>
Image WaitForOutput(Check check, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Image image;
  for (;;) {
    image = RenderOutput();
    if (check(image) || std::chrono::steady_clock::now() > deadline) return image;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // one compositor frame
  }
}

}  // namespace compositor_harness

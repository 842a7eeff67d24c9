#pragma once
// What a page-share encoder hands out, on its own thread: encoded access units (Annex B) or tight
// I420 frames.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace deck_player {

using PageShareFrameCallback = std::function<void(const std::string& sessionId, std::vector<uint8_t> accessUnit,
                                                  int64_t timestampUs, bool keyFrame, int width, int height)>;
using PageShareI420FrameCallback = std::function<void(const std::string& sessionId, std::vector<uint8_t> i420,
                                                      int64_t timestampUs, int width, int height)>;

}  // namespace deck_player

#pragma once
// The media plugin's log lines go through the compositing library's log (levels LOG_ERROR 100,
// LOG_WARNING 200, LOG_INFO 300).
#include <util/base.h>

#include <string>

namespace deck_player {

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace deck_player

#pragma once
// Conversions between UTF-8 text and the file system's path form. Paths here are UTF-8 with "/".
#include <filesystem>
#include <string>

namespace deck_player {

inline std::filesystem::path Utf8ToPath(const std::string& text) { return std::filesystem::path(text); }
inline std::string PathToUtf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace deck_player

#pragma once
// The length of a recording file (".zr", any case), measured from its video frame times and kept
// beside the file as the attribute "duration".
#include <optional>
#include <string>

namespace deck_player {

// Whole seconds, rounded up and at least 1; none for another extension, a missing or unreadable
// file, or a file without video frames.
std::optional<int> UpdateRecordFileDuration(const std::string& path);

}  // namespace deck_player

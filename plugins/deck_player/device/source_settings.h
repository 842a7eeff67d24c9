#pragma once
// Reading a wall source's settings from the device's threads.
struct obs_source;

namespace deck_player {

// A bool of the source's settings, read under the source's settings lock.
bool SettingBool(obs_source* source, const char* key);

}  // namespace deck_player

#pragma once
// The per-user roots that every folder of the station and of its plugins hangs from, so that the
// application and the native side always meet in the same place: APPDATA and LOCALAPPDATA when
// set (not empty), else the XDG locations ($XDG_CONFIG_HOME and $XDG_DATA_HOME when absolute,
// else ~/.config and ~/.local/share). UTF-8, "/" separated, without a trailing separator; empty
// only when no home folder can be found either.
#include <string>

namespace store_folders {

std::string appData();       // APPDATA, else $XDG_CONFIG_HOME, else ~/.config
std::string localAppData();  // LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share

}  // namespace store_folders

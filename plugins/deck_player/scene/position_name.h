#pragma once
// The name a position source goes by: idle ("default_ppcs.…") or bound ("liveplay-<client>-<channel>",
// …). Positions change it at every binding and reset, many times a minute while cameras come and
// go; libobs keeps every former name of a source for as long as the source lives (a caller may
// still hold one), so a position that was renamed would grow all session. The changing name is kept
// in the source's settings instead; libobs's own stays the one the position was made with.
#include <obs.h>

#include <string>

#include "module/ppcs_user_call.h"

namespace deck_player {

inline constexpr char kPositionNameKey[] = "position_name";

// From settings the caller holds under the source's settings lock.
inline std::string PositionNameIn(obs_data_t* settings, obs_source_t* source) {
  if (settings && obs_data_has_user_value(settings, kPositionNameKey))
    return obs_data_get_string(settings, kPositionNameKey);
  const char* made = obs_source_get_name(source);
  return made ? made : "";
}

// Takes the source's settings lock: not for callers that hold it.
inline std::string PositionName(obs_source_t* source) {
  if (!source) return {};
  PpcsSettingsLock lock(source);
  obs_data_t* settings = obs_source_get_settings(source);
  std::string name = PositionNameIn(settings, source);
  obs_data_release(settings);
  return name;
}

inline void SetPositionName(obs_source_t* source, const std::string& name) {
  if (!source) return;
  PpcsSettingsLock lock(source);
  obs_data_t* settings = obs_source_get_settings(source);
  obs_data_set_string(settings, kPositionNameKey, name.c_str());
  obs_data_release(settings);
}

}  // namespace deck_player

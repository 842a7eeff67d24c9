/*
 * Reads one boolean setting of a source under PpcsSettingsLock, giving the settings reference back
 * before the lock goes.
 */
#include "source_settings.h"

#include <obs.h>

#include "scene/module/ppcs_user_call.h"

namespace deck_player {

bool SettingBool(obs_source* source, const char* key) {
  PpcsSettingsLock lock(source);
  obs_data_t* settings = obs_source_get_settings(source);
  const bool value = obs_data_get_bool(settings, key);
  obs_data_release(settings);
  return value;
}

}  // namespace deck_player

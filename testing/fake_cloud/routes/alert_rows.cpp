/*
 * Reads the seed's alerts leniently, turning missing or oddly typed fields into text, a default
 * label or no time.
 */
#include "alert_rows.h"

#include "iso_time.h"

#include "../world.h"

namespace fake_cloud {

// Indexing creates the key when it is absent, and the returned reference lets _addAlert change the
// world's own list.
nlohmann::json &alertRows(World &world) {
  nlohmann::json &alerts = world.data["alerts"];
  if (!alerts.is_array()) alerts = nlohmann::json::array();
  return alerts;
}

std::string jsonText(const nlohmann::json &value) {
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? std::string() : value.dump();
}

std::string alertLabel(const nlohmann::json &alert) {
  for (const char *key : {"label", "type"}) {
    if (alert.contains(key) && !alert[key].is_null()) return jsonText(alert[key]);
  }
  return "motion";
}

std::optional<std::chrono::system_clock::time_point> alertTime(const nlohmann::json &alert) {
  return parseIsoTime(jsonText(alert.value("created_at", nlohmann::json())));
}

}  // namespace fake_cloud

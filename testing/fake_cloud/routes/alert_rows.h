#pragma once
// The seed's alerts as the alert and assistant routes read them.

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace fake_cloud {

class World;

// The seed's "alerts", made an empty list when it is missing or not a list.
nlohmann::json &alertRows(World &world);
// A JSON value as text: a text as it is, null as empty, anything else in JSON.
std::string jsonText(const nlohmann::json &value);
// "label", else "type", as text; "motion" without either.
std::string alertLabel(const nlohmann::json &alert);
// "created_at" as a time, or nothing when it is missing or unreadable.
std::optional<std::chrono::system_clock::time_point> alertTime(const nlohmann::json &alert);

}  // namespace fake_cloud

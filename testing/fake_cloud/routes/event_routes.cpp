// Recorded clips ("events"), their dates, their removal and day reels.
#include "iso_time.h"
#include "routes.h"

#include "../router.h"
#include "../world.h"

#include <set>

namespace fake_cloud {

namespace {

nlohmann::json &_events(World &world) {
  // A missing or non-array "events" is replaced in the world by an empty list, so callers can loop
  // and erase without a check of their own.
  nlohmann::json &events = world.data["events"];
  if (!events.is_array()) events = nlohmann::json::array();
  return events;
}

// Gives text without its quotes and other values in JSON, so a seed id of 7 matches the path text
// "7". A missing or null value, or a row that is no object, reads as empty.
std::string _text(const nlohmann::json &row, const char *key) {
  if (!row.is_object() || !row.contains(key) || row[key].is_null()) return {};
  return row[key].is_string() ? row[key].get<std::string>() : row[key].dump();
}

// The UTC dates whose listings carry the row: its "dates" when the seed gives them, else the
// date of its "occurred_at".
std::set<std::string> _datesOf(const nlohmann::json &row) {
  std::set<std::string> dates;
  // A "dates" list wins even when it is empty: such a row belongs to no date, whatever its
  // "occurred_at" says.
  if (row.is_object() && row.contains("dates") && row["dates"].is_array()) {
    for (const auto &date : row["dates"])
      if (date.is_string()) dates.insert(date.get<std::string>());
    return dates;
  }
  // The date is taken after the shift to UTC: "2024-05-01T23:30:00-02:00" is 01:30 the next day,
  // so it counts for 2024-05-02. A time that does not parse gives no date.
  if (const auto time = parseIsoTime(_text(row, "occurred_at"))) dates.insert(utcDate(*time));
  return dates;
}

// Works on its own copy, so the seed keeps "dates" for later date filters.
nlohmann::json _withoutHelpers(nlohmann::json row) {
  if (row.is_object()) row.erase("dates");
  return row;
}

Reply _list(Context &context) {
  const auto vuid = context.request.queryValue("vuid");
  const std::string date = context.request.queryValue("date").value_or(std::string());
  const std::string limitText = context.request.queryValue("limit").value_or("2000");
  size_t limit = 0;
  try {
    limit = std::stoul(limitText);
  } catch (...) {
    return Reply::error(400, "limit must be a whole number.");
  }
  nlohmann::json events = nlohmann::json::array();
  for (const auto &row : _events(context.world)) {
    // Counts rows already taken, not rows looked at, so filtered-out rows do not use up the limit,
    // and 0 gives an empty list.
    if (events.size() >= limit) break;
    // Both filters apply to objects only; a row of another type is listed whatever the query asks.
    if (row.is_object() && vuid && _text(row, "vuid") != *vuid) continue;
    if (row.is_object() && !date.empty() && !_datesOf(row).count(date)) continue;
    events.push_back(_withoutHelpers(row));
  }
  return Reply::ok({{"events", events}});
}

Reply _dates(Context &context) {
  const auto vuid = context.request.queryValue("vuid");
  std::set<std::string> dates;
  for (const auto &row : _events(context.world)) {
    if (!row.is_object() || (vuid && _text(row, "vuid") != *vuid)) continue;
    for (const std::string &date : _datesOf(row)) dates.insert(date);
  }
  nlohmann::json list = nlohmann::json::array();
  // Dates written YYYY-MM-DD sort as text in time order, so walking the set backwards gives the
  // newest first.
  for (auto date = dates.rbegin(); date != dates.rend(); ++date) list.push_back(*date);
  return Reply::ok({{"dates", list}});
}

Reply _remove(Context &context) {
  nlohmann::json &events = _events(context.world);
  const std::string id = context.request.params.at("id");
  for (auto row = events.begin(); row != events.end(); ++row) {
    if (_text(*row, "id") == id) {
      // Erasing invalidates the iterator, so the loop must end here; a later row with the same id
      // stays.
      events.erase(row);
      return Reply::ok({{"deleted", true}});
    }
  }
  return Reply::error(404, "Clip not found.");
}

// Joins the camera's playable clips of the day; a day without one answers {"error"}.
Reply _dayReel(Context &context) {
  const std::string serial = context.request.params.at("serial");
  const std::string date = textField(context.request.object(), "date");
  if (date.empty()) return Reply::error(400, "A date is needed.");
  long clips = 0;
  for (const auto &row : _events(context.world)) {
    if (_text(row, "vuid") == serial && _text(row, "type") == "recording" && !_text(row, "video_key").empty() &&
        _datesOf(row).count(date))
      ++clips;
  }
  if (clips == 0) return Reply::ok({{"error", "There are no clips on " + date + "."}});
  return Reply::ok({{"video_key", "reels/" + serial + "/" + date + ".mp4"}, {"clips", clips}});
}

}  // namespace

void addEventRoutes(Router &router) {
  router.add("GET", "/v2/events", Access::account, _list);
  router.add("GET", "/v2/events/dates", Access::account, _dates);
  router.add("DELETE", "/v2/events/{id}", Access::account, _remove);
  router.add("POST", "/v2/recording/{serial}/day-reel", Access::account, _dayReel);
}

}  // namespace fake_cloud

// Alerts, their pictures and the insights counts; adding an alert for tests.
#include "alert_rows.h"
#include "device_rows.h"
#include "iso_time.h"
#include "routes.h"

#include "../router.h"
#include "../world.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fake_cloud {

namespace {

using Clock = std::chrono::system_clock;

// Missing or empty text gives the fallback, while text that is not wholly a number, such as "12x",
// or that overflows an int gives -1. Callers can therefore reject bad input with the same range
// check that catches negative numbers.
int _whole(const std::optional<std::string> &text, int fallback) {
  if (!text || text->empty()) return fallback;
  try {
    size_t used = 0;
    const int value = std::stoi(*text, &used);
    return used == text->size() ? value : -1;
  } catch (...) {
    return -1;
  }
}

Reply _list(Context &context) {
  const int limit = _whole(context.request.queryValue("limit"), 50);
  const int offset = _whole(context.request.queryValue("offset"), 0);
  if (limit < 0 || offset < 0) return Reply::error(400, "limit and offset must be whole numbers.");
  const nlohmann::json &alerts = alertRows(context.world);
  nlohmann::json page = nlohmann::json::array();
  // Both numbers are known to be non-negative here, so the casts cannot wrap. With 4 alerts,
  // offset=3 and limit=2 give a page of one, and an offset past the end gives an empty page; total
  // stays 4.
  for (size_t i = static_cast<size_t>(offset); i < alerts.size() && page.size() < static_cast<size_t>(limit); ++i)
    page.push_back(alerts[i]);
  return Reply::ok({{"alerts", page}, {"total", alerts.size()}});
}

// A 1 x 1 grey PNG for every picture the seed does not name.
const unsigned char kPixel[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                                0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00,
                                0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78,
                                0x9c, 0x63, 0x68, 0x00, 0x00, 0x00, 0x82, 0x00, 0x81, 0x77, 0xcd, 0x72, 0xb6, 0x00,
                                0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

Reply _media(Context &context) {
  const std::string key = context.request.queryValue("key").value_or(std::string());
  if (key.empty()) return Reply::error(400, "A media key is needed.");
  Reply reply;
  // The client gets the media bytes themselves, so no success envelope may be put around them.
  reply.envelopeAllowed = false;
  const nlohmann::json media = context.world.data.value("media", nlohmann::json::object());
  if (media.is_object() && media.contains(key) && media[key].is_object()) {
    const nlohmann::json &entry = media[key];
    reply.contentType = entry.value("contentType", std::string("application/octet-stream"));
    if (entry.contains("file") && entry["file"].is_string())
      reply.file = FileBody{entry["file"].get<std::string>(), entry.value("stallAfterBytes", -1LL)};
    else
      reply.raw = entry.value("text", std::string());
  } else {
    reply.contentType = "image/png";
    // The length is passed explicitly because the array holds zero bytes, at which a plain C
    // string would end.
    reply.raw = std::string(reinterpret_cast<const char *>(kPixel), sizeof kPixel);
  }
  return reply;
}

// Counted from the alerts of the last `days` days unless the seed gives "insights" as it is.
Reply _insights(Context &context) {
  const int days = _whole(context.request.queryValue("days"), 7);
  if (days < 1 || days > 366) return Reply::error(400, "days must be a whole number from 1 to 366.");
  // The seed's own counts ignore days and vuid, though a bad days value has already been refused.
  if (context.world.data.contains("insights")) return Reply::ok(context.world.data["insights"]);
  const std::optional<std::string> vuid = context.request.queryValue("vuid");
  const Clock::time_point now = Clock::now();
  // The span is whole UTC days ending today, and each of them is listed (0 when quiet), so a
  // chart of the days shows the quiet ones too.
  const Clock::time_point since = std::chrono::floor<std::chrono::days>(now) - std::chrono::days(days - 1);
  std::map<std::string, long> byLabel;
  std::map<std::string, long> byCamera;
  std::array<long, 24> byHour{};
  std::map<std::string, long> byDay;
  // Creates a zero row per day up front: days=7 makes seven keys, from since to today. Dates in
  // this form sort as text in time order, so the map later yields the rows oldest first.
  for (int day = 0; day < days; ++day) byDay[isoTime(since + std::chrono::days(day)).substr(0, 10)] = 0;
  long shown = 0;
  for (const auto &alert : alertRows(context.world)) {
    if (!alert.is_object()) continue;
    const std::string camera = jsonText(alert.value("vuid", nlohmann::json()));
    // An empty vuid parameter is still a filter and keeps just the alerts without a camera.
    if (vuid && camera != *vuid) continue;
    const auto time = alertTime(alert);
    // Alerts without a readable time or stamped in the future are skipped before any counter
    // moves. What remains lies between since and now, so its date already has a row in byDay.
    if (!time || *time < since || *time > now) continue;
    ++shown;
    ++byLabel[alertLabel(alert)];
    // An alert without a camera still counts in shown, by_label, by_hour and by_day, so the camera
    // counts can add up to less than shown.
    if (!camera.empty()) ++byCamera[camera];
    const std::string stamp = isoTime(*time);  // "YYYY-MM-DDTHH:MM:SSZ"
    // Characters 11 and 12 of the stamp are the UTC hour, 00 to 23, so "17" raises index 17 of the
    // 24 counters.
    ++byHour[static_cast<size_t>(std::stoi(stamp.substr(11, 2)))];
    ++byDay[stamp.substr(0, 10)];
  }
  nlohmann::json cameras = nlohmann::json::array();
  for (const auto &[serial, count] : byCamera) cameras.push_back({{"vuid", serial}, {"count", count}});
  nlohmann::json dayRows = nlohmann::json::array();
  for (const auto &[date, count] : byDay) dayRows.push_back({{"date", date}, {"count", count}});
  return Reply::ok({{"shown", shown},
                    {"suppressed", context.world.data.value("suppressed", 0)},
                    {"by_label", byLabel},
                    {"by_camera", cameras},
                    {"by_hour", byHour},
                    {"by_day", dayRows}});
}

// Puts an alert at the top of the list, stamped `ageSeconds` before now.
Reply _addAlert(Context &context) {
  const nlohmann::json body = context.request.object();
  // A negative age stamps the alert in the future, where _insights leaves it out.
  const long age = body.value("ageSeconds", 0L);
  nlohmann::json alert = {{"id", body.contains("id") ? body["id"] : nlohmann::json(context.world.newId("al"))},
                          {"created_at", isoTime(Clock::now() - std::chrono::seconds(age))},
                          {"label", body.value("label", std::string("person"))},
                          {"vuid", body.value("vuid", std::string())},
                          {"payload", body.value("payload", nlohmann::json::object())}};
  nlohmann::json &alerts = alertRows(context.world);
  // The new alert goes first whatever its age and the list is not sorted here, so a test that
  // wants newest first must add its oldest alert first.
  alerts.insert(alerts.begin(), alert);
  return Reply::ok({{"ok", true}, {"alert", alert}});
}

}  // namespace

void addAlertRoutes(Router &router) {
  router.add("GET", "/v2/alerts", Access::account, _list);
  router.add("GET", "/v2/media", Access::open, _media);
  router.add("GET", "/v2/alerts/insights", Access::account, _insights);
  router.add("POST", "/__control/alerts", Access::control, _addAlert);
}

}  // namespace fake_cloud

// Alerts, their pictures, the insights counts and the assistant; adding an alert for tests.
#include "routes.h"
#include "device_rows.h"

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

// "YYYY-MM-DDTHH:MM:SS", optional fraction, then "Z", "+HH:MM", "-HH:MM" or nothing (UTC here).
std::optional<Clock::time_point> _parseTime(const std::string &text) {
  std::tm parts{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6)
    return std::nullopt;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  size_t at = static_cast<size_t>(consumed);
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  }
  long offsetSeconds = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int hours = 0;
    int minutes = 0;
    if (std::sscanf(text.c_str() + at + 1, "%2d:%2d", &hours, &minutes) < 1) return std::nullopt;
    offsetSeconds = (text[at] == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
  }
  return Clock::from_time_t(timegm(&parts) - offsetSeconds);
}

std::string _text(const nlohmann::json &value) {
  if (value.is_string()) return value.get<std::string>();
  return value.is_null() ? std::string() : value.dump();
}

std::string _label(const nlohmann::json &alert) {
  for (const char *key : {"label", "type"}) {
    if (alert.contains(key) && !alert[key].is_null()) return _text(alert[key]);
  }
  return "motion";
}

nlohmann::json &_alerts(World &world) {
  nlohmann::json &alerts = world.data["alerts"];
  if (!alerts.is_array()) alerts = nlohmann::json::array();
  return alerts;
}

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
  const nlohmann::json &alerts = _alerts(context.world);
  nlohmann::json page = nlohmann::json::array();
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
    reply.raw = std::string(reinterpret_cast<const char *>(kPixel), sizeof kPixel);
  }
  return reply;
}

// Counted from the alerts of the last `days` days unless the seed gives "insights" as it is.
Reply _insights(Context &context) {
  const int days = _whole(context.request.queryValue("days"), 7);
  if (days < 1 || days > 366) return Reply::error(400, "days must be a whole number from 1 to 366.");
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
  for (int day = 0; day < days; ++day) byDay[isoTime(since + std::chrono::days(day)).substr(0, 10)] = 0;
  long shown = 0;
  for (const auto &alert : _alerts(context.world)) {
    if (!alert.is_object()) continue;
    const std::string camera = _text(alert.value("vuid", nlohmann::json()));
    if (vuid && camera != *vuid) continue;
    const auto time = _parseTime(_text(alert.value("created_at", nlohmann::json())));
    if (!time || *time < since || *time > now) continue;
    ++shown;
    ++byLabel[_label(alert)];
    if (!camera.empty()) ++byCamera[camera];
    const std::string stamp = isoTime(*time);  // "YYYY-MM-DDTHH:MM:SSZ"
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

// The plan's monthly questions ("ai_credits_monthly"): a count, "unlimited", or none (50).
nlohmann::json _planCredits(const Account &account) {
  nlohmann::json credits = {{"has_access", true}, {"unlimited", false}, {"remaining", 50}, {"limit", 50}};
  const nlohmann::json plan =
      account.subscription.is_object() ? account.subscription.value("plan", nlohmann::json()) : nlohmann::json();
  const nlohmann::json features = plan.is_object() ? plan.value("features", nlohmann::json()) : nlohmann::json();
  if (!features.is_array()) return credits;
  for (const auto &feature : features) {
    if (!feature.is_object() || feature.value("feature_key", std::string()) != "ai_credits_monthly") continue;
    const std::string value = _text(feature.value("feature_value", nlohmann::json()));
    if (value == "unlimited") return {{"has_access", true}, {"unlimited", true}};
    const int count = _whole(value, -1);
    if (count == 0) return {{"has_access", false}, {"unlimited", false}, {"remaining", 0}, {"limit", 0}};
    if (count > 0) credits["remaining"] = credits["limit"] = count;
  }
  return credits;
}

// The seed's "aiCredits" for every account, else each account's from its plan.
nlohmann::json &_credits(Context &context) {
  nlohmann::json &seeded = context.world.data["aiCredits"];
  if (seeded.is_object()) return seeded;
  nlohmann::json &credits = context.world.data["__aiCredits"][context.account->email];
  if (!credits.is_object()) credits = _planCredits(*context.account);
  return credits;
}

Reply _creditsRoute(Context &context) { return Reply::ok(_credits(context)); }

// The span a question asks about: in the words a written report uses ("last night (roughly 9pm
// yesterday through 6am today)", "today", "on YYYY-MM-DD"), or in a question's own words ("last
// night", "today", "yesterday", "this week"); local days. None: all alerts.
struct Span {
  Clock::time_point from, to;
  std::string words;  // how the answer names it
};

std::string _lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool _report(const std::string &question) { return question.find("security activity ") != std::string::npos; }

std::optional<Span> _spanOf(const std::string &question) {
  const std::time_t now = Clock::to_time_t(Clock::now());
  std::tm day{};
  localtime_r(&now, &day);
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  const auto at = [](std::tm base, int dayShift, int hour) {
    base.tm_mday += dayShift;
    base.tm_hour = hour;
    base.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&base));
  };
  if (question.find("security activity last night") != std::string::npos)
    return Span{at(day, -1, 21), at(day, 0, 6), " in that time"};
  if (question.find("security activity today") != std::string::npos)
    return Span{at(day, 0, 0), at(day, 1, 0), " in that time"};
  const size_t on = question.find("security activity on ");
  if (on != std::string::npos) {
    std::tm asked{};
    if (std::sscanf(question.c_str() + on + 21, "%4d-%2d-%2d", &asked.tm_year, &asked.tm_mon, &asked.tm_mday) == 3) {
      asked.tm_year -= 1900;
      asked.tm_mon -= 1;
      return Span{at(asked, 0, 0), at(asked, 1, 0), " in that time"};
    }
  }
  if (_report(question)) return std::nullopt;
  const std::string words = _lower(question);
  if (words.find("last night") != std::string::npos) return Span{at(day, -1, 21), at(day, 0, 6), " last night"};
  if (words.find("yesterday") != std::string::npos) return Span{at(day, -1, 0), at(day, 0, 0), " yesterday"};
  if (words.find("today") != std::string::npos) return Span{at(day, 0, 0), at(day, 1, 0), " today"};
  if (words.find("this week") != std::string::npos) return Span{at(day, -6, 0), at(day, 1, 0), " this week"};
  return std::nullopt;
}

// The kind of alert a question asks about ("people", "vehicles"), with how the answer names it.
struct Kind {
  std::vector<std::string> labels;
  std::string words;
};

std::optional<Kind> _kindOf(const std::string &question) {
  if (_report(question)) return std::nullopt;
  const std::string words = _lower(question);
  if (words.find("people") != std::string::npos || words.find("person") != std::string::npos)
    return Kind{{"person", "human", "humanoid", "unknown_person", "face"}, " of a person"};
  if (words.find("vehicle") != std::string::npos || words.find(" car") != std::string::npos)
    return Kind{{"vehicle"}, " of a vehicle"};
  return std::nullopt;
}

// A plain answer over the newest alerts, with up to three of them as evidence.
Reply _ask(Context &context) {
  const nlohmann::json body = context.request.object();
  const std::string question = body.value("question", std::string());
  if (question.find_first_not_of(" \t\r\n") == std::string::npos) return Reply::error(400, "Ask a question.");
  nlohmann::json &credits = _credits(context);
  if (credits.value("has_access", false) != true) return Reply::error(403, "Nerin is not part of this plan.");
  const bool unlimited = credits.value("unlimited", false) == true;
  if (!unlimited && credits.value("remaining", 0) <= 0)
    return Reply::error(429, "You have used all your questions this month.");
  if (!unlimited) credits["remaining"] = credits.value("remaining", 0) - 1;

  const auto host = context.request.headers.find("host");
  const std::string origin = host == context.request.headers.end() ? "" : "http://" + host->second;
  nlohmann::json evidence = nlohmann::json::array();
  const auto span = _spanOf(question);
  const auto kind = _kindOf(question);
  size_t inSpan = 0;
  for (const auto &alert : _alerts(context.world)) {
    if (!alert.is_object()) continue;
    if (span) {
      const auto when = _parseTime(_text(alert.value("created_at", nlohmann::json())));
      if (!when || *when < span->from || *when >= span->to) continue;
    }
    if (kind && std::find(kind->labels.begin(), kind->labels.end(), _label(alert)) == kind->labels.end()) continue;
    if (++inSpan > 3) continue;
    const std::string serial = _text(alert.value("vuid", nlohmann::json()));
    const nlohmann::json *device = findDeviceBySerial(context.world, serial);
    const nlohmann::json payload = alert.value("payload", nlohmann::json::object());
    const std::string cover = payload.is_object() ? _text(payload.value("cover_key", nlohmann::json())) : "";
    evidence.push_back({{"camera", device ? device->value("name", serial) : serial},
                        {"label", _label(alert)},
                        {"at", alert.value("created_at", nlohmann::json())},
                        {"picture", cover.empty() ? std::string() : origin + "/v2/media?key=" + cover}});
  }
  const std::string of = kind ? kind->words : "";
  const std::string when = span ? span->words : "";
  std::string answer;
  if (inSpan == 0 && !kind)
    answer = span ? "Nothing was detected" + when + "." : "There are no alerts on this account yet.";
  else if (inSpan == 0)
    answer = "There were no alerts" + of + (span ? when : std::string(" on this account")) + ".";
  else
    answer = (span ? (inSpan == 1 ? "There was " : "There were ") : "The account has ") + std::to_string(inSpan) +
             (inSpan == 1 ? " alert" : " alerts") + of + when + "." +
             (inSpan > evidence.size() ? " The newest are shown below."
              : inSpan == 1            ? " It is shown below."
                                       : " They are shown below.");
  return Reply::ok({{"answer", answer}, {"evidence", evidence}});
}

// Puts an alert at the top of the list, stamped `ageSeconds` before now.
Reply _addAlert(Context &context) {
  const nlohmann::json body = context.request.object();
  const long age = body.value("ageSeconds", 0L);
  nlohmann::json alert = {{"id", body.contains("id") ? body["id"] : nlohmann::json(context.world.newId("al"))},
                          {"created_at", isoTime(Clock::now() - std::chrono::seconds(age))},
                          {"label", body.value("label", std::string("person"))},
                          {"vuid", body.value("vuid", std::string())},
                          {"payload", body.value("payload", nlohmann::json::object())}};
  nlohmann::json &alerts = _alerts(context.world);
  alerts.insert(alerts.begin(), alert);
  return Reply::ok({{"ok", true}, {"alert", alert}});
}

}  // namespace

void addAlertRoutes(Router &router) {
  router.add("GET", "/v2/alerts", Access::account, _list);
  router.add("GET", "/v2/media", Access::open, _media);
  router.add("GET", "/v2/alerts/insights", Access::account, _insights);
  router.add("POST", "/v2/alerts/ask", Access::account, _ask);
  router.add("GET", "/v2/alerts/ai/credits", Access::account, _creditsRoute);
  router.add("POST", "/__control/alerts", Access::control, _addAlert);
}

}  // namespace fake_cloud

// The assistant: its monthly allowance and its answers, from the seed's alerts. It answers a
// few kinds of question the way the real one would in words: how many alerts (of a span and a
// kind), the busiest camera, the peak hour and how much is noise; anything else is told what it
// can answer.
#include "alert_rows.h"
#include "device_rows.h"
#include "routes.h"

#include "../router.h"
#include "../world.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace fake_cloud {

namespace {

using Clock = std::chrono::system_clock;

// A whole number with blanks around it, as the plan's rows read feature values.
std::optional<long long> _count(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::nullopt;
  const std::string trimmed = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  try {
    size_t used = 0;
    const long long value = std::stoll(trimmed, &used);
    return used == trimmed.size() ? std::optional<long long>(value) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

// The plan's monthly questions, read as the station reads the plan's rows: the last
// "ai_credits_monthly" feature, a whole number (negative: no limit, 0: none) or "unlimited".
// Without a count the allowance is 50.
nlohmann::json _planCredits(const Account &account) {
  nlohmann::json subscription = account.subscription;
  if (subscription.is_object() && subscription.value("data", nlohmann::json()).is_object())
    subscription = subscription["data"];
  const nlohmann::json plan =
      subscription.is_object() ? subscription.value("plan", nlohmann::json()) : nlohmann::json();
  const nlohmann::json features = plan.is_object() ? plan.value("features", nlohmann::json()) : nlohmann::json();
  std::optional<std::string> value;
  if (features.is_array()) {
    for (const auto &feature : features) {
      if (feature.is_object() && feature.value("feature_key", std::string()) == "ai_credits_monthly")
        value = jsonText(feature.value("feature_value", nlohmann::json()));
    }
  }
  const std::optional<long long> count = value ? _count(*value) : std::nullopt;
  if ((value && *value == "unlimited") || (count && *count < 0)) return {{"has_access", true}, {"unlimited", true}};
  if (count && *count == 0) return {{"has_access", false}, {"unlimited", false}, {"remaining", 0}, {"limit", 0}};
  const long long limit = count ? *count : 50;
  return {{"has_access", true}, {"unlimited", false}, {"remaining", limit}, {"limit", limit}};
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

// What a question asks for. A question naming a span or a kind is a count.
enum class Topic { count, report, busiest, peak, noise, help };

Topic _topicOf(const std::string &question, bool scoped) {
  if (_report(question)) return Topic::report;
  const std::string words = _lower(question);
  const auto has = [&words](const char *part) { return words.find(part) != std::string::npos; };
  if (has("peak") || has("what time") || has("which hour") || has("busiest time") || has("busiest hour"))
    return Topic::peak;
  if (has("busiest") || has("most active") || has("most alerts")) return Topic::busiest;
  if (has("nois") || has("false alarm")) return Topic::noise;
  if (scoped || has("how many") || has("any") || has("who ") || has("what happened") || has("was there") ||
      has("were there"))
    return Topic::count;
  return Topic::help;
}

// Motion with nothing recognised in it (the labels the station itself files as plain motion).
bool _noise(const std::string &label) { return label == "motion" || label == "move" || label == "motion_4g_noise"; }

std::string _alertCount(size_t count) { return std::to_string(count) + (count == 1 ? " alert" : " alerts"); }

// "3 of the 5 alerts", "all 4 alerts", "the only alert".
std::string _share(size_t part, size_t total) {
  if (total == 1) return "the only alert";
  if (part == total) return total == 2 ? "both alerts" : "all " + _alertCount(total);
  return std::to_string(part) + " of the " + _alertCount(total);
}

std::string _cameraName(World &world, const std::string &serial) {
  const nlohmann::json *device = findDeviceBySerial(world, serial);
  return device ? device->value("name", serial) : serial;
}

int _localHour(Clock::time_point time) {
  const std::time_t seconds = Clock::to_time_t(time);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts.tm_hour;
}

std::string _hourText(int hour) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d:00", hour % 24);
  return text;
}

std::string _clockText(Clock::time_point time) {
  const std::time_t seconds = Clock::to_time_t(time);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", parts.tm_hour, parts.tm_min);
  return text;
}

// A written report: the count, a timeline oldest first ("time, camera, what"; which moments have
// a snapshot or a clip), and what was recognised as what needs attention.
std::string _reportText(World &world, const std::vector<const nlohmann::json *> &alerts, const std::string &count) {
  std::string timeline;
  std::string notable;
  for (auto alert = alerts.rbegin(); alert != alerts.rend(); ++alert) {
    const auto time = alertTime(**alert);
    const std::string at = time ? _clockText(*time) : "--:--";
    const std::string camera = _cameraName(world, jsonText((*alert)->value("vuid", nlohmann::json())));
    const std::string label = alertLabel(**alert);
    const nlohmann::json payload = (*alert)->value("payload", nlohmann::json::object());
    const bool picture = payload.is_object() && !jsonText(payload.value("cover_key", nlohmann::json())).empty();
    const bool clip = payload.is_object() && !jsonText(payload.value("video_key", nlohmann::json())).empty();
    timeline += "- " + at + ", " + camera + ", " + label +
                (picture && clip ? " (snapshot and clip)"
                 : picture       ? " (snapshot)"
                 : clip          ? " (clip)"
                                 : "") +
                "\n";
    if (!_noise(label) && !label.empty())
      notable += "- " + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])))) +
                 label.substr(1) + " at " + camera + " at " + at + "\n";
  }
  return count + "\n\n## Timeline\n" + timeline + "\n## Notable / needs attention\n" +
         (notable.empty() ? "- Nothing but plain motion.\n" : notable);
}

// The answer to one question: its words, and the alerts shown as evidence (newest first, up to 3).
struct Answer {
  std::string text;
  std::vector<const nlohmann::json *> shown;
};

// `alerts`: those of the asked span and kind, newest first. `when` and `of` name the span and the
// kind as the answer says them.
Answer _answer(Topic topic, World &world, const std::vector<const nlohmann::json *> &alerts, const std::string &when,
               const std::string &of, bool spanned, bool kinded) {
  const auto newest = [](const std::vector<const nlohmann::json *> &list) {
    return std::vector<const nlohmann::json *>(list.begin(), list.begin() + std::min<size_t>(list.size(), 3));
  };
  const auto shownBelow = [](size_t count, size_t shown) {
    return count > shown ? " The newest are shown below."
           : count == 1  ? " It is shown below."
                         : " They are shown below.";
  };
  if (topic == Topic::help)
    return {
        "I can answer from your alerts: how many there were (today, yesterday, last night or this week; of people "
        "or vehicles), which camera is busiest, when activity peaks and how much of it is noise.",
        {}};
  if (alerts.empty()) {
    if (!kinded || topic == Topic::noise)
      return {spanned ? "Nothing was detected" + when + "." : "There are no alerts on this account yet.", {}};
    return {"There were no alerts" + of + (spanned ? when : std::string(" on this account")) + ".", {}};
  }
  const size_t total = alerts.size();
  if (topic == Topic::count || topic == Topic::report) {
    const std::string text = (spanned ? (total == 1 ? "There was " : "There were ") : "The account has ") +
                             _alertCount(total) + of + when + ".";
    if (topic == Topic::report) return {_reportText(world, alerts, text), newest(alerts)};
    return {text + shownBelow(total, std::min<size_t>(total, 3)), newest(alerts)};
  }
  if (topic == Topic::busiest) {
    // Cameras in the order of their newest alert: on a tie the one seen last is named first.
    std::vector<std::pair<std::string, std::vector<const nlohmann::json *>>> cameras;
    for (const nlohmann::json *alert : alerts) {
      const std::string serial = jsonText(alert->value("vuid", nlohmann::json()));
      if (serial.empty()) continue;
      auto camera = std::find_if(cameras.begin(), cameras.end(), [&](const auto &c) { return c.first == serial; });
      if (camera == cameras.end()) camera = cameras.insert(cameras.end(), {serial, {}});
      camera->second.push_back(alert);
    }
    if (cameras.empty()) return {"None of these alerts names its camera.", {}};
    std::stable_sort(cameras.begin(), cameras.end(),
                     [](const auto &a, const auto &b) { return a.second.size() > b.second.size(); });
    const auto &[serial, own] = cameras.front();
    std::string text = _cameraName(world, serial);
    if (cameras.size() > 1 && cameras[1].second.size() == own.size())
      text += " and " + _cameraName(world, cameras[1].first) + " are the busiest cameras" + when + ", with " +
              _alertCount(own.size()) + of + " each.";
    else
      text += " is the busiest camera, with " + _share(own.size(), total) + of + when + ".";
    return {text + shownBelow(own.size(), std::min<size_t>(own.size(), 3)), newest(own)};
  }
  if (topic == Topic::peak) {
    std::array<std::vector<const nlohmann::json *>, 24> hours;
    for (const nlohmann::json *alert : alerts)
      if (const auto time = alertTime(*alert)) hours[static_cast<size_t>(_localHour(*time))].push_back(alert);
    size_t peak = 0;
    for (size_t hour = 1; hour < hours.size(); ++hour)
      if (hours[hour].size() > hours[peak].size()) peak = hour;
    const auto &own = hours[peak];
    const std::string text = "Activity peaks between " + _hourText(int(peak)) + " and " + _hourText(int(peak) + 1) +
                             ", with " + _share(own.size(), total) + of + when + ".";
    return {text + shownBelow(own.size(), std::min<size_t>(own.size(), 3)), newest(own)};
  }
  // Noise: motion alone, and what the cloud held back before it became an alert.
  std::vector<const nlohmann::json *> noise;
  for (const nlohmann::json *alert : alerts)
    if (_noise(alertLabel(*alert))) noise.push_back(alert);
  std::string text =
      noise.empty()
          ? (total == 1 ? "The only alert" + when + " is not plain motion: it recognised something."
                        : "None of the " + _alertCount(total) + when + " is plain motion: each recognised something.")
          : _share(noise.size(), total) + when + (noise.size() == 1 ? " is" : " are") +
                " plain motion, with nothing recognised in " + (noise.size() == 1 ? "it." : "them.");
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  // The cloud's count of what it held back is not kept by time: said only of every alert.
  const int held = world.data.value("suppressed", 0);
  if (held > 0 && !spanned)
    text += " The cloud also held back " + std::to_string(held) + " as noise before they became alerts.";
  if (!noise.empty()) text += shownBelow(noise.size(), std::min<size_t>(noise.size(), 3));
  return {text, newest(noise)};
}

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

  const auto span = _spanOf(question);
  const auto kind = _kindOf(question);
  const Topic topic = _topicOf(question, span || kind);
  std::vector<const nlohmann::json *> alerts;
  for (const auto &alert : alertRows(context.world)) {
    if (!alert.is_object()) continue;
    if (span) {
      const auto when = alertTime(alert);
      if (!when || *when < span->from || *when >= span->to) continue;
    }
    if (kind && topic != Topic::noise &&
        std::find(kind->labels.begin(), kind->labels.end(), alertLabel(alert)) == kind->labels.end())
      continue;
    alerts.push_back(&alert);
  }
  const Answer answer = _answer(topic, context.world, alerts, span ? span->words : "",
                                kind && topic != Topic::noise ? kind->words : "", bool(span), bool(kind));

  const auto host = context.request.headers.find("host");
  const std::string origin = host == context.request.headers.end() ? "" : "http://" + host->second;
  nlohmann::json evidence = nlohmann::json::array();
  for (const nlohmann::json *alert : answer.shown) {
    const std::string serial = jsonText(alert->value("vuid", nlohmann::json()));
    const nlohmann::json payload = alert->value("payload", nlohmann::json::object());
    const std::string cover = payload.is_object() ? jsonText(payload.value("cover_key", nlohmann::json())) : "";
    evidence.push_back({{"camera", _cameraName(context.world, serial)},
                        {"label", alertLabel(*alert)},
                        {"at", alert->value("created_at", nlohmann::json())},
                        {"picture", cover.empty() ? std::string() : origin + "/v2/media?key=" + cover}});
  }
  return Reply::ok({{"answer", answer.text}, {"evidence", evidence}});
}

}  // namespace

void addAssistantRoutes(Router &router) {
  router.add("POST", "/v2/alerts/ask", Access::account, _ask);
  router.add("GET", "/v2/alerts/ai/credits", Access::account, _creditsRoute);
}

}  // namespace fake_cloud

// The weekly e-mail summary: its settings and sending it at once.
#include "routes.h"

#include "../router.h"
#include "../world.h"

namespace fake_cloud {

namespace {

// The account's summary state, made on first use: e-mail available, weekly e-mail off.
nlohmann::json &_reports(Context &context) {
  nlohmann::json &reports = context.world.data["reports"];
  if (!reports.is_object()) reports = nlohmann::json::object();
  // Filled in only when missing, so a seed can set it to false and have sending refused.
  if (!reports.contains("email_available")) reports["email_available"] = true;
  if (!reports["settings"].is_object()) {
    reports["settings"] = {{"weekly_email", false}, {"recipient", context.account->email}, {"schedule_day", "monday"}};
  }
  return reports;
}

Reply _settings(Context &context) {
  // _reports has to run first: it makes sure both keys exist, and reading a missing key through a
  // const json is undefined.
  const nlohmann::json &reports = _reports(context);
  return Reply::ok({{"email_available", reports["email_available"]}, {"settings", reports["settings"]}});
}

Reply _save(Context &context) {
  const nlohmann::json body = context.request.object();
  const auto weekly = body.find("weekly_email");
  const auto recipient = body.find("recipient");
  const auto day = body.find("schedule_day");
  if (weekly == body.end() || !weekly->is_boolean() || recipient == body.end() || !recipient->is_string() ||
      day == body.end() || !day->is_string())
    return Reply::error(400, "weekly_email, recipient and schedule_day are needed.");
  const std::string dayText = day->get<std::string>();
  if (dayText != "monday" && dayText != "friday" && dayText != "sunday")
    return Reply::error(400, "Choose Monday, Friday or Sunday.");
  // The address is checked only when the weekly e-mail is on, so it can be switched off with an
  // empty recipient; _sendNow then falls back to the account's own address.
  if (weekly->get<bool>() && recipient->get<std::string>().find('@') == std::string::npos)
    return Reply::error(400, "Enter a valid e-mail address.");
  nlohmann::json &reports = _reports(context);
  // Replaces the settings as a whole, and only after the checks above, so a refused request leaves
  // the old ones in place.
  reports["settings"] = {{"weekly_email", *weekly}, {"recipient", *recipient}, {"schedule_day", dayText}};
  return Reply::ok({{"settings", reports["settings"]}});
}

Reply _sendNow(Context &context) {
  nlohmann::json &reports = _reports(context);
  // Compares JSON with JSON, so only a real true passes; text such as "true" is refused.
  if (reports["email_available"] != true) return Reply::error(403, "E-mail summaries are not part of this plan.");
  std::string to = reports["settings"].value("recipient", std::string());
  if (to.empty()) to = context.account->email;
  // Sending is just a count kept in the world's data: with none there yet, the first call makes it
  // 1, the second 2.
  reports["sent"] = reports.value("sent", 0) + 1;
  return Reply::ok({{"sent", true}, {"to", to}});
}

}  // namespace

void addReportRoutes(Router &router) {
  router.add("GET", "/v2/reports/settings", Access::account, _settings);
  router.add("PUT", "/v2/reports/settings", Access::account, _save);
  router.add("POST", "/v2/reports/send-now", Access::account, _sendNow);
}

}  // namespace fake_cloud

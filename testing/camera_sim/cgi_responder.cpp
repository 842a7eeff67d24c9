/*
 * Turns a request text into a CGI name and a parameter map, checks the login, and builds the reply
 * text according to the name. The handlers read and write settings in the account's CameraState,
 * whose map is guarded by its own mutex, so a value stored by one request shows up in later
 * replies. Reply texts are flat lists of pairs, which the status helpers search and patch by key.
 */
#include "cgi_responder.h"

#include <vector>

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Query values are percent-decoded; "+" stays a plus.
std::string percentDecode(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a "%4" at the end is copied as it stands, and so is
    // "%zz". "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Empty items are dropped, so "a=1&&b=2" gives two items. After a trailing "&" start equals the
// size, which is still a valid position for substr, and the loop ends on an empty item.
std::vector<std::string> splitItems(const std::string &query) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!item.empty()) items.push_back(item);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return items;
}

// A missing parameter and an empty one look the same to the callers; plainNumber refuses both.
std::string param(const CgiRequest &request, const std::string &key) {
  auto it = request.params.find(key);
  return it == request.params.end() ? std::string() : it->second;
}

// camera_control.cgi's param numbers and the get_camera_params.cgi keys they set.
const char *controlKey(const std::string &param) {
  if (param == "5") return "flip";
  if (param == "14") return "ircut";
  if (param == "16") return "resolution";
  if (param == "33") return "night_vision_mode";
  return nullptr;
}

// A value kept as the camera would: decimal digits only (with a sign), else refused.
bool plainNumber(const std::string &value) {
  // A lone "-" fails the next check because at then equals the size. The limit of 9 characters
  // includes the sign.
  size_t at = !value.empty() && value[0] == '-' ? 1 : 0;
  if (at >= value.size() || value.size() > 9) return false;
  for (; at < value.size(); ++at)
    if (value[at] < '0' || value[at] > '9') return false;
  return true;
}

// trans_cmd_string.cgi: the reply repeats cmd and command; the siren and cellular commands
// carry their fields.
std::string transCmdReply(const CgiRequest &request, CameraState &state) {
  const std::string cmd = param(request, "cmd");
  const std::string command = param(request, "command");
  std::string text = "cmd=" + cmd + ";command=" + command + ";result=0;";
  if (cmd == "2108") {
    // The reply reads the kept value back after this step, so a refused or missing sirenMode is
    // answered with the old setting.
    if (command == "1" && plainNumber(param(request, "sirenMode"))) state.set("sirenMode", param(request, "sirenMode"));
    text += "sirenMode=" + state.get("sirenMode") + ";";
  } else if (cmd == "2109") {
    // Echoed from the request and not kept; a missing or non-numeric value is answered as 0.
    text += "siren=" + (plainNumber(param(request, "siren")) ? param(request, "siren") : std::string("0")) + ";";
  } else if (cmd == "2138") {
    text += "operator=2;signal=75;iccid=89860012345678901234;";
  }
  return text;
}

// The value of `key` in a "key=value;" text, or empty.
std::string statusValue(const std::string &text, const std::string &key) {
  // The key must stand at the start or right after a ";", so a search for "deviceid" does not stop
  // inside "realdeviceid". In the second case the position found is that of the ";", hence the
  // step forward below.
  size_t at = text.rfind(key + "=", 0) == 0 ? 0 : text.find(";" + key + "=");
  if (at == std::string::npos) return std::string();
  if (at > 0) ++at;
  const size_t start = at + key.size() + 1;
  const size_t end = text.find(';', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Returns a copy made under the lock, so the caller can go on using it while another thread
// changes the setting.
std::string CameraState::get(const std::string &key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

void CameraState::set(const std::string &key, const std::string &value) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_[key] = value;
}

CgiRequest parseCgi(const std::string &text) {
  CgiRequest request;
  std::string rest = text.rfind("GET /", 0) == 0 ? text.substr(5) : text;
  size_t question = rest.find('?');
  // Without a "?" the position is npos, and substr then takes the whole rest as the name.
  request.cgi = rest.substr(0, question);
  if (question == std::string::npos) return request;
  for (const std::string &item : splitItems(rest.substr(question + 1))) {
    // The item is cut at its first "=", so a value may contain further ones. An item without "="
    // becomes a key with an empty value. Keys are not percent-decoded.
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : percentDecode(item.substr(eq + 1));
    request.params.emplace(key, value);  // the first occurrence wins
  }
  return request;
}

// The user is compared first, so a request with both wrong is reported as BadUser.
LoginResult checkLogin(const CgiRequest &request, const CameraAccount &account) {
  if (param(request, "loginuse") != account.user) return LoginResult::BadUser;
  if (param(request, "loginpas") != account.password) return LoginResult::BadPassword;
  return LoginResult::Ok;
}

// An unknown name returns early with known false and no text, but with the login result already
// filled in. A failed login still gets the reply number and a result code, and it returns before
// any handler can change a setting.
CgiReply answerCgi(const CgiRequest &request, const CameraAccount &account) {
  CgiReply reply;
  reply.login = checkLogin(request, account);

  struct Known {
    const char *cgi;
    uint16_t command;
  };
  static const Known kKnown[] = {
      {"get_status.cgi", 0x6001},       {"get_camera_params.cgi", 0x6003}, {"camera_control.cgi", 0x6012},
      {"set_datetime.cgi", 0x6013},     {"decoder_control.cgi", 0x6019},   {"reboot.cgi", 0x6027},
      {"set_formatsd.cgi", 0x6028},     {"audiostream.cgi", 0x6031},       {"livestream.cgi", 0x6037},
      {"trans_cmd_string.cgi", 0x60D1}, {"set_misc.cgi", 0x6016},
  };
  for (const Known &k : kKnown) {
    if (request.cgi == k.cgi) {
      reply.known = true;
      reply.command = k.command;
    }
  }
  if (!reply.known) return reply;
  if (reply.login == LoginResult::BadUser) {
    reply.text = "result=-2;";
    return reply;
  }
  if (reply.login == LoginResult::BadPassword) {
    reply.text = "result=-1;";
    return reply;
  }
  if (request.cgi == "get_status.cgi") {
    reply.text = "result=0;deviceid=" + account.deviceId + ";realdeviceid=" + account.deviceId +
                 ";sys_ver=10.1.0.1;current_users=1;max_support_users=4;sdtotal=0;sdfree=0;"
                 "batteryRate=100;isCharge=0;haveWifi=1;haveMic=1;haveHorn=1;haveMotor=1;"
                 "hardwareTestFunc=14;";
    // The overrides must go in before the erased-card step, which copies sdtotal into sdfree. With
    // an override of sdtotal=30000 an erased card then reports sdfree=30000, whatever sdfree was
    // set to.
    reply.text = applyStatusOverrides(reply.text, account.statusOverrides);
    if (account.state->cardErased())
      reply.text = applyStatusOverrides(reply.text, {{"sdfree", statusValue(reply.text, "sdtotal")}});
  } else if (request.cgi == "get_camera_params.cgi") {
    const CameraState &state = *account.state;
    reply.text = "result=0;";
    for (const char *key : {"resolution", "flip", "ircut", "night_vision_mode", "OSDEnable"})
      reply.text += std::string(key) + "=" + state.get(key) + ";";
  } else if (request.cgi == "trans_cmd_string.cgi") {
    reply.text = transCmdReply(request, *account.state);
    if (param(request, "cmd") == "2138") {
      // A cellular camera's fields follow --status too (for example operator=7).
      std::vector<std::pair<std::string, std::string>> cellular;
      // Only these three are passed on, because applyStatusOverrides appends keys it does not
      // find, and unrelated status fields would end up in this reply.
      for (const auto &item : account.statusOverrides)
        if (item.first == "operator" || item.first == "signal" || item.first == "iccid") cellular.push_back(item);
      reply.text = applyStatusOverrides(reply.text, cellular);
    }
  } else if (request.cgi == "camera_control.cgi") {
    const char *key = controlKey(param(request, "param"));
    // An unmapped param or a non-numeric value changes nothing, yet the answer is still result=0.
    if (key && plainNumber(param(request, "value"))) account.state->set(key, param(request, "value"));
    reply.text = "result=0;";
  } else if (request.cgi == "set_misc.cgi") {
    if (plainNumber(param(request, "osdenable"))) account.state->set("OSDEnable", param(request, "osdenable"));
    reply.text = "result=0;";
  } else {
    // The other known names get the bare result; nothing is stored for them here.
    reply.text = "result=0;";
  }
  return reply;
}

// Rebuilds the text item by item and puts the separators back, so the rest of the line stays
// readable in a log. "GET /x.cgi?loginpas=abc&a=1" becomes "GET /x.cgi?loginpas=***&a=1".
std::string maskCredentials(const std::string &text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string item = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    // An item may follow the "?" of the request.
    size_t q = item.rfind('?');
    std::string head = q == std::string::npos ? std::string() : item.substr(0, q + 1);
    std::string pair = q == std::string::npos ? item : item.substr(q + 1);
    if (pair.rfind("loginpas=", 0) == 0 || pair.rfind("pwd=", 0) == 0)
      pair = pair.substr(0, pair.find('=') + 1) + "***";
    out += head + pair;
    if (amp == std::string::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

const char *loginName(LoginResult login) {
  switch (login) {
    case LoginResult::Ok:
      return "ok";
    case LoginResult::BadUser:
      return "bad_user";
    default:
      return "bad_password";
  }
}

bool parseStatusOverride(const std::string &text, std::pair<std::string, std::string> &out) {
  const size_t eq = text.find('=');
  // An empty key is refused, while "KEY=" is accepted with an empty value. On false, out is left
  // as it was.
  if (eq == std::string::npos || eq == 0) return false;
  out = {text.substr(0, eq), percentDecode(text.substr(eq + 1))};
  return true;
}

// Each override works on the text left by the ones before it, so a key given twice ends up with
// the later value. For "a=1;b=2;" and b=5, at is 4, start is 6 and end is 7, which gives
// "a=1;b=5;".
std::string applyStatusOverrides(const std::string &text,
                                 const std::vector<std::pair<std::string, std::string>> &overrides) {
  std::string out = text;
  for (const auto &[key, value] : overrides) {
    // The pair at the start or after a ";".
    size_t at = out.rfind(key + "=", 0) == 0 ? 0 : std::string::npos;
    if (at == std::string::npos) {
      size_t found = out.find(";" + key + "=");
      if (found != std::string::npos) at = found + 1;
    }
    if (at == std::string::npos) {
      // Relies on the text being empty or ending in ";"; otherwise the new key would run into the
      // last value.
      out += key + "=" + value + ";";
      continue;
    }
    const size_t start = at + key.size() + 1;
    const size_t end = out.find(';', start);
    out.replace(start, end == std::string::npos ? std::string::npos : end - start, value);
  }
  return out;
}

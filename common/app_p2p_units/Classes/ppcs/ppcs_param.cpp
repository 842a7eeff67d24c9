/*
 * Tells the two parameter forms apart by the first character that is not white space: '{' means
 * JSON, while other text is kept whole as the init text.
 */
#include "ppcs/ppcs_param.h"

#include <nlohmann/json.hpp>

namespace {

// An integer member, or `fallback` when absent; false when present but not an integer.
bool intMember(const nlohmann::json &object, const char *key, int fallback, int &out) {
  auto it = object.find(key);
  if (it == object.end()) {
    out = fallback;
    return true;
  }
  // JSON such as 1e9 parses as floating point and is refused here, although its value is whole.
  if (!it->is_number_integer()) return false;
  long long value = it->get<long long>();
  if (value < -1000000 || value > 1000000) return false;
  out = int(value);
  return true;
}

}  // namespace

bool ppcs_parse_server_param(const char *text, PpcsServerParam &out) {
  out = PpcsServerParam{};
  if (text == nullptr) return true;
  const char *p = text;
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p != '{') {
    out.init = text;
    return true;
  }
  // With exceptions off, malformed text gives a discarded value instead of a throw.
  nlohmann::json object = nlohmann::json::parse(p, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return false;
  auto init = object.find("InitString");
  if (init == object.end() || !init->is_string()) return false;
  int skip = 0;
  if (!intMember(object, "SkipP2P", 0, skip) || !intMember(object, "0x7X_Timeout", 0, out.timeoutSeconds)) return false;
  // Filled in only after the checks have passed, so a false return leaves out at its defaults.
  out.init = init->get<std::string>();
  out.lanScan = true;
  out.skipP2P = skip != 0;
  return true;
}

/*
 * Runs client library functions by name with arguments taken from a JSON list. callNative finds
 * the name in a fixed table, and the entry's lambda unpacks the arguments through the typed
 * readers, calls the function and wraps its result as JSON. The readers throw InputError before
 * the native function runs, so a call with missing or mistyped arguments has no effect. Functions
 * that report byte counts through pointers share two adapters, totals and channelTotals.
 */
#include "native_calls.h"

#include <client/client_connect.h>
#include <client/client_policy.h>
#include <client/client_traffic.h>

#include <cstdint>
#include <functional>
#include <map>

#include "json_values.h"

namespace plugin_console {

using nlohmann::json;

namespace {

// Returns a reference into `args`, valid as long as the caller's list. Surplus arguments are
// ignored, since just the requested index is checked.
const json& arg(const json& args, size_t i) {
  if (!args.is_array() || args.size() <= i) throw InputError("the native call needs more arguments");
  return args[i];
}

// The integer is the client's address, and its kind is the one thing checked here. The caller must
// pass a handle that still belongs to a live client.
PeerClient* handleArg(const json& args, size_t i) {
  const json& v = arg(args, i);
  if (!v.is_number_integer()) throw InputError("a client handle must be an integer");
  return reinterpret_cast<PeerClient*>(static_cast<uintptr_t>(v.get<int64_t>()));
}

// A number written with a fraction, even 1.0, is a float to nlohmann and is refused.
int intArg(const json& args, size_t i) {
  const json& v = arg(args, i);
  if (!v.is_number_integer()) throw InputError("expected an integer argument");
  return v.get<int>();
}

// 0 and 1 are not taken as booleans; the JSON must say true or false.
bool boolArg(const json& args, size_t i) {
  const json& v = arg(args, i);
  if (!v.is_boolean()) throw InputError("expected a boolean argument");
  return v.get<bool>();
}

// Returns a copy. In the table, c_str() points into that temporary, which lives until the native
// call has returned and no longer.
std::string textArg(const json& args, size_t i) {
  const json& v = arg(args, i);
  if (!v.is_string()) throw InputError("expected a string argument");
  return v.get<std::string>();
}

using Totals = bool (*)(PeerClient*, uint64_t*, uint64_t*);
using ChannelTotals = bool (*)(PeerClient*, int, uint64_t*, uint64_t*);

// The counters start at 0, so a function that returns without writing them yields [ok, 0, 0]. The
// call is a statement of its own so that the counters are filled before the array is built from
// them.
json totals(Totals fn, const json& a) {
  uint64_t sent = 0, received = 0;
  bool ok = fn(handleArg(a, 0), &sent, &received);
  return json::array({ok, sent, received});
}

// As totals, with the channel number read from the second argument.
json channelTotals(ChannelTotals fn, const json& a) {
  uint64_t sent = 0, received = 0;
  bool ok = fn(handleArg(a, 0), intArg(a, 1), &sent, &received);
  return json::array({ok, sent, received});
}

// Built on the first call and shared afterwards. The reference return matters: callNative compares
// find() and end() from two calls, which is valid only on the same map.
const std::map<std::string, std::function<json(const json&)>>& calls() {
  // Results are wrapped with json(...) in parentheses, because nlohmann may read json{...} as a
  // one-element array.
  static const std::map<std::string, std::function<json(const json&)>> table = {
      {"client_set_connect_blocked",
       [](const json& a) { return json(client_set_connect_blocked(textArg(a, 0).c_str(), boolArg(a, 1))); }},
      {"client_is_connect_blocked",
       [](const json& a) { return json(client_is_connect_blocked(textArg(a, 0).c_str())); }},
      {"client_connect_blocked_count", [](const json&) { return json(client_connect_blocked_count()); }},
      {"client_clear_connect_blocked",
       [](const json&) {
         // There is no result to pass on, so the answer is a default json, which is null.
         client_clear_connect_blocked();
         return json();
       }},
      {"client_enforce_connect_block",
       [](const json& a) { return json(client_enforce_connect_block(handleArg(a, 0))); }},
      {"client_enforce_connect_block_async",
       [](const json& a) { return json(client_enforce_connect_block_async(handleArg(a, 0))); }},
      {"client_enable_qualification_probe",
       [](const json& a) { return json(client_enable_qualification_probe(handleArg(a, 0), intArg(a, 1))); }},
      {"client_disconnect_qualification_probe_async",
       [](const json& a) { return json(client_disconnect_qualification_probe_async(handleArg(a, 0))); }},
      {"client_set_traffic_accounting",
       [](const json& a) { return json(client_set_traffic_accounting(handleArg(a, 0), boolArg(a, 1))); }},
      {"client_get_traffic_bytes", [](const json& a) { return totals(client_get_traffic_bytes, a); }},
      {"client_peek_traffic_snapshot", [](const json& a) { return totals(client_peek_traffic_snapshot, a); }},
      {"client_take_traffic_snapshot", [](const json& a) { return totals(client_take_traffic_snapshot, a); }},
      {"client_peek_traffic_snapshot_channel",
       [](const json& a) { return channelTotals(client_peek_traffic_snapshot_channel, a); }},
      {"client_take_traffic_snapshot_channel",
       [](const json& a) { return channelTotals(client_take_traffic_snapshot_channel, a); }},
      {"client_reset_traffic_bytes", [](const json& a) { return json(client_reset_traffic_bytes(handleArg(a, 0))); }},
      {"client_traffic_connection_state",
       [](const json& a) { return json(client_traffic_connection_state(handleArg(a, 0))); }},
      {"client_get_last_connect_error",
       [](const json& a) { return json(client_get_last_connect_error(handleArg(a, 0))); }},
      {"client_get_last_connect_error_info",
       [](const json& a) { return json(client_get_last_connect_error_info(handleArg(a, 0))); }},
  };
  return table;
}

}  // namespace

// The name is looked up before any argument is read, so an unknown name is the error reported even
// when the arguments are wrong too.
json callNative(const std::string& name, const json& args) {
  auto it = calls().find(name);
  if (it == calls().end()) throw InputError("no native call named " + name);
  return it->second(args);
}

}  // namespace plugin_console

#pragma once
// The P2P units' exported client functions that no channel method reaches (traffic counters,
// connect blocking, the qualification probe, the last connect error), called directly in the
// console's process so that tests can drive them beside the plugin's channel.
#include <nlohmann/json.hpp>

#include <string>

namespace plugin_console {

// Calls the export `name` with `args` (a list: handles as integers) and answers its result:
// a boolean, a number, null, or for the traffic readers [ok, sent, received].
// Throws InputError for an unknown name or arguments of the wrong kind.
nlohmann::json callNative(const std::string& name, const nlohmann::json& args);

}  // namespace plugin_console

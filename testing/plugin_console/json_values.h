#pragma once
// JSON lines <-> values of the standard message codec, as the plugin console writes them.
//   integers: 32-bit when they fit, else 64-bit; {"$int64": n} / {"$int32": n} force the kind
//   typed lists: {"$bytes": "<base64>"}, {"$int32": [...]}, {"$int64": [...]},
//                {"$float64": [...]}, {"$float32": [...]}
//   maps: a JSON object; a map with a key that is not a string prints as {"$map": [[k, v], ...]}
#include <nlohmann/json_fwd.hpp>

#include <stdexcept>

#include "toolkit/encodable_value.h"

namespace plugin_console {

// The sentence says what is wrong with the input.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

toolkit::EncodableValue fromJson(const nlohmann::json& json);  // throws InputError
// `typed`: 64-bit integers print as {"$int64": n}, so the reply's integer kind shows.
nlohmann::json toJson(const toolkit::EncodableValue& value, bool typed = false);

}  // namespace plugin_console

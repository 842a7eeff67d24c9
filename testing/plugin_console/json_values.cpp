/*
 * Converts parsed JSON into codec values and codec values back into JSON. fromJson walks the JSON
 * tree recursively and hands an object with a single `$` key to typedValue, which calls fromJson
 * again for the keys and values of a `$map`. The number readers check kind and range, so bad input
 * ends in InputError and not in a wrapped value. toJson is the reverse walk and picks the JSON
 * form from the type the variant holds. Nothing is kept between calls.
 */
#include "json_values.h"

#include <QByteArray>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace plugin_console {
namespace {

using nlohmann::json;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

// `what` names the place being read and opens the error sentence. The unsigned test has to come
// first: get<int64_t> on 18446744073709551615 would wrap to -1.
int64_t wholeNumber(const json& item, const char* what) {
  // nlohmann counts unsigned numbers as integers too.
  if (item.is_number_unsigned() && item.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    throw InputError(std::string(what) + " is beyond 64 bits");
  if (item.is_number_integer()) return item.get<int64_t>();
  throw InputError(std::string(what) + " must be a whole number, not " + item.dump());
}

// Reads through wholeNumber first, so fractions are refused before the range is tested: 2147483647
// passes, 2147483648 throws.
int32_t int32Number(const json& item, const char* what) {
  const int64_t value = wholeNumber(item, what);
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw InputError(std::string(what) + " " + std::to_string(value) + " does not fit 32 bits");
  return static_cast<int32_t>(value);
}

// `read` is one of the number readers in this namespace. It throws at the first bad element, so a
// list is converted whole or not at all; an empty list gives an empty vector of T.
template <typename T, typename Read>
std::vector<T> typedList(const json& items, const char* what, Read read) {
  std::vector<T> out;
  out.reserve(items.size());
  for (const json& item : items) out.push_back(read(item, what));
  return out;
}

// Integers count as numbers here, so [1, 0.5] is a valid float list.
double realNumber(const json& item, const char* what) {
  if (!item.is_number()) throw InputError(std::string(what) + " must be a number, not " + item.dump());
  return item.get<double>();
}

// One-key objects whose key starts with "$" are typed values.
EncodableValue typedValue(const std::string& kind, const json& body) {
  if (kind == "$bytes") {
    if (!body.is_string()) throw InputError("$bytes takes a base64 string");
    // The abort option turns a stray character into an error; Qt's default decoding would skip it
    // and return different bytes.
    auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(body.get<std::string>()),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw InputError("$bytes is not valid base64");
    const QByteArray& bytes = *decoded;
    // Converts char to uint8_t one by one, so "AAH/" becomes 0, 1, 255 even where char is signed.
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  if (kind == "$int32") {
    if (!body.is_array()) return int32Number(body, "$int32");
    return typedList<int32_t>(body, "an element of $int32", int32Number);
  }
  if (kind == "$int64") {
    if (!body.is_array()) return wholeNumber(body, "$int64");
    return typedList<int64_t>(body, "an element of $int64", wholeNumber);
  }
  if (kind == "$float64" || kind == "$float32") {
    if (!body.is_array()) throw InputError(kind + " takes a list of numbers");
    // Both float kinds are read as double; `$float32` narrows afterwards, so 0.1 becomes the
    // nearest float.
    auto values = typedList<double>(body, "an element of a float list", realNumber);
    if (kind == "$float64") return values;
    return std::vector<float>(values.begin(), values.end());
  }
  if (kind == "$map") {
    if (!body.is_array()) throw InputError("$map takes a list of [key, value] pairs");
    EncodableMap map;
    for (const json& pair : body) {
      if (!pair.is_array() || pair.size() != 2) throw InputError("$map takes a list of [key, value] pairs");
      // Keys pass through fromJson too, so the pair [1, "one"] gets a 32-bit integer key. A later
      // pair with an equal key replaces the earlier value.
      map[fromJson(pair[0])] = fromJson(pair[1]);
    }
    return map;
  }
  throw InputError("unknown typed value " + kind);
}

}  // namespace

EncodableValue fromJson(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return EncodableValue();
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      // Goes through wholeNumber so that a number above the int64_t maximum throws before its size
      // decides between 32 and 64 bits.
      const int64_t number = wholeNumber(value, "a number");
      if (number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max())
        return static_cast<int32_t>(number);
      return number;
    }
    case json::value_t::number_float:
      return value.get<double>();
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::array: {
      EncodableList list;
      list.reserve(value.size());
      for (const json& item : value) list.push_back(fromJson(item));
      return list;
    }
    case json::value_t::object: {
      // Both tests are needed: {"$a": 1, "b": 2} has two keys and stays an ordinary map, while
      // {"$a": 1} goes to typedValue and throws as an unknown kind.
      if (value.size() == 1 && value.begin().key().starts_with("$"))
        return typedValue(value.begin().key(), value.begin().value());
      EncodableMap map;
      for (auto it = value.begin(); it != value.end(); ++it) map[EncodableValue(it.key())] = fromJson(it.value());
      return map;
    }
    default:
      // Reached by nlohmann's binary and discarded values, which have no codec counterpart here.
      throw InputError("unsupported JSON value " + value.dump());
  }
}

json toJson(const EncodableValue& value, bool typed) {
  // The cast to the variant base, at the end of the call, gives std::visit the alternatives to
  // dispatch on.
  return std::visit(
      [typed](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
          QByteArray bytes(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
          return json{{"$bytes", bytes.toBase64().toStdString()}};
        } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
          return json{{"$int32", v}};
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          return json{{"$int64", v}};
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          return json{{"$float64", v}};
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          return json{{"$float32", v}};
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          // Starts as an array so that an empty list prints as [] and not as null.
          json out = json::array();
          for (const auto& item : v) out.push_back(toJson(item, typed));
          return out;
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          bool textKeys = true;
          // A single key that is not a string switches the whole map to the pair form. An empty
          // map keeps textKeys true and prints as {}.
          for (const auto& [key, item] : v) textKeys = textKeys && key.template is<std::string>();
          if (textKeys) {
            json out = json::object();
            for (const auto& [key, item] : v) out[std::get<std::string>(key)] = toJson(item, typed);
            return out;
          }
          json pairs = json::array();
          for (const auto& [key, item] : v) pairs.push_back(json::array({toJson(key, typed), toJson(item, typed)}));
          return json{{"$map", pairs}};
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // Without `typed`, a 64-bit 5 prints as plain 5, which fromJson would read back as a
          // 32-bit value.
          if (typed) return json{{"$int64", v}};
          return v;
        } else {
          return v;  // bool, int32, double, string
        }
      },
      static_cast<const toolkit::EncodableVariant&>(value));
}

}  // namespace plugin_console

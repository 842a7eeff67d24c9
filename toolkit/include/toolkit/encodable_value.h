#pragma once
// The value every channel message carries: null, bool, int32, int64, double, string, typed lists,
// list and map. Ordered (map keys compare by type index, then value) so it can key a std::map.
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace toolkit {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

using EncodableVariant = std::variant<std::monostate,        // null
                                      bool,                  //
                                      int32_t,               //
                                      int64_t,               //
                                      double,                //
                                      std::string,           // UTF-8
                                      std::vector<uint8_t>,  //
                                      std::vector<int32_t>,  //
                                      std::vector<int64_t>,  //
                                      std::vector<double>,   //
                                      EncodableList,         //
                                      EncodableMap,          //
                                      std::vector<float>>;   // float32 list

class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  EncodableValue() = default;
  // A C string is text, never bool.
  EncodableValue(const char* text) : EncodableVariant(std::string(text)) {}
  EncodableValue& operator=(const char* text) {
    EncodableVariant::operator=(std::string(text));
    return *this;
  }

  bool isNull() const { return std::holds_alternative<std::monostate>(*this); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(*this);
  }
  template <typename T>
  const T* getIf() const {
    return std::get_if<T>(this);
  }
  template <typename T>
  T* getIf() {
    return std::get_if<T>(this);
  }

  // An int32 or int64 as 64 bits; `fallback` for any other type.
  int64_t toInt64(int64_t fallback = 0) const;
  // Debug text (JSON-like), for logs and test failure messages.
  std::string toDebugString() const;

  // Declaring <=> keeps C++20 from looking for std::variant's own (which cannot see through the
  // recursive list and map types).
  friend std::weak_ordering operator<=>(const EncodableValue& a, const EncodableValue& b);
  friend bool operator<(const EncodableValue& a, const EncodableValue& b);
  friend bool operator==(const EncodableValue& a, const EncodableValue& b);
};

}  // namespace toolkit

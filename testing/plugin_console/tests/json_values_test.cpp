// JSON lines <-> codec values, as the console reads and prints them.
#include "json_values.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace plugin_console {
namespace {

using nlohmann::json;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

// One row checks both directions: `input` must read as `value`, and `value` must print as
// `printed`. The two texts differ where printing drops the forced kind, as {"$int64": 5} prints as
// 5.
struct Case {
  const char* input;
  EncodableValue value;
  const char* printed;  // what toJson gives back
};

// The rows include both sides of the 32-bit limit: 2147483648 is the first positive number that
// must become an int64_t.
TEST(JsonValues, ReadAndPrintEveryKind) {
  const int64_t handle = 94361740174192;
  const Case cases[] = {
      {"null", EncodableValue(), "null"},
      {"true", true, "true"},
      {"7", int32_t{7}, "7"},
      {"-2147483648", int32_t{INT32_MIN}, "-2147483648"},
      {"2147483648", int64_t{2147483648}, "2147483648"},
      {"94361740174192", handle, "94361740174192"},
      {R"({"$int64": 5})", int64_t{5}, "5"},
      {R"({"$int32": -5})", int32_t{-5}, "-5"},
      {"1.5", 1.5, "1.5"},
      {R"("连接")", std::string("连接"), R"("连接")"},
      {R"({"$bytes": "AAH/"})", std::vector<uint8_t>{0, 1, 255}, R"({"$bytes":"AAH/"})"},
      {R"({"$bytes": ""})", std::vector<uint8_t>{}, R"({"$bytes":""})"},
      {R"({"$int32": [1, -2]})", std::vector<int32_t>{1, -2}, R"({"$int32":[1,-2]})"},
      {R"({"$int64": [1, 94361740174192]})", std::vector<int64_t>{1, handle}, R"({"$int64":[1,94361740174192]})"},
      {R"({"$float64": [0.5]})", std::vector<double>{0.5}, R"({"$float64":[0.5]})"},
      {R"([1, "a", null, [true]])", EncodableList{int32_t{1}, "a", EncodableValue(), EncodableList{true}},
       R"([1,"a",null,[true]])"},
      {R"({"k": 1})", EncodableMap{{"k", int32_t{1}}}, R"({"k":1})"},
      {R"({"$map": [[1, "one"]]})", EncodableMap{{int32_t{1}, "one"}}, R"({"$map":[[1,"one"]]})"},
  };
  for (const Case& c : cases) {
    // Adds the row's input to a failure message, since the assertions are shared by the whole
    // table.
    SCOPED_TRACE(c.input);
    const EncodableValue value = fromJson(json::parse(c.input));
    EXPECT_EQ(value, c.value) << value.toDebugString();
    // Prints the expected value, not the one just read, so a reading error does not also show up
    // as a printing error. `typed` is left at false.
    EXPECT_EQ(toJson(c.value).dump(), c.printed);
  }
}

// Each input is valid JSON, so the exception has to come from fromJson. A parse error has another
// type and would fail the test.
TEST(JsonValues, BadTypedValuesAreInputErrors) {
  for (const char* input :
       {R"({"$bytes": "not base64!"})", R"({"$bytes": 5})", R"({"$int32": 2147483648})", R"({"$int32": [1, "2"]})",
        R"({"$int64": 18446744073709551615})", R"({"$float64": "x"})", R"({"$nope": 1})", R"({"$map": [[1]]})"}) {
    SCOPED_TRACE(input);
    EXPECT_THROW(fromJson(json::parse(input)), InputError);
  }
}

}  // namespace
}  // namespace plugin_console

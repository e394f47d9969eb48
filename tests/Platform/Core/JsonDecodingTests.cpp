/*
 * Checks that the JSON integer readers accept numbers exactly across the signed 64-bit range and
 * refuse all others with a DecodingError whose caseName gives the kind. Each case text is parsed
 * once. It is then read through both json::requireInteger and json::optionalInteger, so the two
 * readers must agree on every value and every refusal kind.
 */
#include "Platform/Core/JsonDecoding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

using namespace platform;

TEST(JsonDecodingTest, IntegersAreReadExactlyAcrossThe64BitRangeAndRefusedBeyondIt) {
  // Whole-valued floats such as 3.0 and -4e3 count as integers, while 2.5 and the string "7" are
  // the wrong type. Numbers out of range are corrupted data, including 9.2233720368547758e18,
  // whose nearest double is 2^63, one past the maximum.
  struct Case {
    const char* text;
    std::optional<long long> value;  // absent: refused
    const char* code;                // the refusal's kind
  } cases[] = {
      {R"({"n": 9223372036854775807})", 9223372036854775807LL, ""},
      {R"({"n": -9223372036854775808})", (-9223372036854775807LL - 1), ""},
      {R"({"n": 9223372036854775808})", std::nullopt, "dataCorrupted"},
      {R"({"n": 18446744073709551615})", std::nullopt, "dataCorrupted"},
      {R"({"n": 3.0})", 3, ""},
      {R"({"n": -4e3})", -4000, ""},
      {R"({"n": 1e30})", std::nullopt, "dataCorrupted"},
      {R"({"n": -1e19})", std::nullopt, "dataCorrupted"},
      {R"({"n": 9.2233720368547758e18})", std::nullopt, "dataCorrupted"},
      {R"({"n": 2.5})", std::nullopt, "typeMismatch"},
      {R"({"n": "7"})", std::nullopt, "typeMismatch"},
  };
  for (const auto& c : cases) {
    const auto object = nlohmann::json::parse(c.text);
    for (bool optional : {false, true}) {
      SCOPED_TRACE(std::string(c.text) + (optional ? " optional" : " required"));
      auto read = [&] {
        // Dereferencing the optional result is fine here because "n" is present in every case, so
        // a refusal can only arrive as a throw.
        return optional ? *json::optionalInteger(object, "n") : json::requireInteger(object, "n");
      };
      if (c.value) {
        EXPECT_EQ(read(), *c.value);
      } else {
        try {
          read();
          ADD_FAILURE() << "accepted";
        } catch (const json::DecodingError& e) {
          EXPECT_EQ(e.caseName(), c.code);
        }
      }
    }
  }
}

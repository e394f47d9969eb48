/*
 * Reads typed fields out of a JSON object and turns each way that can fail into a DecodingError
 * whose case names the fault. Every accessor goes through find, which first requires an object, so
 * a non-object input is dataCorrupted before any key is looked at. require then makes an absent or
 * null key keyNotFound, and each type check makes a present value of another kind typeMismatch.
 * Integer reads, required or optional, share one range check.
 */
#include "Platform/Core/JsonDecoding.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace platform::json {

DecodingError DecodingError::keyNotFound(const std::string& key) {
  return DecodingError("keyNotFound", "The data couldn’t be read because it is missing the key “" + key + "”.",
                       {diag::quoted(key)});
}

DecodingError DecodingError::typeMismatch(const std::string& key, const std::string& expected) {
  return DecodingError("typeMismatch",
                       "The data couldn’t be read because “" + key + "” isn’t of type " + expected + ".",
                       {diag::quoted(key), diag::quoted(expected)});
}

DecodingError DecodingError::dataCorrupted(const std::string& detail) {
  return DecodingError("dataCorrupted", "The data couldn’t be read because it isn’t in the correct format.",
                       {diag::quoted(detail)});
}

void requireObject(const Json& value) {
  if (!value.is_object()) throw DecodingError::dataCorrupted("expected a JSON object");
}

namespace {
const Json* find(const Json& object, const std::string& key) {
  requireObject(object);
  auto it = object.find(key);
  // A null member is treated exactly like a missing key: optional reads give absent, required
  // reads keyNotFound.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}
const Json& require(const Json& object, const std::string& key) {
  const Json* v = find(object, key);
  if (v == nullptr) throw DecodingError::keyNotFound(key);
  return *v;
}
double number(const Json& v, const std::string& key) {
  if (!v.is_number()) throw DecodingError::typeMismatch(key, "number");
  return v.get<double>();
}
long long integer(const Json& v, const std::string& key) {
  // A number beyond the 64-bit range is refused rather than wrapped: read as
  // it stands, 2^63 would come back negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      throw DecodingError::dataCorrupted("number for key " + key + " does not fit a 64-bit integer");
    }
    return static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  // A float with an integral value is accepted, as number-typed JSON readers do.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Example: 3.0 gives 3, while 3.5, infinity and NaN fall through to typeMismatch "integer".
    if (std::isfinite(d) && std::floor(d) == d) {
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      // 2^63 is exact as a double, so d >= kLimit refuses it while -2^63 passes and converts
      // exactly to the smallest long long. The range check comes before the cast because
      // converting an out-of-range double to long long is undefined in C++.
      if (d < -kLimit || d >= kLimit) {
        throw DecodingError::dataCorrupted("number for key " + key + " does not fit a 64-bit integer");
      }
      return static_cast<long long>(d);
    }
  }
  throw DecodingError::typeMismatch(key, "integer");
}
}  // namespace

double requireNumber(const Json& o, const std::string& key) { return number(require(o, key), key); }
std::optional<double> optionalNumber(const Json& o, const std::string& key) {
  const Json* v = find(o, key);
  if (!v) return std::nullopt;
  return number(*v, key);
}
long long requireInteger(const Json& o, const std::string& key) { return integer(require(o, key), key); }
std::optional<long long> optionalInteger(const Json& o, const std::string& key) {
  const Json* v = find(o, key);
  if (!v) return std::nullopt;
  return integer(*v, key);
}
std::string requireString(const Json& o, const std::string& key) {
  const Json& v = require(o, key);
  if (!v.is_string()) throw DecodingError::typeMismatch(key, "string");
  return v.get<std::string>();
}
std::optional<std::string> optionalString(const Json& o, const std::string& key) {
  const Json* v = find(o, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw DecodingError::typeMismatch(key, "string");
  return v->get<std::string>();
}
bool requireBool(const Json& o, const std::string& key) {
  const Json& v = require(o, key);
  if (!v.is_boolean()) throw DecodingError::typeMismatch(key, "bool");
  return v.get<bool>();
}
std::optional<bool> optionalBool(const Json& o, const std::string& key) {
  const Json* v = find(o, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) throw DecodingError::typeMismatch(key, "bool");
  return v->get<bool>();
}

}  // namespace platform::json

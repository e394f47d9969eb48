#pragma once

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Json.hpp"

#include <optional>
#include <string>

namespace platform::json {

/// The error of decoding a record from JSON: a missing required key, a value
/// of the wrong type, or data that is not a JSON object.
class DecodingError : public Error {
 public:
  static DecodingError keyNotFound(const std::string& key);
  static DecodingError typeMismatch(const std::string& key, const std::string& expected);
  static DecodingError dataCorrupted(const std::string& detail);

 private:
  using Error::Error;
};

/// Required and optional fields of a JSON object. A missing optional key and
/// an explicit null both give an absent value; a present value of the wrong
/// type is a `typeMismatch`.
double requireNumber(const Json& object, const std::string& key);
std::optional<double> optionalNumber(const Json& object, const std::string& key);
long long requireInteger(const Json& object, const std::string& key);
std::optional<long long> optionalInteger(const Json& object, const std::string& key);
std::string requireString(const Json& object, const std::string& key);
std::optional<std::string> optionalString(const Json& object, const std::string& key);
bool requireBool(const Json& object, const std::string& key);
std::optional<bool> optionalBool(const Json& object, const std::string& key);
/// Throws `dataCorrupted` unless `value` is an object.
void requireObject(const Json& value);

}  // namespace platform::json

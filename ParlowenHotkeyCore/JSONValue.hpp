#pragma once

#include "Platform/Core/Json.hpp"

#include <map>
#include <string>
#include <variant>

namespace parlowen {

/// One scalar of a transcript's quality map: a string, a double or a Boolean.
/// Whole numbers are held as doubles too. There is no null, array or object:
/// such values are dropped where JSON is turned into `JSONValue`.
class JSONValue {
 public:
  enum class Kind { string, double_, bool_ };

  static JSONValue string(std::string value) { return JSONValue(Payload(std::in_place_index<0>, std::move(value))); }
  static JSONValue double_(double value) { return JSONValue(Payload(std::in_place_index<1>, value)); }
  static JSONValue bool_(bool value) { return JSONValue(Payload(std::in_place_index<2>, value)); }

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  /// The payload when the value is of that case, else null.
  const std::string* asString() const { return std::get_if<0>(&payload_); }
  const double* asDouble() const { return std::get_if<1>(&payload_); }
  const bool* asBool() const { return std::get_if<2>(&payload_); }

  /// The payload alone as JSON: a string, a number or true/false.
  platform::Json encode() const;

 private:
  using Payload = std::variant<std::string, double, bool>;
  explicit JSONValue(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

/// A quality map: one JSON object member per entry.
using JSONValueMap = std::map<std::string, JSONValue>;

platform::Json encode(const JSONValueMap& map);

}  // namespace parlowen

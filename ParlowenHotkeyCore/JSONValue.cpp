/*
 * Turns quality-map scalars into platform JSON: each value converts its own variant case, and a
 * map becomes an object keyed by entry.
 */
#include "ParlowenHotkeyCore/JSONValue.hpp"

#include <nlohmann/json.hpp>

namespace parlowen {

platform::Json JSONValue::encode() const {
  return std::visit([](const auto& v) { return platform::Json(v); }, payload_);
}

platform::Json encode(const JSONValueMap& map) {
  platform::Json out = platform::Json::object();
  for (const auto& [key, value] : map) out[key] = value.encode();
  return out;
}

}  // namespace parlowen

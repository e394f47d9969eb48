#pragma once

// JSON values are nlohmann::json. Public headers include only the forward
// declarations; sources that build or read JSON include <nlohmann/json.hpp>.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace platform {

/// Objects keep their keys in insertion order, so records encode their
/// fields in declaration order.
using Json = nlohmann::ordered_json;
using OrderedJson = nlohmann::ordered_json;

namespace json {
/// Parses text; throws `platform::Error` (case "invalidJSON") with the
/// parser's message on malformed input.
Json parse(std::string_view text);
/// Reads and parses a file; throws `SystemError` when it cannot be read.
Json parseFile(const std::string& path);
}  // namespace json

}  // namespace platform

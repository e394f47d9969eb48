#pragma once

// JSON values are nlohmann::json. Public headers include only the forward
// declarations; sources that build or read JSON include <nlohmann/json.hpp>.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// Objects keep their keys in insertion order, so records encode their
/// fields in declaration order.
using Json = nlohmann::ordered_json;
using OrderedJson = nlohmann::ordered_json;

namespace json {

/// Bounds on a JSON document that comes from outside the program (a file on
/// disk, a server's reply). A hostile document nested tens of thousands of
/// levels deep would otherwise exhaust the stack of whoever walks, copies or
/// prints the parsed value, and a huge one exhausts memory.
struct Limits {
  size_t maxBytes = 16u << 20;  ///< the text's length
  size_t maxDepth = 256;        ///< nested arrays and objects
};

/// Why `text` breaks `limits` ("it is nested deeper than 256 levels", "it is
/// larger than 16777216 bytes"), or absent when it keeps them. A linear scan
/// that needs no recursion; brackets inside strings do not count. Readers
/// that report their own error call this before parsing.
std::optional<std::string> limitViolation(std::string_view text, const Limits& limits = {});

/// Parses text; throws `platform::Error` (case "invalidJSON") with the
/// parser's message on malformed input, and with the reason when the text
/// breaks `limits`.
Json parse(std::string_view text, const Limits& limits = {});
/// Reads and parses a regular file of at most `limits.maxBytes`; throws
/// `SystemError` when it cannot be read (a FIFO, a device, too large).
Json parseFile(const std::string& path, const Limits& limits = {});
}  // namespace json

}  // namespace platform

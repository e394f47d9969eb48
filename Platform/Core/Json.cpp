/*
 * Checks JSON text against byte and nesting bounds before nlohmann's parser sees it. A broken
 * bound and a parser exception both become the same "invalidJSON" error. parseFile reads with the
 * byte bound as its cap, so an oversized file fails on reading, with a SystemError, before any
 * text is scanned.
 */
#include "Platform/Core/Json.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"

#include <nlohmann/json.hpp>

namespace platform::json {

std::optional<std::string> limitViolation(std::string_view text, const Limits& limits) {
  if (text.size() > limits.maxBytes)
    return "it is larger than " + std::to_string(limits.maxBytes) + " bytes";
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skipping the escaped character keeps an escaped quote, as in "a\"[", from ending the
        // string, so the bracket after it is not counted.
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limits.maxDepth)
          return "it is nested deeper than " + std::to_string(limits.maxDepth) + " levels";
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;  // a stray closer is the parser's to report
        break;
      default: break;
    }
  }
  return std::nullopt;
}

namespace {
[[noreturn]] void failInvalid(const std::string& detail) {
  throw Error("invalidJSON", "The data isn't valid JSON: " + detail, {diag::quoted(detail)});
}
}  // namespace

Json parse(std::string_view text, const Limits& limits) {
  if (auto violation = limitViolation(text, limits)) failInvalid(*violation);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    failInvalid(e.what());
  }
}

Json parseFile(const std::string& path, const Limits& limits) {
  return parse(files::readRegularText(path, limits.maxBytes), limits);
}

}  // namespace platform::json

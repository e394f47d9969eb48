/*
 * Parses Parakeet vocabulary JSON into a token-id map. `parse` checks the text against limits
 * before nlohmann parsing, then reads the array form by position or the object form through
 * `parseTokenIdKey`.
 */
#include "Sonavek/ASR/Parakeet/ParakeetVocabulary.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Json.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace sonavek::ParakeetVocabulary {

std::optional<int64_t> parseTokenIdKey(std::string_view key) {
  size_t i = 0;
  bool negative = false;
  if (!key.empty() && (key[0] == '+' || key[0] == '-')) {
    negative = key[0] == '-';
    i = 1;
  }
  // An empty key or a bare sign is rejected.
  if (i == key.size()) return std::nullopt;
  // Accumulate towards the negative side so that INT64_MIN fits.
  int64_t value = 0;
  constexpr int64_t minimum = std::numeric_limits<int64_t>::min();
  for (; i < key.size(); ++i) {
    const char c = key[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Stops the step that would go below INT64_MIN: after 922337203685477580, the digit 8 passes
    // and reaches INT64_MIN, while 9 fails.
    if (value < (minimum + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // An unsigned 9223372036854775808 reaches INT64_MIN, which has no positive counterpart.
  if (value == minimum) return std::nullopt;
  return -value;
}

std::optional<Vocabulary> parse(std::string_view text) {
  // Ordered, so that "the later entry wins" follows the document's order.
  nlohmann::ordered_json doc;
  if (const auto why = platform::json::limitViolation(text, platform::json::Limits{maxFileBytes, 16})) {
    throw platform::Error("invalidJSON", "The data isn't valid JSON: " + *why, {platform::diag::quoted(*why)});
  }
  try {
    doc = nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw platform::Error("invalidJSON", std::string("The data isn't valid JSON: ") + e.what(),
                          {platform::diag::quoted(e.what())});
  }
  if (!doc.is_array() && !doc.is_object()) {
    const std::string why = "JSON text did not start with array or object.";
    throw platform::Error("invalidJSON", "The data isn't valid JSON: " + why,
                          {platform::diag::quoted(why)});
  }
  Vocabulary vocabulary;
  if (doc.is_array()) {
    int64_t id = 0;
    for (const auto& item : doc) {
      if (!item.is_string()) return std::nullopt;
      vocabulary[id++] = item.get<std::string>();
    }
    return vocabulary;
  }
  // Every value is checked before any is stored, so a single non-string value makes the whole
  // object absent.
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) return std::nullopt;
  }
  for (const auto& [key, value] : doc.items()) {
    if (const auto id = parseTokenIdKey(key)) vocabulary[*id] = value.template get<std::string>();
  }
  return vocabulary;
}

}  // namespace sonavek::ParakeetVocabulary

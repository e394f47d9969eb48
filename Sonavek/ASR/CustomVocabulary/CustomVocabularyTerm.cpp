/*
 * Decodes vocabulary terms and the vocabulary config from JSON and encodes them back. Decoding is
 * strict: a missing required key, a wrong type or a number outside the range of float or int
 * throws a `DecodingError`. An optional key that is absent or null is left unset. The term
 * constructor clamps the minimum similarity to [0, 1] and stores the lower-cased text once.
 * `toJson` writes only the fields that are set, so unset options are left out rather than written
 * as null.
 */
#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyTerm.hpp"

#include "Platform/Core/JsonDecoding.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/ASR/Parakeet/JsonFloat.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

namespace sonavek {

using platform::Json;
using platform::json::DecodingError;

namespace {

// For example, 1.5 becomes 1 and -0.2 becomes 0.
std::optional<float> clampedSimilarity(std::optional<float> value) {
  if (!value) return std::nullopt;
  return std::clamp(*value, 0.0f, 1.0f);
}

/// A JSON number as a 32-bit float; a finite number beyond the float range
/// does not fit and fails, as it would not round-trip.
float toFloat(double value, const std::string& key) {
  // Only finite values are checked, so 1e39 throws. Any value within the float range is narrowed
  // by the cast.
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
    throw DecodingError::dataCorrupted("Parsed JSON number for “" + key + "” does not fit in Float.");
  }
  return static_cast<float>(value);
}

std::optional<float> optionalFloat(const Json& object, const std::string& key) {
  const auto value = platform::json::optionalNumber(object, key);
  if (!value) return std::nullopt;
  return toFloat(*value, key);
}

int toInt(long long value, const std::string& key) {
  if (value < INT_MIN || value > INT_MAX) {
    throw DecodingError::dataCorrupted("Parsed JSON number for “" + key + "” does not fit in Int.");
  }
  return static_cast<int>(value);
}

// An explicit null counts the same as a missing key, so "aliases": null leaves the aliases unset.
const Json* presentValue(const Json& object, const std::string& key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::vector<int>> optionalIntArray(const Json& object, const std::string& key) {
  const Json* value = presentValue(object, key);
  if (!value) return std::nullopt;
  if (!value->is_array()) throw DecodingError::typeMismatch(key, "array");
  std::vector<int> out;
  out.reserve(value->size());
  for (const Json& element : *value) {
    // Integral floats count as integers, as the shared field readers take them.
    if (element.is_number_unsigned()) {
      const auto v = element.get<unsigned long long>();
      out.push_back(toInt(v > INT_MAX ? LLONG_MAX : static_cast<long long>(v), key));
    } else if (element.is_number_integer()) {
      out.push_back(toInt(element.get<long long>(), key));
    } else if (element.is_number_float() && std::isfinite(element.get<double>()) &&
               std::floor(element.get<double>()) == element.get<double>()) {
      const double d = element.get<double>();
      out.push_back(toInt(d < INT_MIN || d > INT_MAX ? LLONG_MAX : static_cast<long long>(d), key));
    } else {
      throw DecodingError::typeMismatch(key, "integer");
    }
  }
  return out;
}

std::optional<std::vector<std::string>> optionalStringArray(const Json& object, const std::string& key) {
  const Json* value = presentValue(object, key);
  if (!value) return std::nullopt;
  if (!value->is_array()) throw DecodingError::typeMismatch(key, "array");
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const Json& element : *value) {
    // A single non-string element fails the whole array.
    if (!element.is_string()) throw DecodingError::typeMismatch(key, "string");
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text_(std::move(text)),
      weight_(weight),
      aliases_(std::move(aliases)),
      tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)),
      minSimilarity_(clampedSimilarity(minSimilarity)),
      textLowercased_(platform::text::lowercased(text_)) {}

// Only "text" is required; each other key may be absent or null.
CustomVocabularyTerm CustomVocabularyTerm::fromJson(const Json& object) {
  platform::json::requireObject(object);
  return CustomVocabularyTerm(platform::json::requireString(object, "text"), optionalFloat(object, "weight"),
                              optionalStringArray(object, "aliases"), optionalIntArray(object, "tokenIds"),
                              optionalIntArray(object, "ctcTokenIds"), optionalFloat(object, "minSimilarity"));
}

Json CustomVocabularyTerm::toJson() const {
  Json out = Json::object();
  out["text"] = text_;
  if (weight_) out["weight"] = jsonFloat(*weight_);
  if (aliases_) out["aliases"] = *aliases_;
  if (tokenIds_) out["tokenIds"] = *tokenIds_;
  if (ctcTokenIds_) out["ctcTokenIds"] = *ctcTokenIds_;
  if (minSimilarity_) out["minSimilarity"] = jsonFloat(*minSimilarity_);
  return out;
}

CustomVocabularyConfig CustomVocabularyConfig::fromJson(const Json& object) {
  platform::json::requireObject(object);
  CustomVocabularyConfig config;
  config.alpha = optionalFloat(object, "alpha");
  // A null "terms" counts as missing. "alpha" is decoded first, so a bad alpha is reported before
  // any error in the terms.
  const Json* terms = presentValue(object, "terms");
  if (!terms) throw DecodingError::keyNotFound("terms");
  if (!terms->is_array()) throw DecodingError::typeMismatch("terms", "array");
  // The first term that fails to decode fails the whole config.
  for (const Json& term : *terms) config.terms.push_back(CustomVocabularyTerm::fromJson(term));
  config.minCtcScore = optionalFloat(object, "minCtcScore");
  config.minSimilarity = optionalFloat(object, "minSimilarity");
  config.minCombinedConfidence = optionalFloat(object, "minCombinedConfidence");
  // Read as a wide integer and then range-checked, so a value such as 3000000000 throws.
  if (const auto length = platform::json::optionalInteger(object, "minTermLength")) {
    config.minTermLength = toInt(*length, "minTermLength");
  }
  return config;
}

Json CustomVocabularyConfig::toJson() const {
  Json out = Json::object();
  if (alpha) out["alpha"] = jsonFloat(*alpha);
  Json list = Json::array();
  for (const auto& term : terms) list.push_back(term.toJson());
  // "terms" is always written, even when it is empty, since decoding requires the key.
  out["terms"] = std::move(list);
  if (minCtcScore) out["minCtcScore"] = jsonFloat(*minCtcScore);
  if (minSimilarity) out["minSimilarity"] = jsonFloat(*minSimilarity);
  if (minCombinedConfidence) out["minCombinedConfidence"] = jsonFloat(*minCombinedConfidence);
  if (minTermLength) out["minTermLength"] = *minTermLength;
  return out;
}

}  // namespace sonavek

#include "Sonavek/ASR/CustomVocabulary/ContextBiasingConstants.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/Text/Text.hpp"

#include <optional>
#include <string>

namespace sonavek {

namespace {

// Values are taken as written: no range limits, so a pivot of 0 or a
// similarity above 1 takes effect unchanged. A value that does not parse
// counts as unset.

std::optional<int64_t> envInt(const std::string& name) {
  const auto value = platform::env::get(name);
  if (!value) return std::nullopt;
  return platform::numtext::parseInteger(*value);
}

std::optional<float> envFloat(const std::string& name) {
  const auto value = platform::env::get(name);
  if (!value) return std::nullopt;
  return platform::numtext::parseFloat(*value);
}

std::optional<bool> envBool(const std::string& name) {
  const auto value = platform::env::get(name);
  if (!value) return std::nullopt;
  const std::string lower = platform::text::lowercased(*value);
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

}  // namespace

int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() {
  return envInt("SONAV_CBW_TAPER_PIVOT").value_or(1);
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
  return envFloat("SONAV_CBW_TAPER_EXP").value_or(2.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
  return envFloat("SONAV_SPOTTER_MIN_SIM").value_or(0.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
  return envFloat("SONAV_SPOTTER_MIN_SIM_MULTI").value_or(0.0f);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled() {
  return envBool("SONAV_SPOTTER_RESCUE").value_or(true);
}

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(int64_t vocabSize) {
  float minSimilarity = 0.50f;
  if (vocabSize > extraLargeVocabThreshold) {
    minSimilarity = 0.60f;
  } else if (vocabSize > largeVocabThreshold) {
    minSimilarity = 0.55f;
  }
  // The same weight at every size; larger vocabularies ask for closer text instead.
  return {minSimilarity, 4.5f};
}

}  // namespace sonavek

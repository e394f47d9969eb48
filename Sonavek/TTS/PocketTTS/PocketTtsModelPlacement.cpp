/*
 * Maps each PocketTtsModelPlacement value to its text form and parses that text back into a value.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsModelPlacement.hpp"

namespace sonavek {

std::string_view rawValue(PocketTtsModelPlacement placement) {
  switch (placement) {
    case PocketTtsModelPlacement::gpu: return "gpu";
    case PocketTtsModelPlacement::ane: return "ane";
    case PocketTtsModelPlacement::aneState: return "ane-state";
  }
  // This is reached only by a value outside the three enumerators, which then reads as "gpu".
  return "gpu";
}

// Matching is exact and case-sensitive, so "GPU" or "ane_state" yields nullopt.
std::optional<PocketTtsModelPlacement> pocketTtsModelPlacement(std::string_view raw) {
  for (const auto placement : {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane,
                               PocketTtsModelPlacement::aneState}) {
    if (rawValue(placement) == raw) return placement;
  }
  return std::nullopt;
}

}  // namespace sonavek

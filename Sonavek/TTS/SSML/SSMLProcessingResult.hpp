#pragma once

#include "Sonavek/TTS/SSML/TtsPhoneticOverride.hpp"

#include <string>
#include <vector>

namespace sonavek {

/// Plain text for a voice and the pronunciations its markup forced.
struct SSMLProcessingResult {
  std::string text;
  /// One per applied phoneme element, by ascending word index.
  std::vector<TtsPhoneticOverride> phoneticOverrides;

  bool operator==(const SSMLProcessingResult&) const = default;
};

}  // namespace sonavek

#pragma once

#include <cstdint>
#include <string>

namespace sonavek {

/// What one call of a single-pass utterance recogniser (Paraformer or
/// SenseVoice) made of its audio: the text, and how many of the
/// preprocessor's feature frames it heard. Frames past the recogniser's
/// limit are left out, so a caller can tell how much audio went unheard.
struct UtteranceTranscript {
  std::string text;
  /// Feature frames the preprocessor made of the audio.
  int64_t featureFrames = 0;
  /// Of those, the frames the recogniser used: the first ones, at most its
  /// frame limit.
  int64_t framesUsed = 0;

  /// The frames past the limit, which nothing heard.
  int64_t framesDropped() const { return featureFrames - framesUsed; }

  bool operator==(const UtteranceTranscript&) const = default;
};

}  // namespace sonavek

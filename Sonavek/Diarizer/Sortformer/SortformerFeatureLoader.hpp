#pragma once

#include "Sonavek/Diarizer/Sortformer/SortformerConfig.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sonavek {

/// A whole recording's mel features, handed out chunk by chunk: the first
/// chunk without left context, later ones with `lc` mel frames of it, every
/// one with its whole right context (a last core without it is never formed).
struct SortformerFeatureLoader {
  struct Chunk {
    std::vector<float> chunkFeatures;  ///< mel frames, time-major
    int64_t chunkLength = 0;           ///< valid mel frames
    int64_t leftOffset = 0;            ///< left-context mel frames in front of the core
    int64_t rightOffset = 0;           ///< right-context mel frames after it
  };

  int64_t numChunks = 0;  ///< max(0, (featLength − rc) / chunkLen); reported only
  int64_t lc = 0;         ///< left context, mel frames
  int64_t rc = 0;         ///< right context, mel frames
  int64_t chunkLen = 0;   ///< chunk core, mel frames
  int64_t melFeatures = 0;
  std::vector<float> featSeq;
  int64_t featLength = 0;     ///< valid mel frames
  int64_t featSeqLength = 0;  ///< mel frames stored in featSeq
  int64_t startFeat = 0;
  int64_t endFeat = 0;

  /// Computes the mel features of all of `audio` (16 kHz mono) once: 128
  /// bands, FFT 512, hop 160, window 400 (symmetric Hann), 0 to 8000 Hz,
  /// pre-emphasis 0.97, log floor 2^-24 added, centre padding.
  SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);

  /// The next chunk, or absent when no further chunk can be formed (and
  /// from then on).
  std::optional<Chunk> next();
};

}  // namespace sonavek

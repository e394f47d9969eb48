/*
 * Turns a whole recording into mel features once and then hands them out as model chunks. The
 * constructor converts the config's core and context sizes from model frames to mel frames and
 * runs the front end. `next()` then moves the cursor `startFeat` forward one core per call.
 */
#include "Sonavek/Diarizer/Sortformer/SortformerFeatureLoader.hpp"

#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>

namespace sonavek {

// Sizes are scaled by the subsampling factor. For example, a factor of 8 makes a core of 6 model
// frames 48 mel frames.
SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio)
    : lc(config.chunkLeftContext * config.subsamplingFactor),
      rc(config.chunkRightContext * config.subsamplingFactor),
      chunkLen(config.chunkLen * config.subsamplingFactor),
      melFeatures(config.melFeatures) {
  AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, std::ldexp(1.0f, -24),
                          AudioMelSpectrogram::LogFloorMode::additive, false);
  auto result = mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
  featSeq = std::move(result.mel);
  featLength = result.melLength;
  featSeqLength = result.numFrames;
  // Example: with featLength 1000, rc 56 and chunkLen 48, (1000 − 56) / 48 gives 19 chunks.
  numChunks = chunkLen > 0 ? std::max<int64_t>(0, (featLength - rc) / chunkLen) : 0;
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
  // A core can be shorter than `chunkLen` only at the end of the features. Example: with startFeat
  // 960 and featLength 1000, endFeat is 1000, and 1000 < 1000 + 56 ends the walk. The cursor stays
  // put, so later calls are absent as well.
  endFeat = std::min(startFeat + chunkLen, featLength);
  if (startFeat >= endFeat) return std::nullopt;
  if (featLength < endFeat + rc) return std::nullopt;
  Chunk chunk;
  // The first chunk has offset 0. Later chunks get up to `lc` frames, fewer when the cursor is
  // nearer the start.
  chunk.leftOffset = std::min(startFeat, lc);
  const int64_t first = startFeat - chunk.leftOffset;
  const int64_t last = endFeat + rc;
  // Frames past the stored features (never with the loader's own front end)
  // read as absent rather than past the array.
  const auto available = static_cast<int64_t>(featSeq.size()) / std::max<int64_t>(1, melFeatures);
  // Copies are clamped to the whole frames stored, so `chunkFeatures` can hold fewer frames than
  // `chunkLength` claims.
  const int64_t copied = std::max<int64_t>(0, std::min(last, available) - first);
  chunk.chunkFeatures.assign(featSeq.begin() + first * melFeatures, featSeq.begin() + (first + copied) * melFeatures);
  chunk.chunkLength = std::max<int64_t>(0, std::min(last - first, featSeqLength - first));
  chunk.rightOffset = rc;
  startFeat = endFeat;
  return chunk;
}

}  // namespace sonavek

#pragma once

#include "Platform/Audio/PCMBuffer.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sonavek {

class AudioConverter;
class Tokenizer;

/// Stateless steps that streaming recognisers share: buffering converted
/// audio, resetting the shared counters, the final partial chunk, token text.
struct StreamingAsrUtils {
  /// Converts the buffer and appends the samples; on a conversion error the
  /// list is unchanged.
  static void appendAudio(const platform::audio::PCMBuffer& buffer, const AudioConverter& converter,
                          std::vector<float>& audioBuffer);
  static void resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                               int& processedChunks);
  /// Empty buffer: false, nothing called. Otherwise pads the buffer with
  /// zeros to `chunkSamples` when shorter, hands its first `chunkSamples` to
  /// `processChunk`, empties it and returns true; an error of `processChunk`
  /// is thrown and the buffer keeps its (padded) content.
  static bool processRemainingAudio(std::vector<float>& audioBuffer, size_t chunkSamples,
                                    const std::function<void(const std::vector<float>&)>& processChunk);
  /// The pieces of the known ids joined, "▁" as a blank, blanks and tabs
  /// trimmed at both ends.
  static std::string decodeTokens(const std::vector<int64_t>& ids, const Tokenizer& tokenizer);
};

}  // namespace sonavek

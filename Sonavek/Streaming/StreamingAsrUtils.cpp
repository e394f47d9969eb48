/*
 * Helpers that streaming recognisers call on their own buffers. Converted audio is appended to a
 * sample list the caller owns, and a reset clears that list and the token list and zeroes the
 * counter together. A short tail is zero-padded into one final chunk, and token ids become text
 * through the tokenizer. Nothing is kept between calls.
 */
#include "Sonavek/Streaming/StreamingAsrUtils.hpp"

#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Streaming/Tokenizer.hpp"

namespace sonavek {

void StreamingAsrUtils::appendAudio(const platform::audio::PCMBuffer& buffer, const AudioConverter& converter,
                                    std::vector<float>& audioBuffer) {
  // Conversion runs before the insert, so a throwing converter leaves audioBuffer untouched.
  const std::vector<float> samples = converter.resampleBuffer(buffer);
  audioBuffer.insert(audioBuffer.end(), samples.begin(), samples.end());
}

void StreamingAsrUtils::resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                                         int& processedChunks) {
  audioBuffer.clear();
  accumulatedTokenIds.clear();
  processedChunks = 0;
}

bool StreamingAsrUtils::processRemainingAudio(std::vector<float>& audioBuffer, size_t chunkSamples,
                                              const std::function<void(const std::vector<float>&)>& processChunk) {
  if (audioBuffer.empty()) return false;
  // Example: a 1000-sample tail with chunkSamples 2560 gains 1560 zeros. A longer buffer is not
  // trimmed; only its first chunkSamples reach processChunk, and the rest is lost in the clear.
  if (audioBuffer.size() < chunkSamples) audioBuffer.resize(chunkSamples, 0.0f);
  const std::vector<float> chunk(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
  processChunk(chunk);
  audioBuffer.clear();
  return true;
}

std::string StreamingAsrUtils::decodeTokens(const std::vector<int64_t>& ids, const Tokenizer& tokenizer) {
  return tokenizer.decode(ids);
}

}  // namespace sonavek

/*
 * Turns a chunk of audio and a list of per-speaker activity masks into speaker embeddings, running
 * the embedding model once for each mask that is active enough. getEmbeddings allocates one
 * waveform buffer and one mask buffer per call and fills the waveform once. For each mask it then
 * rewrites the mask buffer, runs the model on both buffers and reads the first 256 values of
 * "embedding" through extractEmbeddingOptimized. Short audio, and the mask frames it covers, are
 * stretched by repetition with tileByDoubling.
 */
#include "Sonavek/Diarizer/Online/EmbeddingExtractor.hpp"

#include "Sonavek/Diarizer/Core/DiarizerError.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace sonavek {

namespace {
// Repeats values[0, filled) until `length` values are filled, each copy
// doubling the filled stretch (the last one cut to fit).
void tileByDoubling(float* values, size_t filled, size_t length) {
  // With nothing filled the loop below would copy zero values forever, so it returns at once.
  if (filled == 0) return;
  size_t p = filled;
  while (p < length) {
    // Each copy is no longer than what is already filled, so source and destination never overlap
    // and memcpy is valid; e.g. filled 3, length 10 copies 3 values (to 6), then 4 (to 10).
    const size_t n = std::min(length - p, p);
    std::memcpy(values + p, values, n * sizeof(float));
    p += n;
  }
}
}  // namespace

EmbeddingExtractor::EmbeddingExtractor(std::shared_ptr<platform::ml::Model> embeddingModel)
    : wespeakerModel_(std::move(embeddingModel)), logger_("EmbeddingExtractor") {
  logger_.info("EmbeddingExtractor ready with ANE memory optimizer");
}

void EmbeddingExtractor::fillWaveformBuffer(std::span<const float> audio, platform::ml::MultiArray& buffer) const {
  // Rows of 160000 values need no padding, so the buffer is one flat run.
  auto* values = static_cast<float*>(buffer.dataPointer());
  // The count spans all three rows, so audio longer than one row spills into rows 1 and 2, while
  // shorter audio is tiled only within row 0.
  const size_t capacity = static_cast<size_t>(buffer.count());
  const size_t n = std::min(capacity, audio.size());
  if (n > 0) std::memcpy(values, audio.data(), n * sizeof(float));
  // E.g. 40000 samples become four back-to-back copies filling 160000.
  if (n > 0 && n < static_cast<size_t>(kWaveformSamples)) tileByDoubling(values, n, kWaveformSamples);
}

std::vector<float> EmbeddingExtractor::extractEmbeddingOptimized(const platform::ml::MultiArray& output,
                                                                 int64_t speakerIndex) {
  try {
    // The view starts speakerIndex × 256 values in; getEmbeddings always passes 0, so the first
    // embedding is read.
    const auto view = memoryOptimizer_.createZeroCopyView(output, {static_cast<int64_t>(kEmbeddingSize)},
                                                          static_cast<int64_t>(kEmbeddingSize) * speakerIndex);
    return view.toFloats();
  } catch (const DiarizerError&) {
    // An output too small for a whole embedding is never read past its end.
    return std::vector<float>(kEmbeddingSize, 0.0f);
  }
}

std::vector<std::vector<float>> EmbeddingExtractor::getEmbeddings(std::span<const float> audio,
                                                                  const std::vector<std::vector<float>>& masks,
                                                                  float minActivityThreshold) {
  using platform::ml::ArrayDataType;
  // No masks means no buffers are allocated and the model is not run.
  if (masks.empty()) return {};
  // The mask buffer's width comes from the first mask only; longer masks are cut to it below.
  const int64_t frames = static_cast<int64_t>(masks[0].size());
  platform::ml::MultiArray waveform = memoryOptimizer_.createAlignedArray({3, kWaveformSamples}, ArrayDataType::float32);
  platform::ml::MultiArray maskBuffer = memoryOptimizer_.createAlignedArray({3, frames}, ArrayDataType::float32);
  fillWaveformBuffer(audio, waveform);

  const int64_t n = static_cast<int64_t>(audio.size());
  // Mask frames backed by real audio, rounded to nearest and capped at the mask width; e.g. 589
  // frames and 80000 samples give (589×80000 + 80000) / 160000 = 295.
  const int64_t covered = std::min<int64_t>(frames, (frames * n + kWaveformSamples / 2) / kWaveformSamples);

  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(masks.size());
  for (const auto& mask : masks) {
    float activity = 0;
    for (float v : mask) activity += v;
    // The threshold is compared with a sum, not a mean, so a longer mask reaches it more easily.
    if (activity < minActivityThreshold) {
      embeddings.emplace_back(kEmbeddingSize, 0.0f);
      continue;
    }
    // Clearing first keeps the previous mask's values out of this run; only row 0 is written
    // afterwards, so rows 1 and 2 stay zero.
    std::memset(maskBuffer.dataPointer(), 0, maskBuffer.storageBytes());
    auto* row = static_cast<float*>(maskBuffer.dataPointer());
    const size_t take = std::min({static_cast<size_t>(covered), mask.size(), static_cast<size_t>(frames)});
    if (take > 0) std::memcpy(row, mask.data(), take * sizeof(float));
    const size_t length = std::min(mask.size(), static_cast<size_t>(frames));
    // Frames beyond the covered ones repeat them up to the mask's own length; when no frame is
    // covered the row stays all zero.
    if (take >= 1 && take < length) tileByDoubling(row, take, length);

    const ZeroCopyDiarizerFeatureProvider provider(
        std::map<std::string, platform::ml::FeatureValue>{{"waveform", waveform}, {"mask", maskBuffer}});
    prefetchToNeuralEngine(waveform);
    prefetchToNeuralEngine(maskBuffer);
    const auto output = wespeakerModel_->prediction(provider);
    const auto embedding = output.multiArray("embedding");
    embeddings.push_back(embedding ? extractEmbeddingOptimized(*embedding, 0)
                                   : std::vector<float>(kEmbeddingSize, 0.0f));
  }
  return embeddings;
}

}  // namespace sonavek

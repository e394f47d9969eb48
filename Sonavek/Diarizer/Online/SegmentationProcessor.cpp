/*
 * Runs the segmentation model on one chunk and turns each frame's powerset class scores into 0/1
 * activity for three local speakers. getSegments copies the chunk into a freshly allocated input,
 * runs the model and hands "segments" to processSegmentsOptimized. That method copies batch 0 into
 * nested vectors wrapped as a single chunk and passes them to powersetConversionOptimized. The
 * conversion picks each frame's best class and marks that class's speakers, either in a scratch
 * array from the shared optimizer or, when that allocation throws DiarizerError, through
 * powersetConversionFallback, which writes the same marks directly.
 */
#include "Sonavek/Diarizer/Online/SegmentationProcessor.hpp"

#include "Sonavek/Diarizer/Core/DiarizerError.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

namespace sonavek {

namespace {

// The local speakers of each powerset class.
const std::array<std::vector<int>, SegmentationProcessor::kPowersetClasses> kSpeakersOfClass = {
    std::vector<int>{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}};

// The class with the highest score; the lowest index wins ties; -1 for no scores.
int bestClassOf(const std::vector<float>& row) {
  // Only a strictly higher score replaces the best, so the earliest maximum wins; e.g. scores
  // {0.2, 0.7, 0.7} give class 1.
  if (row.empty()) return -1;
  size_t best = 0;
  for (size_t c = 1; c < row.size(); ++c) {
    if (row[c] > row[best]) best = c;
  }
  return static_cast<int>(best);
}

}  // namespace

SegmentationProcessor::SegmentationProcessor()
    : logger_("Segmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationProcessor::Result SegmentationProcessor::getSegments(std::span<const float> audioChunk,
                                                                 const platform::ml::Model& segmentationModel,
                                                                 int64_t chunkSize) const {
  using platform::ml::ArrayDataType;
  platform::ml::MultiArray input = memoryOptimizer_->createAlignedArray({1, 1, chunkSize}, ArrayDataType::float32);
  // The array is zero-filled: a short slice stays padded with silence. The
  // innermost axis is contiguous whatever padding the rows get.
  const size_t count = std::min(static_cast<size_t>(std::max<int64_t>(chunkSize, 0)), audioChunk.size());
  // A negative chunkSize counts as zero and copies nothing; audio longer than chunkSize is cut.
  if (count > 0) std::memcpy(input.dataPointer(), audioChunk.data(), count * sizeof(float));

  const ZeroCopyDiarizerFeatureProvider provider(std::map<std::string, platform::ml::FeatureValue>{{"audio", input}});
  prefetchToNeuralEngine(input);
  // The whole output provider is returned alongside the segments, so every output of this run
  // stays available to the caller.
  platform::ml::DictionaryFeatureProvider output = segmentationModel.prediction(provider);
  const auto segments = output.multiArray("segments");
  // Only a missing output is caught here; a bad shape is rejected in processSegmentsOptimized.
  if (!segments) throw DiarizerError::processingFailed("Missing segments output from segmentation model");
  return Result{processSegmentsOptimized(*segments), std::move(output)};
}

SegmentationProcessor::Segments SegmentationProcessor::processSegmentsOptimized(
    const platform::ml::MultiArray& output) const {
  const auto& shape = output.shape();
  // Another layout would be read outside the class table.
  if (shape.size() != 3 || shape[2] > kPowersetClasses) {
    throw DiarizerError::processingFailed("Unexpected segments output shape from segmentation model");
  }
  // A batch of zero yields no frames instead of reading batch 0; any batches after the first are
  // ignored.
  const int64_t frames = shape[0] > 0 ? shape[1] : 0;
  const int64_t classes = shape[2];
  // One chunk holds all frames, giving the [chunk][frame][class] layout the conversion reads.
  Segments scores(1);
  scores[0].reserve(static_cast<size_t>(frames));
  for (int64_t f = 0; f < frames; ++f) {
    std::vector<float> row(static_cast<size_t>(classes));
    for (int64_t c = 0; c < classes; ++c) row[static_cast<size_t>(c)] = static_cast<float>(output.value({0, f, c}));
    scores[0].push_back(std::move(row));
  }
  return powersetConversionOptimized(scores);
}

SegmentationProcessor::Segments SegmentationProcessor::powersetConversionOptimized(const Segments& scores) const {
  const size_t chunks = scores.size();
  // Every chunk gets chunk 0's frame count: shorter chunks leave their remaining frames at zero,
  // longer ones are cut.
  const size_t frames = chunks > 0 ? scores[0].size() : 0;
  platform::ml::MultiArray scratch;
  try {
    scratch = memoryOptimizer_->createAlignedArray(
        {static_cast<int64_t>(chunks), static_cast<int64_t>(frames), 3}, platform::ml::ArrayDataType::float32);
  } catch (const DiarizerError&) {
    // Only a DiarizerError from allocation switches to the fallback; any other exception
    // propagates.
    return powersetConversionFallback(scores);
  }
  Segments result(chunks, std::vector<std::vector<float>>(frames, std::vector<float>(3, 0.0f)));
  for (size_t i = 0; i < chunks; ++i) {
    for (size_t j = 0; j < frames && j < scores[i].size(); ++j) {
      const int best = bestClassOf(scores[i][j]);
      // An empty score row, as from an output with zero classes, leaves the frame silent.
      if (best < 0) continue;
      for (int s : kSpeakersOfClass[static_cast<size_t>(best)]) {
        // E.g. best class 5 is {0, 2}, so speakers 0 and 2 are set to 1.
        scratch.setValue({static_cast<int64_t>(i), static_cast<int64_t>(j), s}, 1.0);
      }
    }
  }
  // All three speaker columns are copied back, the unmarked ones included.
  for (size_t i = 0; i < chunks; ++i) {
    for (size_t j = 0; j < frames; ++j) {
      for (int s = 0; s < 3; ++s) {
        result[i][j][static_cast<size_t>(s)] =
            static_cast<float>(scratch.value({static_cast<int64_t>(i), static_cast<int64_t>(j), s}));
      }
    }
  }
  return result;
}

// The same rules as the scratch path, written straight into zeroed result vectors, so unmarked
// speakers stay 0.
SegmentationProcessor::Segments SegmentationProcessor::powersetConversionFallback(const Segments& scores) {
  const size_t chunks = scores.size();
  const size_t frames = chunks > 0 ? scores[0].size() : 0;
  Segments result(chunks, std::vector<std::vector<float>>(frames, std::vector<float>(3, 0.0f)));
  for (size_t i = 0; i < chunks; ++i) {
    for (size_t j = 0; j < frames && j < scores[i].size(); ++j) {
      const int best = bestClassOf(scores[i][j]);
      if (best < 0) continue;
      for (int s : kSpeakersOfClass[static_cast<size_t>(best)]) result[i][j][static_cast<size_t>(s)] = 1.0f;
    }
  }
  return result;
}

}  // namespace sonavek

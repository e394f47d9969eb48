/*
 * Holds the diarizer's settings, grouped by stage. It can be built from the groups or from a flat
 * list, and it derives the window and step sizes in samples. `validate` throws on the first rule
 * that fails, in a fixed order. `withSpeakers` returns copies that carry either a speaker range or
 * an exact count.
 */
#include "Sonavek/Diarizer/Offline/OfflineDiarizerConfig.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace sonavek {

namespace {

// 2^63 is exact as a double, while the int64 maximum is not and would round up to it, so this
// bound is the comparison point.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Truncates toward zero, saturating outside the 64-bit range (NaN gives 0).
int64_t truncatedSamples(double v) {
  if (std::isnan(v)) return 0;
  if (v >= kTwoTo63) return std::numeric_limits<int64_t>::max();
  // -2^63 itself fits and goes through the cast.
  if (v < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::string num(double v) { return platform::numtext::shortest(v); }
std::string num(float v) { return platform::numtext::shortest(v); }

}  // namespace

OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering,
                                             VBx vbx, PostProcessing postProcessing, ZeroVoteReembed zeroVoteReembed,
                                             Export exportSettings, bool exposeChunkEmbeddings)
    : segmentation(std::move(segmentation)),
      embedding(std::move(embedding)),
      clustering(std::move(clustering)),
      vbx(std::move(vbx)),
      postProcessing(std::move(postProcessing)),
      zeroVoteReembed(std::move(zeroVoteReembed)),
      export_(std::move(exportSettings)),
      exposeChunkEmbeddings(exposeChunkEmbeddings) {}

// The flat form leaves the last three clustering fields empty, disables zero-vote re-embedding and
// turns off `exposeChunkEmbeddings`.
OfflineDiarizerConfig::OfflineDiarizerConfig(const Flat& f) {
  segmentation = Segmentation{f.windowDuration,         f.sampleRate,           f.segmentationMinDurationOn,
                              f.segmentationMinDurationOff, f.segmentationStepRatio, f.speechOnsetThreshold,
                              f.speechOffsetThreshold};
  embedding = Embedding{f.embeddingBatchSize, f.embeddingExcludeOverlap, f.minSegmentDuration, f.embeddingSkipStrategy};
  clustering = Clustering{f.clusteringThreshold, f.Fa, f.Fb, std::nullopt, std::nullopt, std::nullopt};
  vbx = VBx{f.maxVBxIterations, f.convergenceTolerance};
  postProcessing = PostProcessing{f.minGapDuration, f.exclusiveSegments};
  zeroVoteReembed = ZeroVoteReembed::disabled();
  export_ = Export{f.embeddingExportPath};
  exposeChunkEmbeddings = false;
}

int64_t OfflineDiarizerConfig::samplesPerWindow() const {
  // For example, 10.0 s at 16000 Hz gives 160000 samples; NaN gives 0 and huge values saturate.
  return truncatedSamples(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

int64_t OfflineDiarizerConfig::samplesPerStep() const {
  // With stepRatio 0.1 and 160000 samples the step is 16000. The floor of 1 keeps the step above 0
  // even for a tiny ratio or an empty window.
  return std::max<int64_t>(1, truncatedSamples(segmentation.stepRatio * static_cast<double>(samplesPerWindow())));
}

void OfflineDiarizerConfig::validate() const {
  using E = OfflineDiarizationError;
  const auto& c = clustering;
  const auto& s = segmentation;
  // Each rule is written as !(…), so a NaN setting fails it, because every comparison with NaN is
  // false.
  if (!(c.threshold > 0 && c.threshold <= std::sqrt(2.0))) {
    throw E::invalidConfiguration("clustering.threshold must be within (0, sqrt(2)], got " + num(c.threshold));
  }
  if (!(c.warmStartFa > 0 && c.warmStartFb > 0)) {
    throw E::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" + num(c.warmStartFa) +
                                  ", Fb=" + num(c.warmStartFb) + ")");
  }
  if (!(s.windowDurationSeconds > 0)) {
    throw E::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                  num(s.windowDurationSeconds));
  }
  if (!(s.sampleRate >= 1)) throw E::invalidConfiguration("sampleRate must be positive");
  if (!(s.stepRatio > 0 && s.stepRatio <= 1)) {
    throw E::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " + num(s.stepRatio));
  }
  // The window in samples must be a whole 64-bit number; the step, a part of
  // it, then is too.
  const double windowSamples = s.windowDurationSeconds * static_cast<double>(s.sampleRate);
  // This also rejects an infinite or NaN product, for which the comparison is false.
  if (!(windowSamples < kTwoTo63)) {
    throw E::invalidConfiguration(
        "segmentation.windowDurationSeconds * sampleRate must be finite and below 2^63 samples, got " +
        num(windowSamples));
  }
  if (!(embedding.batchSize >= 1)) throw E::invalidBatchSize("embeddingBatchSize must be > 0");
  // The limit of 32 equals `PLDATransform::maxBatchSize`.
  if (!(embedding.batchSize <= 32)) throw E::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
  if (!(vbx.maxIterations >= 1)) {
    throw E::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
  }
  if (!(vbx.convergenceTolerance > 0)) throw E::invalidConfiguration("convergenceTolerance must be positive");
  if (!(embedding.minSegmentDurationSeconds >= 0)) {
    throw E::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
  }
  if (!(postProcessing.minGapDurationSeconds >= 0)) throw E::invalidConfiguration("minGapDuration must be >= 0");
  if (!(zeroVoteReembed.minDurationSeconds >= 0)) {
    throw E::invalidConfiguration("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
                                  num(zeroVoteReembed.minDurationSeconds));
  }
  if (!(s.minDurationOn >= 0)) throw E::invalidConfiguration("segmentation.minDurationOn must be >= 0");
  if (!(s.minDurationOff >= 0)) throw E::invalidConfiguration("segmentation.minDurationOff must be >= 0");
  if (!(s.speechOnsetThreshold >= 0 && s.speechOnsetThreshold <= 1)) {
    throw E::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " + num(s.speechOnsetThreshold));
  }
  // The onset is checked first, so this upper bound already lies in [0, 1]; for example, onset 0.5
  // with offset 0.6 is rejected.
  if (!(s.speechOffsetThreshold >= 0 && s.speechOffsetThreshold <= s.speechOnsetThreshold)) {
    throw E::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                  num(s.speechOffsetThreshold));
  }
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<int64_t> min,
                                                          std::optional<int64_t> max) const {
  // Works on a copy and leaves this configuration unchanged. Setting a range clears any exact
  // count, and the overload below does the reverse.
  OfflineDiarizerConfig copy = *this;
  copy.clustering.minSpeakers = min;
  copy.clustering.maxSpeakers = max;
  copy.clustering.numSpeakers.reset();
  return copy;
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(int64_t exactly) const {
  OfflineDiarizerConfig copy = *this;
  copy.clustering.numSpeakers = exactly;
  copy.clustering.minSpeakers.reset();
  copy.clustering.maxSpeakers.reset();
  return copy;
}

}  // namespace sonavek

/*
 * Sets up and runs the two-model embedding stage. The constructor checks that the FBANK and
 * embedding models expose the features the stage uses, and derives the audio input shape,
 * weight-frame count and batch limit from the model descriptions, throwing when a required feature
 * is absent. The prepare functions fill zeroed arrays of those shapes, and the run functions call
 * the models (or installed hooks for FBANK batches) and check their outputs. embedSpan embeds one
 * time span with uniform leading weights. The extractEmbeddings overloads turn a whole
 * segmentation result or raw samples into a finished chunk stream and hand it to the streamed
 * extraction.
 */
#include "Sonavek/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"
#include "Sonavek/Diarizer/Offline/ProfilingLog.hpp"
#include "Sonavek/Shared/Audio/ArrayAudioSampleSource.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace sonavek {

namespace {

using platform::ml::ArrayDataType;
using platform::ml::FeatureDescription;
using platform::ml::FeatureType;
using platform::ml::MultiArray;
using platform::ml::ShapeConstraint;

// This weight-frame count is used when the weights input declares no positive size.
constexpr int64_t kDefaultWeightFrames = 589;
// This is the upper bound for the model batch limit.
constexpr int64_t kMaxEmbeddingBatch = 32;

// A function-local static gives every extractor one shared logger for profiling lines.
const AppLogger& embeddingProfilingLogger() {
  static const AppLogger logger("OfflineEmbedding");
  return logger;
}

// The first enumerated shape of a constraint, or null.
const std::vector<int64_t>* firstEnumeratedShape(const FeatureDescription& d) {
  if (d.shapeConstraint.kind != ShapeConstraint::Kind::enumerated || d.shapeConstraint.enumeratedShapes.empty()) {
    return nullptr;
  }
  return &d.shapeConstraint.enumeratedShapes.front();
}

// Range constraints report their count of size ranges, and any other kind reports 0.
size_t sizeRangeCount(const FeatureDescription& d) {
  return d.shapeConstraint.kind == ShapeConstraint::Kind::range ? d.shapeConstraint.sizeRanges.size() : 0;
}

// The element count a feature's own shape declares: its last dimension, else
// the one before it.
int64_t resolveElementCount(const FeatureDescription* d, int64_t fallback) {
  // For example, [1, 589] gives 589, and [1, 589, 0] falls back to the 589 before the zero.
  // Without a positive last or second-to-last entry, the fallback is used.
  if (!d || d->shape.empty()) return fallback;
  if (d->shape.back() >= 1) return d->shape.back();
  if (d->shape.size() >= 2 && d->shape[d->shape.size() - 2] >= 1) return d->shape[d->shape.size() - 2];
  return fallback;
}

// Gives the rank of the first enumerated shape, else of the declared shape, else the number of
// size ranges, and 0 when none exist.
int64_t dimensionHint(const FeatureDescription& d) {
  if (const auto* e = firstEnumeratedShape(d); e && !e->empty()) return static_cast<int64_t>(e->size());
  if (!d.shape.empty()) return static_cast<int64_t>(d.shape.size());
  return static_cast<int64_t>(sizeRangeCount(d));
}

// An index past the end repeats the last entry, and an empty fallback gives 1.
int64_t fallbackEntry(const std::vector<int64_t>& fallback, size_t i) {
  if (fallback.empty()) return 1;
  return i < fallback.size() ? fallback[i] : fallback.back();
}

// Non-positive dimensions take the fallback entry at that index, at least 1. For example, [1, -1,
// 0] with fallback [1, 1, 160000] becomes [1, 1, 160000]. An empty shape returns the fallback with
// each entry raised to 1.
std::vector<int64_t> sanitizedShape(const std::vector<int64_t>& shape, const std::vector<int64_t>& fallback) {
  std::vector<int64_t> out;
  if (shape.empty()) {
    for (int64_t v : fallback) out.push_back(std::max<int64_t>(v, 1));
    return out;
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    out.push_back(shape[i] >= 1 ? shape[i] : std::max<int64_t>(fallbackEntry(fallback, i), 1));
  }
  return out;
}

// The order tried is the first enumerated shape, then the declared shape, then the lower bounds of
// the size ranges, then the fallback alone.
std::vector<int64_t> sanitizedShapeOf(const FeatureDescription& d, const std::vector<int64_t>& fallback) {
  if (const auto* e = firstEnumeratedShape(d); e && !e->empty()) return sanitizedShape(*e, fallback);
  if (!d.shape.empty()) return sanitizedShape(d.shape, fallback);
  if (sizeRangeCount(d) > 0) {
    std::vector<int64_t> lows;
    for (const auto& r : d.shapeConstraint.sizeRanges) lows.push_back(r.first);
    return sanitizedShape(lows, fallback);
  }
  std::vector<int64_t> out;
  for (int64_t v : fallback) out.push_back(std::max<int64_t>(v, 1));
  return out;
}

// entries must be at least 1, and callers raise it to 2 or 3. For example, (3, 160000) gives [1,
// 1, 160000].
std::vector<int64_t> onesEndingIn(int64_t entries, int64_t last) {
  std::vector<int64_t> shape(static_cast<size_t>(entries), 1);
  shape.back() = last;
  return shape;
}

std::string joinedDimensions(const std::vector<int64_t>& shape) {
  std::string out;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += "\u00d7";
    out += std::to_string(shape[i]);
  }
  return out;
}

// Returns null when the input is absent or is not a multiarray.
const FeatureDescription* multiArrayInput(const platform::ml::Model& model, const std::string& name) {
  const auto* d = model.modelDescription().input(name);
  return d && d->type == FeatureType::multiArray ? d : nullptr;
}

}  // namespace

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<platform::ml::Model> fbankModel,
                                                     std::shared_ptr<platform::ml::Model> embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  // A model set that lacks a feature the stage needs cannot be used at all:
  // the run fails here with the logged reason rather than mid-way.
  const auto refuse = [this](const std::string& message) {
    logger_.error(message);
    throw OfflineDiarizationError::processingFailed(message);
  };
  // The window is held at 1 or more so the clamp below has a valid range.
  const int64_t window = std::max<int64_t>(windowSamples(), 1);

  const auto* audio = multiArrayInput(*fbankModel_, "audio");
  if (!audio) refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  // The sample count a model declares is capped to one window and raised to at least 1.
  audioSampleCount_ = std::clamp<int64_t>(resolveElementCount(audio, window), 1, window);
  // The fallback shape has at least three dimensions and ends in the sample count.
  fbankInputShape_ = sanitizedShapeOf(
      *audio, onesEndingIn(std::max<int64_t>(dimensionHint(*audio), 3), audioSampleCount_));

  const auto* fbankOut = fbankModel_->modelDescription().output("fbank_features");
  if (!fbankOut || fbankOut->type != FeatureType::multiArray) {
    refuse("FBANK model missing `fbank_features` multiarray output");
  }
  if (!multiArrayInput(*embeddingModel_, "fbank_features")) refuse("Embedding model missing `fbank_features` multiarray input");
  const auto* weights = multiArrayInput(*embeddingModel_, "weights");
  if (!weights) refuse("Embedding model missing `weights` multiarray input");
  // The weights input sets the frame count every mask is resampled to.
  weightFrameCount_ = std::max<int64_t>(resolveElementCount(weights, kDefaultWeightFrames), 1);
  weightInputShape_ = sanitizedShapeOf(
      *weights, onesEndingIn(std::max<int64_t>(dimensionHint(*weights), 2), weightFrameCount_));

  // The configured batch size is held within 1..32.
  modelBatchLimit_ = std::clamp<int64_t>(config_.embedding.batchSize, 1, kMaxEmbeddingBatch);
  // Only the presence of the `embedding` output is checked here.
  if (!embeddingModel_->modelDescription().output("embedding")) refuse("Embedding model missing `embedding` multiarray output");

  logger_.debug("Offline embedding configured with FBANK input audio[" + joinedDimensions(fbankInputShape_) +
                "] \u2192 fbank_features; embedding consumes fbank_features + weights[" +
                joinedDimensions(weightInputShape_) + "] (frames=" + std::to_string(weightFrameCount_) +
                "), maxBatch=" + std::to_string(modelBatchLimit_) + ", output=embedding");
}

int64_t OfflineEmbeddingExtractor::windowSamples() const { return config_.samplesPerWindow(); }

void OfflineEmbeddingExtractor::emitProfileLog(const std::string& message) {
  writeOfflineProfilingLine(message, embeddingProfilingLogger());
}

// Fills a zeroed array of the FBANK input shape with up to min(array size, audioSampleCount_,
// length) samples from the front. A null chunk leaves it silent.
MultiArray OfflineEmbeddingExtractor::prepareFbankInput(const float* chunk, int64_t length) const {
  MultiArray array = memoryOptimizer_->createAlignedArray(fbankInputShape_, ArrayDataType::float32);
  array.fill(0.0);
  const int64_t n = std::min({array.count(), audioSampleCount_, length});
  if (n > 0 && chunk) memoryOptimizer_->optimizedCopy(std::span<const float>(chunk, static_cast<size_t>(n)), array, 0, false);
  return array;
}

// Shorter weight vectors are padded with zeros, and longer ones are cut at the model's frame
// count.
MultiArray OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) const {
  MultiArray array = memoryOptimizer_->createAlignedArray(weightInputShape_, ArrayDataType::float32);
  array.fill(0.0);
  const int64_t n = std::min({array.count(), weightFrameCount_, static_cast<int64_t>(weights.size())});
  if (n > 0) memoryOptimizer_->optimizedCopy(std::span<const float>(weights.data(), static_cast<size_t>(n)), array, 0, false);
  return array;
}

// An empty input returns empty without calling the model. An installed hook replaces the whole
// batch call. Otherwise each array goes under `audio` into one batched prediction, and outputs are
// read in input order. A count mismatch or a missing `fbank_features` output throws.
std::vector<MultiArray> OfflineEmbeddingExtractor::runFbankBatch(const std::vector<MultiArray>& audioArrays) const {
  if (audioArrays.empty()) return {};
  if (hooks_ && hooks_->fbankBatch) return hooks_->fbankBatch(audioArrays);
  std::vector<std::shared_ptr<const platform::ml::FeatureProvider>> providers;
  providers.reserve(audioArrays.size());
  for (const auto& a : audioArrays) {
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        std::map<std::string, platform::ml::FeatureValue>{{"audio", a}}));
  }
  for (const auto& a : audioArrays) prefetchToNeuralEngine(a);
  const auto results = fbankModel_->predictions(platform::ml::ArrayBatchProvider(std::move(providers)));
  if (results.count() != audioArrays.size()) {
    throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results.count()) +
                                                    " outputs for " + std::to_string(audioArrays.size()) + " inputs");
  }
  std::vector<MultiArray> features;
  features.reserve(results.count());
  for (size_t i = 0; i < results.count(); ++i) {
    const auto value = results.features(i).featureValue("fbank_features");
    const auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array) {
      throw OfflineDiarizationError::processingFailed("FBANK model missing fbank_features output at batch index " +
                                                      std::to_string(i));
    }
    features.push_back(*array);
  }
  return features;
}

// Runs a single array through the batch path.
MultiArray OfflineEmbeddingExtractor::runFbankModel(const MultiArray& audioArray) const {
  auto features = runFbankBatch({audioArray});
  if (features.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
  return features.front();
}

// Runs one prediction per call and returns the `embedding` output as floats. It throws when that
// output is absent.
std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const MultiArray& fbankFeatures,
                                                                const MultiArray& weightsArray) const {
  const ZeroCopyDiarizerFeatureProvider provider(
      std::map<std::string, platform::ml::FeatureValue>{{"fbank_features", fbankFeatures}, {"weights", weightsArray}});
  prefetchToNeuralEngine(fbankFeatures);
  prefetchToNeuralEngine(weightsArray);
  const auto output = embeddingModel_->prediction(provider);
  const auto embedding = output.multiArray("embedding");
  if (!embedding) throw OfflineDiarizationError::processingFailed("Embedding model missing embedding output");
  return embedding->toFloats();
}

// Runs FBANK on silence and the embedding model on all-zero weights once, and discards the result.
void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
  MultiArray audio = memoryOptimizer_->createAlignedArray(fbankInputShape_, ArrayDataType::float32);
  audio.fill(0.0);
  const MultiArray features = runFbankModel(audio);
  const MultiArray weights = prepareWeightsInput(std::vector<float>(static_cast<size_t>(weightFrameCount_), 0.0f));
  (void)runEmbeddingModel(features, weights);
}

// Converts the span to sample indexes, clamps it to the audio, and keeps at most one window from
// its start. It then runs FBANK on those samples with weights of 1 over the matching leading share
// of frames.
std::vector<float> OfflineEmbeddingExtractor::embedSpan(const AudioSampleSource& audioSource, double startSeconds,
                                                        double endSeconds) const {
  const auto rate = static_cast<double>(config_.segmentation.sampleRate);
  const int64_t window = windowSamples();
  const double startValue = std::round(startSeconds * rate);
  const double endValue = std::round(endSeconds * rate);
  // Times outside the 64-bit range (or NaN) cover no samples.
  const auto toSample = [](double v, int64_t nanValue) {
    if (std::isnan(v)) return nanValue;
    if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
  };
  // A NaN time maps to sample 0, so a NaN end yields an empty span that throws.
  const int64_t start = std::max<int64_t>(toSample(startValue, 0), 0);
  const int64_t end = std::min(toSample(endValue, 0), audioSource.sampleCount());
  const int64_t length = end > start ? std::min(end - start, window) : 0;
  if (length < 1) {
    namespace numtext = platform::numtext;
    throw OfflineDiarizationError::processingFailed("embedSpan: empty span [" + numtext::shortest(startSeconds) +
                                                    "s, " + numtext::shortest(endSeconds) + "s)");
  }
  // The buffer is at least a window long, and everything after the span stays zero.
  std::vector<float> samples(static_cast<size_t>(std::max<int64_t>(window, length)), 0.0f);
  audioSource.copySamples(samples.data(), start, length);
  const MultiArray features = runFbankModel(prepareFbankInput(samples.data(), length));
  // For example, 80000 of 160000 samples over 589 frames is 294.5, which rounds away from zero to
  // 295, so frames 0..294 get weight 1.
  const auto covered = static_cast<int64_t>(std::llround(static_cast<double>(length) / static_cast<double>(window) *
                                                         static_cast<double>(weightFrameCount_)));
  // At least one frame is always weighted, and never more than the model's count.
  const int64_t k = std::max<int64_t>(1, std::min(weightFrameCount_, covered));
  std::vector<float> weights(static_cast<size_t>(weightFrameCount_), 0.0f);
  std::fill(weights.begin(), weights.begin() + k, 1.0f);
  return runEmbeddingModel(features, prepareWeightsInput(weights));
}

// Chunks missing from speakerWeights or empty are skipped. The offset comes from chunkOffsets when
// present, else chunk index times window duration. The stream is finished before delegating, so
// the streamed loop ends after the last chunk.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const AudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
  ChunkStream stream;
  for (int64_t i = 0; i < segmentation.numChunks; ++i) {
    const auto c = static_cast<size_t>(i);
    if (c >= segmentation.speakerWeights.size() || segmentation.speakerWeights[c].empty()) continue;
    SegmentationChunk chunk;
    chunk.chunkIndex = i;
    chunk.chunkOffsetSeconds = c < segmentation.chunkOffsets.size()
                                   ? segmentation.chunkOffsets[c]
                                   : static_cast<double>(i) * config_.segmentation.windowDurationSeconds;
    chunk.frameDuration = segmentation.frameDuration;
    if (c < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[c];
    chunk.speakerWeights = segmentation.speakerWeights[c];
    stream.yield(std::move(chunk));
  }
  stream.finish();
  return extractEmbeddings(audioSource, stream, std::move(stop));
}

// Wraps the raw samples as an audio source and delegates.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
  const ArrayAudioSampleSource source(audio);
  return extractEmbeddings(source, segmentation, std::move(stop));
}

}  // namespace sonavek

// The CTC log-probability matrix of audio: the staged mel and encoder pass
// over one padded 15 s input, trimming, and the chunked pass over longer audio.
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonavek {

using platform::ml::ArrayDataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;
using platform::ml::PredictionOptions;

namespace {

/// ln 2: averaging two probabilities in the log domain halves their sum.
constexpr float kLogTwo = 0.6931472f;

void requireUsableTemperature(float temperature) {
  // Zero would divide every logit by zero, and an infinite or NaN temperature turns the logits
  // into zeros or NaNs.
  if (temperature == 0.0f || !std::isfinite(temperature)) {
    throw ASRError::processingFailed("Invalid CTC temperature: " + platform::numtext::shortest(temperature));
  }
}

/// One frame's log-softmax; the temperature has been checked.
std::vector<float> logSoftmax(std::vector<float> frame, float temperature) {
  // Returned at once because max_element on an empty frame gives end(), which must not be
  // dereferenced.
  if (frame.empty()) return frame;
  if (temperature != 1.0f) {
    for (float& x : frame) x /= temperature;
  }
  // Subtracting the largest logit keeps exp from overflowing: logits 1000 and 1001 become exp(-1)
  // and exp(0).
  const float m = *std::max_element(frame.begin(), frame.end());
  float s = 0;
  for (const float x : frame) s += std::exp(x - m);
  const float logSum = std::log(s);
  // Each value becomes x − log Σ exp(x), the log-probability of that entry.
  for (float& x : frame) x = x - m - logSum;
  return frame;
}

void applyBlankBias(std::vector<float>& frame, int blankId, float blankBias) {
  // The bias is subtracted after normalisation, so a positive bias lowers the blank's
  // log-probability and the row no longer sums to probability 1; an id outside the frame is
  // ignored.
  if (blankBias != 0.0f && blankId >= 0 && static_cast<size_t>(blankId) < frame.size()) {
    frame[static_cast<size_t>(blankId)] -= blankBias;
  }
}

std::string shapeText(const platform::ml::Shape& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

MultiArray int32Scalar(int64_t value) {
  // A one-element int32 array of shape [1], the form the length inputs are passed in.
  MultiArray array({1}, ArrayDataType::int32);
  array.setValue(int64_t{0}, static_cast<double>(value));
  return array;
}

}  // namespace

CtcKeywordSpotter::Frames CtcKeywordSpotter::applyLogSoftmax(const Frames& rawLogits, int blankId, float temperature,
                                                             float blankBias) {
  requireUsableTemperature(temperature);
  Frames out;
  out.reserve(rawLogits.size());
  for (const auto& frame : rawLogits) {
    auto row = logSoftmax(frame, temperature);
    applyBlankBias(row, blankId, blankBias);
    out.push_back(std::move(row));
  }
  return out;
}

MultiArray CtcKeywordSpotter::prepareAudioArray(const float* samples, size_t count, int& written) const {
  // Audio longer than maxModelSamples is cut; shorter audio is zero-padded up to it, and `written`
  // reports how many real samples went in.
  const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(maxModelSamples), count));
  platform::ml::Shape shape{maxModelSamples};
  ArrayDataType type = ArrayDataType::float32;
  // Shape and element type follow the model's declared "audio" input: rank 2 gives [1,
  // maxModelSamples], float16 storage is requested when declared.
  if (const auto* audio = models.melSpectrogram->modelDescription().input("audio")) {
    if (audio->type == platform::ml::FeatureType::multiArray) {
      if (audio->shape.size() == 2) shape = {1, maxModelSamples};
      if (audio->dataType == ArrayDataType::float16) type = ArrayDataType::float16;
    }
  }
  MultiArray array(shape, type);
  array.fill(0.0);
  // float32 samples are copied straight into the buffer; float16 goes element by element through
  // setValue.
  if (type == ArrayDataType::float32) {
    std::copy(samples, samples + n, array.data<float>());
  } else {
    for (int i = 0; i < n; ++i) array.setValue(int64_t{i}, samples[i]);
  }
  written = n;
  return array;
}

CtcKeywordSpotter::Frames CtcKeywordSpotter::makeLogProbs(const MultiArray& output, float temperatureValue,
                                                          float blankBiasValue) const {
  requireUsableTemperature(temperatureValue);
  const auto& shape = output.shape();
  int64_t frames = 0, width = 0;
  bool timeMajor = true;
  // Rank 3 is read as [batch, frames, vocabulary]; rank 4 as [batch, vocabulary, third, frames],
  // with only index 0 of the third axis used.
  if (shape.size() == 3) {
    frames = shape[1];
    width = shape[2];
  } else if (shape.size() == 4) {
    width = shape[1];
    frames = shape[3];
    timeMajor = false;
  } else {
    throw ASRError::processingFailed("Unexpected CTC output rank: " + shapeText(shape));
  }
  // Only batch entry 0 is read; an output without one has no frames either.
  if (frames < 1 || width < 1 || shape[0] < 1) return {};
  const int64_t third = shape.size() == 4 ? shape[2] : 1;
  Frames out;
  out.reserve(static_cast<size_t>(frames));
  std::vector<float> row(static_cast<size_t>(width));
  for (int64_t t = 0; t < frames; ++t) {
    for (int64_t v = 0; v < width; ++v) {
      // Linear (logical) index of [0, t, v] or [0, v, 0, t].
      const int64_t linear = timeMajor ? t * width + v : v * third * frames + t;
      row[static_cast<size_t>(v)] = static_cast<float>(output.value(linear));
    }
    auto frame = logSoftmax(row, temperatureValue);
    applyBlankBias(frame, blankId, blankBiasValue);
    out.push_back(std::move(frame));
  }
  return out;
}

CtcKeywordSpotter::Frames CtcKeywordSpotter::trimLogProbs(Frames frames, int64_t audioSampleCount) const {
  const size_t total = frames.size();
  // Audio that filled the whole input keeps every frame.
  if (total == 0 || audioSampleCount >= maxModelSamples) return frames;
  const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(total);
  // Frames are spread evenly over the padded input; ceil keeps the frame holding the last real
  // sample. Example: 100 frames with audio filling 30% of the input keeps ceil(30) = 30 frames.
  const double valid = std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame);
  // At least one frame is always kept, even for zero samples.
  const size_t kept = static_cast<size_t>(std::clamp(valid, 1.0, static_cast<double>(total)));
  if (debugMode) {
    logger.debug("Trimming CTC frames: " + std::to_string(total) + " -> " + std::to_string(kept) + " for " +
                 std::to_string(audioSampleCount) + " samples");
  }
  frames.resize(kept);
  return frames;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(const float* samples,
                                                                               size_t count) const {
  int n = 0;
  MultiArray audio = prepareAudioArray(samples, count, n);
  DictionaryFeatureProvider melInput;
  melInput.set("audio", FeatureValue(std::move(audio)));
  // The length passed is the real sample count n, not the padded size.
  melInput.set("audio_length", FeatureValue(int32Scalar(n)));
  const PredictionOptions options;
  const auto melOutput = models.melSpectrogram->prediction(melInput, options);
  const auto features = melOutput.multiArray("melspectrogram_features");
  if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");

  const auto& featureShape = features->shape();
  std::optional<int64_t> melLength;
  // mel_length comes from the model's own output when present, else from the last feature
  // dimension; rank-4 features then override it with dimension 2.
  if (const auto length = melOutput.multiArray("mel_length"); length && length->count() > 0) {
    melLength = static_cast<int64_t>(length->value(int64_t{0}));
  } else if (!featureShape.empty()) {
    melLength = featureShape.back();
  }
  if (featureShape.size() == 4) melLength = featureShape[2];

  // The encoder's input.
  if (!melLength) {
    if (featureShape.empty()) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
    melLength = featureShape.back();
  }
  // The length must be positive and fit the int32 scalar it is passed in.
  if (*melLength < 1 || *melLength > std::numeric_limits<int32_t>::max()) {
    throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
  }
  DictionaryFeatureProvider encoderInput;
  encoderInput.set("melspectrogram_features", FeatureValue(*features));
  encoderInput.set("mel_length", FeatureValue(int32Scalar(*melLength)));
  {
    // A constant 1.0 in a float16 [1, 1, 1, 1] array is passed as "input_1".
    MultiArray one({1, 1, 1, 1}, ArrayDataType::float16);
    one.setValue(int64_t{0}, 1.0);
    encoderInput.set("input_1", FeatureValue(std::move(one)));
  }
  if (debugMode) {
    logger.debug("CTC mel features " + shapeText(featureShape) + ", mel_length " + std::to_string(*melLength));
  }
  const auto encoderOutput = models.encoder->prediction(encoderInput, options);
  // The raw head output is preferred; "ctc_head_output" is read only when the raw one is absent.
  auto head = encoderOutput.multiArray("ctc_head_raw_output");
  if (!head) head = encoderOutput.multiArray("ctc_head_output");
  if (!head) {
    throw ASRError::processingFailed(
        "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
  }
  // Trimming uses n, the samples actually written, so padding frames are dropped.
  Frames frames = trimLogProbs(makeLogProbs(*head, temperature, blankBias), n);
  const int kept = static_cast<int>(frames.size());
  CtcLogProbResult result;
  // Seconds per kept frame: n = 16000 samples at 16000 Hz over 50 frames gives 0.02 s.
  result.frameDuration = kept == 0 ? 0.0 : static_cast<double>(n) / kept / sampleRate;
  result.totalFrames = kept;
  result.audioSamplesUsed = n;
  result.logProbs = std::move(frames);
  return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    const std::vector<float>& audioSamples) const {
  const int64_t total = static_cast<int64_t>(audioSamples.size());
  // Chunks start one stride apart, so neighbours share chunkOverlapSamples. Example: total 40,
  // maxModelSamples 15, overlap 5 gives stride 10 and ranges [0,15), [10,25), [20,35), [30,40).
  const int64_t stride = maxModelSamples - chunkOverlapSamples;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (int64_t start = 0;;) {
    const int64_t end = std::min(total, start + maxModelSamples);
    ranges.emplace_back(start, end);
    if (end >= total) break;
    start += stride;
    if (start >= total) break;
  }
  if (debugMode) logger.debug("CTC chunked pass: " + std::to_string(ranges.size()) + " chunks");

  std::vector<CtcLogProbResult> chunks;
  chunks.reserve(ranges.size());
  for (const auto& [start, end] : ranges) {
    chunks.push_back(computeWithStagedModels(audioSamples.data() + start, static_cast<size_t>(end - start)));
  }
  // The first chunk's frame duration serves for every chunk; a duration of zero (no frames) gives
  // an empty result.
  const double frameDuration = chunks.front().frameDuration;
  if (!(frameDuration > 0)) return {};
  // Overlap in frames, rounded down: 32000 samples at 16000 Hz with 0.08 s frames gives 25.
  const size_t overlapFrames =
      static_cast<size_t>(static_cast<double>(chunkOverlapSamples) / sampleRate / frameDuration);

  Frames joined = std::move(chunks.front().logProbs);
  for (size_t c = 1; c < chunks.size(); ++c) {
    Frames& frames = chunks[c].logProbs;
    if (frames.empty()) continue;
    // The blended span is bounded by both frame lists, so a short chunk or a short joined result
    // cannot index past either.
    const size_t k = std::min({frames.size(), joined.size(), overlapFrames});
    const size_t base = joined.size() - k;
    for (size_t j = 0; j < k; ++j) {
      auto& into = joined[base + j];
      const auto& from = frames[j];
      const size_t width = std::min(into.size(), from.size());
      for (size_t v = 0; v < width; ++v) {
        const float a = into[v], b = from[v];
        const float m = std::max(a, b);
        // log((e^a + e^b) / 2) computed with the max factored out; when both are −∞ the value
        // stays −∞ instead of becoming NaN from −∞ minus −∞.
        into[v] = m == -std::numeric_limits<float>::infinity()
                      ? m
                      : m + std::log(std::exp(a - m) + std::exp(b - m)) - kLogTwo;
      }
    }
    // Frames past the blended span are appended as they are.
    joined.insert(joined.end(), std::make_move_iterator(frames.begin() + static_cast<std::ptrdiff_t>(k)),
                  std::make_move_iterator(frames.end()));
  }
  CtcLogProbResult result;
  result.totalFrames = static_cast<int>(joined.size());
  result.logProbs = std::move(joined);
  result.frameDuration = frameDuration;
  // The sample count here is the whole input, not the sum of the chunk lengths.
  result.audioSamplesUsed = total;
  return result;
}

}  // namespace sonavek

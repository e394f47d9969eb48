/*
 * Turns one chunk of text into audio samples by running four models from the shared store in
 * order: the duration predictor, the text encoder, the vector estimator for totalSteps iterations,
 * and the vocoder. The latent sampler draws Gaussian noise sized from the longest predicted
 * duration and zeroes each batch row past its own length. Before building any tensor, the
 * multi-array helpers check that its value count equals the product of its shape. When the store
 * returns a bucket estimator longer than the latent, the noise and mask are zero-padded to the
 * bucket length, and the result is cropped back before the vocoder runs. Time spent inside
 * predictions is added to a counter that is kept per thread.
 */
#include "Sonavek/TTS/Supertonic3/Supertonic3Synthesizer.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Error.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <random>

namespace sonavek {

namespace ml = platform::ml;

// MARK: Latent sampler

float Supertonic3LatentSampler::systemRandom() {
  // Each thread has its own engine, seeded once by combining two 32-bit system draws into 64 bits,
  // so threads never share generator state.
  thread_local std::mt19937_64 engine([] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }());
  // 24 random bits: every value exact in a float and below 1.
  return static_cast<float>(engine() >> 40) * 0x1p-24f;
}

// Produces a row-major lengths.size() × width buffer. A negative maxLen gives width 0, and each
// length is clamped to [0, width]. For example, lengths {3, 7} with maxLen 5 give the rows 1 1 1 0
// 0 and 1 1 1 1 1.
std::vector<float> Supertonic3LatentSampler::mask(const std::vector<int64_t>& lengths, int64_t maxLen) {
  const auto width = static_cast<size_t>(std::max<int64_t>(maxLen, 0));
  std::vector<float> out(lengths.size() * width, 0.0f);
  for (size_t i = 0; i < lengths.size(); ++i) {
    const auto ones = static_cast<size_t>(std::clamp<int64_t>(lengths[i], 0, static_cast<int64_t>(width)));
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i * width), ones, 1.0f);
  }
  return out;
}

Supertonic3LatentSampler::Latent Supertonic3LatentSampler::sampleNoisyLatent(const std::vector<float>& durations,
                                                                             int64_t sampleRate, int64_t baseChunkSize,
                                                                             int64_t chunkCompress, int64_t latentDim,
                                                                             const RandomSource& rng) {
  const auto bsz = static_cast<int64_t>(durations.size());
  // An empty batch gives maxDur 0, so the length is 0 and all buffers are empty.
  const float maxDur = durations.empty() ? 0.0f : *std::max_element(durations.begin(), durations.end());
  const int64_t chunkSize = baseChunkSize * chunkCompress;
  // Seconds become samples by truncation, then latent frames by rounding up. For example, 1.0 s at
  // 44100 Hz with chunkSize 3072 gives 44100 samples and ceil(44100 / 3072) = 15 frames; exactly 0
  // samples gives 0 frames.
  auto latentLength = [&](float seconds) {
    const auto wavLen = static_cast<int64_t>(seconds * static_cast<float>(sampleRate));
    return wavLen == 0 ? int64_t{0} : (wavLen + chunkSize - 1) / chunkSize;
  };
  const int64_t length = latentLength(maxDur);
  const int64_t channels = latentDim * chunkCompress;
  Latent out;
  out.dims = {bsz, channels, length};
  out.noisyLatent.resize(static_cast<size_t>(bsz * channels * length));
  for (float& v : out.noisyLatent) {
    const float u1 = rng();
    const float u2 = rng();
    // This is Box-Muller. u1 is floored at 0.0001 so that log never sees 0, which caps each
    // value's magnitude at sqrt(-2 ln 0.0001) ≈ 4.29.
    v = std::cos(6.283185f * u2) * std::sqrt(-2.0f * std::log(std::max(u1, 0.0001f)));
  }
  std::vector<int64_t> lengths;
  for (const float d : durations) lengths.push_back(latentLength(d));
  out.latentMask = mask(lengths, length);
  // Rows shorter than the longest have their noise zeroed past their own length in every channel,
  // which matches the mask; the longest row is skipped.
  for (int64_t b = 0; b < bsz; ++b) {
    const int64_t len = lengths[static_cast<size_t>(b)];
    if (len >= length) continue;
    for (int64_t c = 0; c < channels; ++c) {
      const auto row = out.noisyLatent.begin() + static_cast<std::ptrdiff_t>((b * channels + c) * length);
      std::fill(row + len, row + length, 0.0f);
    }
  }
  return out;
}

// MARK: Multi-arrays

namespace {
namespace st3synth {

// Returns -1 for a negative dimension or when the product would overflow int64. A zero dimension
// gives 0, and an empty shape gives 1.
int64_t product(const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (const int64_t d : shape) {
    if (d < 0 || (d > 0 && count > std::numeric_limits<int64_t>::max() / d)) return -1;
    count *= d;
  }
  return count;
}

// A product of -1 never matches a size_t count, so bad shapes and wrong value counts both throw
// invalidTensorShape.
void checkCount(const char* stage, size_t values, const std::vector<int64_t>& shape) {
  const int64_t count = product(shape);
  if (count < 0 || static_cast<uint64_t>(count) != values) {
    throw Supertonic3Error::invalidTensorShape(
        stage, std::to_string(count) + " (shape " + supertonic3ListText(shape) + ")", std::to_string(values));
  }
}

}  // namespace st3synth
}  // namespace

ml::MultiArray Supertonic3MultiArray::makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape) {
  st3synth::checkCount("makeFloat32", values.size(), shape);
  ml::MultiArray array(shape, ml::ArrayDataType::float32);
  // Copying the whole vector is sound here because checkCount has already matched values.size() to
  // the shape's element count.
  std::copy(values.begin(), values.end(), array.data<float>());
  return array;
}

ml::MultiArray Supertonic3MultiArray::makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape) {
  st3synth::checkCount("makeInt32", values.size(), shape);
  ml::MultiArray array(shape, ml::ArrayDataType::int32);
  std::copy(values.begin(), values.end(), array.data<int32_t>());
  return array;
}

std::vector<float> Supertonic3MultiArray::extractFloats(const ml::MultiArray& array) { return array.toFloats(); }

// MARK: Synthesizer

namespace {
namespace st3synth {

// A running total for each thread, increased by predict; nothing here resets it.
thread_local double predictionSeconds = 0;

/// A model input built by the multi-array helpers; any failure names the
/// shape and the value count.
template <typename T, typename Make>
ml::MultiArray tensor(const std::vector<T>& values, const std::vector<int64_t>& shape, Make make) {
  // Any std::exception from the builder, including a count mismatch, is rethrown as
  // invalidTensorShape under the stage "tensor", with the value count and the original message.
  try {
    return make(values, shape);
  } catch (const std::exception& e) {
    throw Supertonic3Error::invalidTensorShape(
        "tensor", supertonic3ListText(shape),
        "len=" + std::to_string(values.size()) + " (" + platform::messageOf(e) + ")");
  }
}

ml::MultiArray tensorFloat(const std::vector<float>& values, const std::vector<int64_t>& shape) {
  return tensor(values, shape, Supertonic3MultiArray::makeFloat32);
}

ml::MultiArray tensorInt(const std::vector<int32_t>& values, const std::vector<int64_t>& shape) {
  return tensor(values, shape, Supertonic3MultiArray::makeInt32);
}

/// The style's values in the shape [1] + its dims without the first.
ml::MultiArray styleTensor(const std::vector<float>& values, const std::vector<int64_t>& dims) {
  // The style's leading dimension is replaced by 1, so dims {3, 50, 256} become {1, 50, 256}.
  // Empty dims give the shape {1}, and the value count must still fit the new shape.
  std::vector<int64_t> shape{1};
  if (!dims.empty()) shape.insert(shape.end(), dims.begin() + 1, dims.end());
  return tensorFloat(values, shape);
}

ml::DictionaryFeatureProvider predict(const std::string& stage, const ml::Model& model,
                                      const std::map<std::string, ml::MultiArray>& inputs) {
  ml::DictionaryFeatureProvider provider;
  try {
    provider = ml::DictionaryFeatureProvider::fromArrays(inputs);
  } catch (const std::exception& e) {
    throw Supertonic3Error::inferenceFailed(stage, "feature provider: " + platform::messageOf(e));
  }
  const auto start = std::chrono::steady_clock::now();
  // The timer adds the elapsed time from its destructor, so predictions that throw are counted as
  // well.
  struct Timer {
    std::chrono::steady_clock::time_point start;
    ~Timer() { predictionSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
  } timer{start};
  try {
    return model.prediction(provider);
  } catch (const std::exception& e) {
    throw Supertonic3Error::inferenceFailed(stage, platform::messageOf(e));
  }
}

ml::MultiArray output(const ml::DictionaryFeatureProvider& out, const std::string& stage, const std::string& name) {
  auto array = out.multiArray(name);
  if (!array) throw Supertonic3Error::inferenceFailed(stage, "missing '" + name + "' output");
  return *array;
}

ml::MultiArray reshape(const ml::MultiArray& array, const std::vector<int64_t>& shape) {
  // The count must match exactly. The array is returned unchanged only when it is already a dense
  // float32 of this shape; otherwise its values are copied into a new array.
  if (product(shape) != array.count()) {
    throw Supertonic3Error::invalidTensorShape("vector_estimator", supertonic3ListText(shape),
                                               "count=" + std::to_string(array.count()));
  }
  if (array.shape() == shape && array.dataType() == ml::ArrayDataType::float32 && array.isContiguous()) return array;
  return Supertonic3MultiArray::makeFloat32(Supertonic3MultiArray::extractFloats(array), shape);
}

}  // namespace st3synth
}  // namespace

double Supertonic3Synthesizer::predictionSecondsOnThisThread() { return st3synth::predictionSeconds; }

Supertonic3Synthesizer::Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor)
    : logger_("Supertonic3Synthesizer"), store_(std::move(store)), processor_(std::move(processor)) {}

Supertonic3Synthesizer::Result Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                                             const Supertonic3VoiceStyle& style, int64_t totalSteps,
                                                             float speed) const {
  using namespace st3synth;
  if (totalSteps < 0) {
    throw Supertonic3Error::inferenceFailed("vector_estimator",
                                            "totalSteps must not be negative, got " + std::to_string(totalSteps));
  }
  // The text is encoded as a batch of one. Only the first row of ids and of the mask is used
  // below, and both are expected at the fixed width textTFixed, otherwise tensor building throws
  // invalidTensorShape.
  const auto encoded = processor_.encode({text}, {language});
  if (encoded.ids.empty() || encoded.mask.empty() || encoded.mask.front().empty()) {
    throw Supertonic3Error::emptyText();
  }
  std::vector<int32_t> ids;
  ids.reserve(encoded.ids.front().size());
  // Ids outside the int32 range are clamped to its bounds rather than rejected.
  for (const int64_t id : encoded.ids.front()) {
    ids.push_back(static_cast<int32_t>(std::clamp<int64_t>(id, std::numeric_limits<int32_t>::min(),
                                                           std::numeric_limits<int32_t>::max())));
  }
  const int64_t width = Supertonic3Constants::textTFixed;
  const auto textIds = tensorInt(ids, {1, width});
  const auto textMask = tensorFloat(encoded.mask.front().front(), {1, 1, width});
  const auto styleTtl = styleTensor(style.ttlValues, style.ttlDims);
  const auto styleDp = styleTensor(style.dpValues, style.dpDims);

  // Duration, scaled by the speed; no utterance shorter than 0.05 s.
  const auto durationOut =
      predict("duration_predictor", *store_->durationPredictor(),
              {{"text_ids", textIds}, {"text_mask", textMask}, {"style_dp", styleDp}});
  std::vector<float> durations = Supertonic3MultiArray::extractFloats(output(durationOut, "duration_predictor", "duration"));
  // A speed below 0.05 is treated as 0.05, so a duration grows by at most 20 times. For example,
  // 2.0 s at speed 1.25 becomes 1.6 s.
  const float pace = std::max(speed, 0.05f);
  const auto rate = static_cast<double>(store_->config().ae.sampleRate);
  for (float& d : durations) {
    d = std::max(d / pace, 0.05f);
    // A duration without a sample count (not finite, or past any integer)
    // cannot size the latent.
    if (!std::isfinite(d) || static_cast<double>(d) * rate >= 0x1p62) {
      throw Supertonic3Error::inferenceFailed("duration_predictor", "invalid duration " + std::to_string(d) + " s");
    }
  }

  const auto textEmb =
      output(predict("text_encoder", *store_->textEncoder(),
                     {{"text_ids", textIds}, {"text_mask", textMask}, {"style_ttl", styleTtl}}),
             "text_encoder", "text_emb");

  const auto config = store_->config();
  auto latent = Supertonic3LatentSampler::sampleNoisyLatent(
      durations, config.ae.sampleRate, config.ae.baseChunkSize, config.ttl.chunkCompressFactor, config.ttl.latentDim,
      rng_ ? rng_ : Supertonic3LatentSampler::RandomSource(Supertonic3LatentSampler::systemRandom));
  const auto [bsz, channels, length] = latent.dims;
  // paddedLength is either the bucket length or the latent length itself, so only a longer bucket
  // triggers the padding below.
  const auto estimator = store_->vectorEstimator(length);
  const int64_t padded = estimator.paddedLength;
  // Each of the bsz × channels rows is zero-padded from length to padded. For example, length 15
  // in a bucket of 32 copies 15 values and leaves 17 zeros. The mask is extended by appending
  // zeros.
  if (padded > length) {
    std::vector<float> noise(static_cast<size_t>(bsz * channels * padded), 0.0f);
    for (int64_t row = 0; row < bsz * channels; ++row) {
      std::copy_n(latent.noisyLatent.begin() + static_cast<std::ptrdiff_t>(row * length), length,
                  noise.begin() + static_cast<std::ptrdiff_t>(row * padded));
    }
    latent.noisyLatent = std::move(noise);
    latent.latentMask.resize(static_cast<size_t>(bsz * padded), 0.0f);
  }
  ml::MultiArray current = tensorFloat(latent.noisyLatent, {bsz, channels, padded});
  const auto latentMask = tensorFloat(latent.latentMask, {bsz, 1, padded});
  // The step count goes to the model as a float tensor next to each step's index. With totalSteps
  // 0 the loop never runs, and the unrefined noise goes straight to the vocoder.
  const auto totalStep = tensorFloat({static_cast<float>(totalSteps)}, {1});
  for (int64_t step = 0; step < totalSteps; ++step) {
    const auto out = predict("vector_estimator", *estimator.model,
                             {{"noisy_latent", current},
                              {"text_emb", textEmb},
                              {"style_ttl", styleTtl},
                              {"latent_mask", latentMask},
                              {"text_mask", textMask},
                              {"current_step", tensorFloat({static_cast<float>(step)}, {1})},
                              {"total_step", totalStep}});
    // Each step's output becomes the next step's input, coerced to the padded float32 shape.
    current = reshape(output(out, "vector_estimator", "denoised_latent"), {bsz, channels, padded});
  }
  // Keeps the first length values of each row, which undoes the padding so the vocoder sees the
  // latent at its own length.
  if (padded > length) {
    const auto values = Supertonic3MultiArray::extractFloats(current);
    std::vector<float> cropped(static_cast<size_t>(bsz * channels * length));
    for (int64_t row = 0; row < bsz * channels; ++row) {
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(row * padded), length,
                  cropped.begin() + static_cast<std::ptrdiff_t>(row * length));
    }
    current = tensorFloat(cropped, {bsz, channels, length});
  }

  const auto wav = output(predict("vocoder", *store_->vocoder(), {{"latent", current}}), "vocoder", "wav");
  // Only the first batch entry's duration trims the output. For example, 1.6 s at 44100 Hz keeps
  // 70560 samples when the vocoder produced more.
  const float d0 = durations.empty() ? 0.0f : durations.front();
  const auto wanted = static_cast<int64_t>(d0 * static_cast<float>(config.ae.sampleRate));
  const int64_t n = std::min<int64_t>(wav.count(), wanted);
  // Only the kept samples are copied out of a dense float output.
  if (n >= 1 && wav.dataType() == ml::ArrayDataType::float32 && wav.isContiguous()) {
    const float* data = wav.data<float>();
    return {std::vector<float>(data, data + n), d0};
  }
  // When n is below 1, for example with an empty output, the samples are returned without
  // trimming.
  auto samples = Supertonic3MultiArray::extractFloats(wav);
  if (n >= 1) samples.resize(static_cast<size_t>(n));
  return {std::move(samples), d0};
}

}  // namespace sonavek

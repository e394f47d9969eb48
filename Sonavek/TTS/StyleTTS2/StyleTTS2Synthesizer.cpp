/*
 * Synthesizes speech by running a fixed chain of model predictions from the store. The order is
 * text encoder, BERT padded to bucket size T, reference encoder, diffusion sampler, duration
 * predictor, F0/noise/harmonic source, decoder pre and decoder upsample. Helpers wrap each
 * prediction so that any failure becomes `inferenceFailed` naming the stage. Outputs are taken in
 * sorted name order, so multi-output stages depend on the alphabetical order of their output
 * names. Between stages, the glue ops blend the two styles, round durations into an alignment
 * matrix and expand per-token features to per-frame features. All intermediate data is local to
 * the call; an optional Timing is only added to.
 */
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"

#include "Platform/ML/FeatureProvider.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2MultiArray.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

#include <algorithm>
#include <chrono>
#include <map>

namespace sonavek {

namespace {

namespace ml = platform::ml;
namespace arrays = StyleTTS2MultiArray;
namespace glue = StyleTTS2GlueOps;
using ModelPtr = std::shared_ptr<ml::Model>;
using Floats = std::vector<float>;

const AppLogger& st2SynthLogger() {
  static const AppLogger logger("StyleTTS2Synthesizer");
  return logger;
}

std::string st2ErrorText(const std::exception& e) {
  if (const auto* error = dynamic_cast<const platform::Error*>(&e)) return error->description();
  return platform::messageOf(e);
}

std::string st2Count(size_t n) { return std::to_string(n) + " values"; }

/// One prediction; any failure becomes `inferenceFailed` of the stage.
ml::DictionaryFeatureProvider st2Predict(const ml::Model& model, const std::map<std::string, ml::MultiArray>& inputs,
                                         const std::string& stage, StyleTTS2Synthesizer::Timing* timing) {
  // Building the provider is outside the timed span. Time is added only when the prediction
  // succeeds and uses +=, so one Timing can total several calls.
  const auto provider = ml::DictionaryFeatureProvider::fromArrays(inputs);
  const auto start = std::chrono::steady_clock::now();
  try {
    auto out = model.prediction(provider);
    if (timing)
      timing->predictionSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
  } catch (const std::exception& e) {
    throw StyleTTS2Error::inferenceFailed(stage, st2ErrorText(e));
  }
}

/// The outputs of a stage in name order, exactly `count` of them.
std::vector<ml::MultiArray> st2SortedOutputs(const ml::Model& model, const ml::DictionaryFeatureProvider& out,
                                             size_t count, const std::string& stage) {
  // Outputs are matched positionally by sorted name. An output that is not a multi-array counts as
  // missing and throws.
  const auto names = StyleTTS2Synthesizer::orderedOutputs(model);
  if (names.size() != count)
    throw StyleTTS2Error::inferenceFailed(
        stage, "expected " + std::to_string(count) + " outputs, got " + std::to_string(names.size()));
  std::vector<ml::MultiArray> arrays;
  for (const auto& name : names) {
    auto array = out.multiArray(name);
    if (!array) throw StyleTTS2Error::inferenceFailed(stage, "missing output value(s)");
    arrays.push_back(std::move(*array));
  }
  return arrays;
}

// Uses the alphabetically first output; a model with no outputs, or a non-array first output,
// throws.
Floats st2FirstOutput(const ml::Model& model, const ml::DictionaryFeatureProvider& out, const std::string& stage) {
  const auto names = StyleTTS2Synthesizer::orderedOutputs(model);
  std::optional<ml::MultiArray> array;
  if (!names.empty()) array = out.multiArray(names.front());
  if (!array) throw StyleTTS2Error::inferenceFailed(stage, "no output value");
  return arrays::extractFloats(*array);
}

/// The channel count of a [C x n] output, which must divide evenly.
int st2Channels(const Floats& values, int n, const std::string& stage, const std::string& axis) {
  // For example, 3584 values with n = 7 give 512 channels, while 3585 values throw. The n < 1 test
  // keeps the division safe.
  if (n < 1 || values.empty() || values.size() % static_cast<size_t>(n) != 0)
    throw StyleTTS2Error::invalidTensorShape(stage, "[C, " + axis + "] with " + axis + " = " + std::to_string(n),
                                             st2Count(values.size()));
  return static_cast<int>(values.size() / static_cast<size_t>(n));
}

void st2CheckStyle(const Floats& style, const std::string& stage) {
  // The style must be exactly `styleDim` values.
  if (style.size() != static_cast<size_t>(StyleTTS2Constants::styleDim))
    throw StyleTTS2Error::invalidTensorShape(stage, "[1, 256]", st2Count(style.size()));
}

// Converts sizes to the int64 dimensions that the array shapes take.
int64_t st2I64(size_t v) { return static_cast<int64_t>(v); }

}  // namespace

StyleTTS2Synthesizer::StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store) : store_(std::move(store)) {}

std::vector<std::string> StyleTTS2Synthesizer::orderedOutputs(const ml::Model& model) {
  std::vector<std::string> names;
  for (const auto& output : model.modelDescription().outputs) names.push_back(output.name);
  // Sorting gives a stable, byte-wise ascending order that the positional output picks rely on.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<float> StyleTTS2Synthesizer::synthesize(const std::vector<int32_t>& tokenIds,
                                                    const std::vector<float>& referenceMel, int referenceMelFrames,
                                                    float alpha, float beta, uint64_t noiseSeed,
                                                    std::stop_token stop, Timing* timing) const {
  const auto callStart = std::chrono::steady_clock::now();
  const int n = static_cast<int>(tokenIds.size());
  if (n < 1) throw StyleTTS2Error::invalidTensorShape("text_encoder", "[1, N] with N >= 1", "[1, 0]");
  // Inputs up to `defaultBertTokens` use that size; longer ones take `resolveBucket`'s size. The
  // padding below needs t >= n.
  const int t = n <= StyleTTS2Constants::defaultBertTokens ? StyleTTS2Constants::defaultBertTokens
                                                           : StyleTTS2ModelStore::resolveBucket(n);
  const int64_t n64 = n, t64 = t;

  // Text encoder: [Ct x N].
  Floats tEn;
  {
    // Receives the raw ids, their length and an all-zero mask of length n.
    const ModelPtr model = store_->textEncoder();
    const auto out = st2Predict(*model,
                                {{"tokens", arrays::makeInt32(tokenIds, {1, n64})},
                                 {"input_lengths", arrays::makeInt32({n}, {1})},
                                 {"text_mask", arrays::makeFloat32(Floats(static_cast<size_t>(n), 0.0f), {1, n64})}},
                                "text_encoder", timing);
    tEn = st2FirstOutput(*model, out, "text_encoder");
  }
  // The channel count comes from the output size divided by n, so a size not divisible by n throws
  // here.
  const int ct = st2Channels(tEn, n, "text_encoder", "N");

  // BERT on the padded axis: the whole [T x Cb] embedding and the first N
  // columns of the [1, Cd, T] duration features.
  Floats bertDur, dEn;
  int cd = 0;
  {
    const ModelPtr model = store_->bertModel(n, stop);
    // Pads ids with zeros up to t, and the attention mask marks only the first n positions with 1.
    std::vector<int32_t> padded(tokenIds);
    padded.resize(static_cast<size_t>(t), 0);
    std::vector<int32_t> mask(static_cast<size_t>(t), 0);
    std::fill(mask.begin(), mask.begin() + n, 1);
    const auto out = st2Predict(
        *model, {{"tokens", arrays::makeInt32(padded, {1, t64})}, {"attention_mask", arrays::makeInt32(mask, {1, t64})}},
        "bert", timing);
    // The first output in name order is the embedding for the sampler, and the second is the
    // duration feature map.
    const auto outputs = st2SortedOutputs(*model, out, 2, "bert");
    bertDur = arrays::extractFloats(outputs[0]);
    const auto& shape = outputs[1].shape();
    if (shape.size() != 3 || shape[2] != t64)
      throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(t) + "]",
                                               ml::describeShape(shape));
    const Floats full = arrays::extractFloats(outputs[1]);
    // `cd` is total divided by t; the following test rejects a zero channel count or a remainder.
    cd = static_cast<int>(full.size() / static_cast<size_t>(t));
    if (cd < 1 || full.size() != static_cast<size_t>(cd) * static_cast<size_t>(t))
      throw StyleTTS2Error::invalidTensorShape("bert.d_en", "[1, C, " + std::to_string(t) + "]",
                                               ml::describeShape(shape));
    // Keeps the first n columns of each channel row. For example, with t = 64 and n = 10, row c is
    // copied from offset c*64 in `full` to offset c*10 in `dEn`.
    dEn.resize(static_cast<size_t>(cd) * static_cast<size_t>(n));
    for (int c = 0; c < cd; ++c)
      std::copy_n(full.begin() + static_cast<ptrdiff_t>(c) * t, n, dEn.begin() + static_cast<ptrdiff_t>(c) * n);
  }
  // The embedding is read as [T x Cb] and passed on as [1, T, Cb].
  const int cb = st2Channels(bertDur, t, "bert", "T");

  // Reference style.
  if (referenceMelFrames < 1 || referenceMel.size() != 80u * static_cast<size_t>(referenceMelFrames))
    throw StyleTTS2Error::invalidTensorShape("ref_encoder", "[1, 1, 80, " + std::to_string(referenceMelFrames) + "]",
                                             st2Count(referenceMel.size()));
  Floats refS;
  {
    // Reached only after the 80-band check, so the mel is exactly 80 x `referenceMelFrames`
    // values.
    const ModelPtr model = store_->refEncoder();
    const auto out =
        st2Predict(*model, {{"mel", arrays::makeFloat32(referenceMel, {1, 1, 80, referenceMelFrames})}}, "ref_encoder", timing);
    refS = st2FirstOutput(*model, out, "ref_encoder");
  }
  st2CheckStyle(refS, "ref_encoder");

  // Diffusion sampler with seeded noise.
  Floats sPred;
  {
    const ModelPtr model = store_->samplerModel(n, stop);
    // A fresh source is made per call, so the same seed always gives the same noise. The 256
    // initial values are drawn before the 1024 auxiliary ones (4 x 256), and swapping the draws
    // changes both inputs.
    StyleTTS2NoiseSource noise(noiseSeed);
    const Floats noiseInit = noise.nextGaussianArray(256);
    const Floats noisesAux = noise.nextGaussianArray(1024);
    const auto out = st2Predict(*model,
                                {{"noise_init", arrays::makeFloat32(noiseInit, {1, 1, 256})},
                                 {"noises_aux", arrays::makeFloat32(noisesAux, {4, 1, 1, 256})},
                                 {"embedding", arrays::makeFloat32(bertDur, {1, t64, cb})},
                                 {"features", arrays::makeFloat32(refS, {1, st2I64(refS.size())})}},
                                "fused_diffusion_sampler", timing);
    sPred = st2FirstOutput(*model, out, "fused_diffusion_sampler");
  }
  st2CheckStyle(sPred, "fused_diffusion_sampler");
  // `s128` feeds the duration and F0 stages, and `ref128` feeds both decoder stages.
  const auto style = glue::blendStyle(sPred, refS, alpha, beta);

  // Durations, alignment and the per-frame features.
  Floats d;
  ml::MultiArray logits;
  {
    const ModelPtr model = store_->durationPredictor();
    const auto out = st2Predict(*model,
                                {{"d_en", arrays::makeFloat32(dEn, {1, cd, n64})},
                                 {"s", arrays::makeFloat32(style.s128, {1, st2I64(style.s128.size())})},
                                 {"text_mask", arrays::makeFloat32(Floats(static_cast<size_t>(n), 0.0f), {1, n64})}},
                                "duration_predictor", timing);
    // In name order, the first output is the duration features `d` and the second is the logits
    // that are rounded into durations.
    const auto outputs = st2SortedOutputs(*model, out, 2, "duration_predictor");
    d = arrays::extractFloats(outputs[0]);
    logits = outputs[1];
  }
  const auto durations = glue::roundDurations(logits);
  // Exactly one duration per token is required, or the alignment would not match the n-column
  // features.
  if (durations.size() != static_cast<size_t>(n))
    throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, " + std::to_string(n) + ", C]",
                                             ml::describeShape(logits.shape()));
  // `totalFrames` sets the time axis of every later per-frame tensor.
  const auto alignment = glue::buildAlignmentMatrix(durations);
  const int frames = alignment.totalFrames;
  st2SynthLogger().info("StyleTTS2 alignment: " + std::to_string(n) + " tokens \u2192 " + std::to_string(frames) +
                        " frames");
  // `d` is transposed to channel-major before it is multiplied by the alignment matrix, as `tEn`
  // is, giving [C x frames] features.
  const int cp = st2Channels(d, n, "duration_predictor", "N");
  Floats en = glue::matmulAligned(glue::transposeLast2D(d, n, cp), cp, n, alignment.matrix, frames);
  Floats asr = glue::matmulAligned(tEn, ct, n, alignment.matrix, frames);
  // The shift is applied only when the constant enables it, and it is applied to both feature sets
  // alike.
  if (StyleTTS2Constants::applyHifiganAsrShift) {
    en = glue::hifiganShift(en, cp, frames);
    asr = glue::hifiganShift(asr, ct, frames);
  }

  // F0, noise and harmonic source.
  Floats f0, nCurve, har;
  {
    const ModelPtr model = store_->fusedF0nHarSource();
    const auto out = st2Predict(*model,
                                {{"en", arrays::makeFloat32(en, {1, cp, frames})},
                                 {"s", arrays::makeFloat32(style.s128, {1, st2I64(style.s128.size())})}},
                                "fused_f0n_har_source", timing);
    // Three outputs in name order: F0, the noise curve and the harmonic source.
    const auto outputs = st2SortedOutputs(*model, out, 3, "fused_f0n_har_source");
    f0 = arrays::extractFloats(outputs[0]);
    nCurve = arrays::extractFloats(outputs[1]);
    har = arrays::extractFloats(outputs[2]);
  }

  // Decoder.
  Floats xPre;
  {
    const ModelPtr model = store_->decoderPre();
    const auto out = st2Predict(*model,
                                {{"asr", arrays::makeFloat32(asr, {1, ct, frames})},
                                 {"f0_pred", arrays::makeFloat32(f0, {1, st2I64(f0.size())})},
                                 {"n_pred", arrays::makeFloat32(nCurve, {1, st2I64(nCurve.size())})},
                                 {"ref", arrays::makeFloat32(style.ref128, {1, st2I64(style.ref128.size())})}},
                                "decoder_pre", timing);
    xPre = st2FirstOutput(*model, out, "decoder_pre");
  }
  // The decoder_pre output must be 512 channels by twice the frame count; for example, 100 frames
  // need 102400 values.
  const int64_t xPreFrames = 2 * static_cast<int64_t>(frames);
  if (xPre.size() != static_cast<size_t>(512 * xPreFrames))
    throw StyleTTS2Error::invalidTensorShape("decoder_pre", "[1, 512, " + std::to_string(xPreFrames) + "]",
                                             st2Count(xPre.size()));
  Floats audio;
  {
    const ModelPtr model = store_->decoderUpsample();
    const auto out = st2Predict(*model,
                                {{"x_pre", arrays::makeFloat32(xPre, {1, 512, xPreFrames})},
                                 {"ref", arrays::makeFloat32(style.ref128, {1, st2I64(style.ref128.size())})},
                                 {"har_source", arrays::makeFloat32(har, {1, 1, st2I64(har.size())})}},
                                "decoder_upsample", timing);
    audio = st2FirstOutput(*model, out, "decoder_upsample");
  }
  const size_t trim = StyleTTS2Constants::tailTrimSamples;
  // Drops the last `tailTrimSamples` samples; audio no longer than that becomes empty.
  audio.resize(audio.size() > trim ? audio.size() - trim : 0);
  // The total is added only on success and includes glue work as well as predictions.
  if (timing) timing->totalSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - callStart).count();
  return audio;
}

}  // namespace sonavek

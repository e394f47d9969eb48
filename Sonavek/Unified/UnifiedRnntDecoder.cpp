/*
 * Runs greedy RNN-T decoding over encoder frames, with the decoder and joint models called one
 * step at a time through their feature providers. `decode` copies the committed LSTM state and
 * last token into locals. It primes the decoder with the last token, then for each frame calls the
 * joint repeatedly, advancing the decoder after every non-blank token. The locals are written back
 * only after every frame succeeds, so a thrown error leaves the stored state untouched. `reset`
 * and the constructor both start from `zeroState`.
 */
#include "Sonavek/Unified/UnifiedRnntDecoder.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Unified/UnifiedFeatureProviders.hpp"

namespace sonavek {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

namespace {

/// Frame t of a [1, D, T] array as a dense [1, D, 1] float array, through its strides.
MultiArray unifiedEncoderStep(const MultiArray& encoded, int64_t t) {
  // Element (0, i, t) sits at i * s1 + t * s2 from the data pointer; batch index 0 adds nothing.
  // Reading through the strides handles arrays that are not laid out densely.
  const int64_t d = encoded.shape()[1];
  MultiArray step({1, d, 1}, ArrayDataType::float32);
  float* out = step.data<float>();
  const int64_t s1 = encoded.strides()[1];
  const int64_t s2 = encoded.strides()[2];
  // float32 is read directly from memory; any other element type goes through value() one element
  // at a time and is converted to float.
  if (encoded.dataType() == ArrayDataType::float32) {
    const float* in = encoded.data<float>();
    for (int64_t i = 0; i < d; ++i) out[i] = in[t * s2 + i * s1];
  } else {
    for (int64_t i = 0; i < d; ++i) out[i] = static_cast<float>(encoded.value(std::vector<int64_t>{0, i, t}));
  }
  return step;
}

}  // namespace

// Starting with the blank as the last token makes the first decoder call in `decode` run on the
// blank.
UnifiedRnntDecoder::UnifiedRnntDecoder(std::shared_ptr<platform::ml::Model> decoderModel,
                                       std::shared_ptr<platform::ml::Model> jointDecisionModel, UnifiedConfig config)
    : decoderModel_(std::move(decoderModel)),
      jointDecisionModel_(std::move(jointDecisionModel)),
      config_(config),
      hState_(zeroState(config)),
      cState_(zeroState(config)),
      lastToken_(static_cast<int32_t>(config.blankIdx)) {}

MultiArray UnifiedRnntDecoder::zeroState(const UnifiedConfig& config) {
  MultiArray state({config.decoderLayers, 1, config.decoderHidden}, ArrayDataType::float32);
  // Inside the class scope an unqualified `reset` would find the member function, so the free
  // function must be named through its namespace.
  sonavek::reset(state, 0);
  return state;
}

void UnifiedRnntDecoder::reset() {
  // Fresh zero states and a blank last token make the next `decode` independent of earlier audio.
  hState_ = zeroState(config_);
  cState_ = zeroState(config_);
  lastToken_ = static_cast<int32_t>(config_.blankIdx);
}

UnifiedRnntDecoder::DecoderStep UnifiedRnntDecoder::runDecoder(int32_t token, const MultiArray& h,
                                                               const MultiArray& c) const {
  // Each call feeds one token as a [1, 1] target with a length of 1.
  MultiArray targets({1, 1}, ArrayDataType::int32);
  targets.data<int32_t>()[0] = token;
  MultiArray targetLength({1}, ArrayDataType::int32);
  targetLength.data<int32_t>()[0] = 1;
  const auto out = decoderModel_->prediction(UnifiedDecoderFeatureProvider(targets, targetLength, h, c));
  auto decoder = out.multiArray("decoder");
  auto hOut = out.multiArray("h_out");
  auto cOut = out.multiArray("c_out");
  // All three outputs are needed to continue decoding. A missing one throws before `decode` has
  // stored anything.
  if (!decoder || !hOut || !cOut) throw ASRError::processingFailed("Unified decoder failed");
  return {std::move(*decoder), std::move(*hOut), std::move(*cOut)};
}

std::vector<UnifiedRnntDecoder::Emission> UnifiedRnntDecoder::decode(const MultiArray& encoded, int64_t frameBegin,
                                                                     int64_t frameEnd, int64_t globalFrameOffset) {
  const int32_t blank = static_cast<int32_t>(config_.blankIdx);
  // These are working copies; the member state changes only at the end of a complete decode.
  MultiArray h = hState_;
  MultiArray c = cState_;
  int32_t last = lastToken_;
  // `h` and `c` are the state before `last` was fed, so this call yields the decoder output that
  // conditions the first joint call, plus the state after `last`.
  DecoderStep step = runDecoder(last, h, c);
  std::vector<Emission> emissions;
  for (int64_t t = frameBegin; t < frameEnd; ++t) {
    const MultiArray frame = unifiedEncoderStep(encoded, t);
    // At most maxSymbolsPerFrame tokens are emitted per frame. When the cap is reached the loop
    // moves on to the next frame without a blank, and a cap of 0 makes no joint calls at all.
    for (int64_t symbol = 0; symbol < config_.maxSymbolsPerFrame; ++symbol) {
      const auto joint = jointDecisionModel_->prediction(UnifiedJointDecisionFeatureProvider(frame, step.decoder));
      const auto tokenIds = joint.multiArray("token_id");
      if (!tokenIds) throw ASRError::processingFailed("Unified joint decision missing token_id");
      const auto token = static_cast<int32_t>(tokenIds->value(int64_t{0}));
      // A blank leaves the decoder where it is and moves to the next frame.
      if (token == blank) break;
      const auto probs = joint.multiArray("token_prob");
      const float prob = probs ? static_cast<float>(probs->value(int64_t{0})) : 0.0f;
      emissions.push_back({token, globalFrameOffset + t, prob});
      // The state after feeding the previous token becomes the new state before `token`, which
      // keeps the committed-state rule for the next decoder call.
      h = step.h;
      c = step.c;
      last = token;
      step = runDecoder(token, h, c);
    }
  }
  // Storing the state only here means an exception anywhere above leaves the previous state in
  // place.
  hState_ = h;
  cState_ = c;
  lastToken_ = last;
  return emissions;
}

}  // namespace sonavek

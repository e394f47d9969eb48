/*
 * Runs greedy RNN-T decoding over one chunk of encoder output and stops at the end-of-utterance
 * token. decodeWithEOU turns each time frame into a dense column and runs one step per symbol,
 * either through the fused model or through the prediction model followed by the joint model. Each
 * step takes the last token and the LSTM h and c states, and returns a token plus new states.
 * Non-blank tokens advance local copies of that state and are recorded with their frame, while a
 * blank moves on to the next frame. The member state is overwritten only on a normal return.
 */
#include "Sonavek/Streaming/RnntDecoder.hpp"

#include "Platform/ML/FeatureValue.hpp"

namespace sonavek {

using platform::ml::ArrayDataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;

RnntDecoderError::RnntDecoderError(std::string name)
    : platform::Error("missingOutput", "RNNT decoder missing expected output: " + name,
                      {platform::diag::quoted(name)}),
      name_(std::move(name)) {}

RnntDecoderError RnntDecoderError::missingOutput(const std::string& name) { return RnntDecoderError(name); }

namespace {

/// Element (0, i, t) of a [1, D, T] array for i < D, through its strides,
/// as a dense [1, D, 1] float array.
MultiArray columnAt(const MultiArray& source, int64_t t) {
  // Only the strides of dimensions 1 and 2 are used, since the batch index is always 0; the source
  // need not be contiguous.
  const int64_t d = source.shape()[1];
  MultiArray column({1, d, 1}, ArrayDataType::float32);
  float* out = column.data<float>();
  const int64_t s1 = source.strides()[1];
  const int64_t s2 = source.strides()[2];
  // Float32 data is read raw at t*s2 + i*s1; a contiguous [1, 640, 10] array has strides (6400,
  // 10, 1), so element i of frame 3 sits at 3 + 10*i. Other types go through value() and are
  // converted to float.
  if (source.dataType() == ArrayDataType::float32) {
    const float* in = source.data<float>();
    for (int64_t i = 0; i < d; ++i) out[i] = in[t * s2 + i * s1];
  } else {
    for (int64_t i = 0; i < d; ++i) out[i] = static_cast<float>(source.value(std::vector<int64_t>{0, i, t}));
  }
  return column;
}

MultiArray requiredOutput(const DictionaryFeatureProvider& result, const std::string& name) {
  auto array = result.multiArray(name);
  // The exception propagates out of decodeWithEOU before any member state is assigned.
  if (!array) throw RnntDecoderError::missingOutput(name);
  return *array;
}

// The token id comes from element 0 of the output, whatever its shape.
int32_t firstToken(const MultiArray& tokenIds) { return static_cast<int32_t>(tokenIds.value(int64_t{0})); }

MultiArray int32Array(platform::ml::Shape shape, int32_t value) {
  MultiArray array(std::move(shape), ArrayDataType::int32);
  // Only element 0 is written; the callers pass shapes {1, 1} and {1}, which hold exactly one
  // element.
  array.data<int32_t>()[0] = value;
  return array;
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<platform::ml::Model> decoderModel,
                         std::shared_ptr<platform::ml::Model> jointModel,
                         std::shared_ptr<platform::ml::Model> fusedModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      fusedModel_(std::move(fusedModel)),
      hState_(makeZeroState(layers, hiddenSize)),
      cState_(makeZeroState(layers, hiddenSize)) {}

MultiArray RnntDecoder::makeZeroState(int layerCount, int hidden) {
  return MultiArray({layerCount, 1, hidden}, ArrayDataType::float32);  // zero-filled
}

void RnntDecoder::resetState() {
  hState_ = makeZeroState(layers, hiddenSize);
  cState_ = makeZeroState(layers, hiddenSize);
  lastToken_ = blankId;
}

RnntDecoder::StepResult RnntDecoder::fusedStep(const MultiArray& frame, int32_t lastToken, const MultiArray& h,
                                               const MultiArray& c) const {
  const auto input = DictionaryFeatureProvider::fromArrays(
      {{"targets", int32Array({1, 1}, lastToken)}, {"h_in", h}, {"c_in", c}, {"encoder_step", frame}});
  const auto result = fusedModel_->prediction(input);
  const MultiArray tokenIds = requiredOutput(result, "token_id");
  MultiArray hOut = requiredOutput(result, "h_out");
  MultiArray cOut = requiredOutput(result, "c_out");
  return {firstToken(tokenIds), std::move(hOut), std::move(cOut)};
}

RnntDecoder::StepResult RnntDecoder::referenceStep(const MultiArray& frame, int32_t lastToken, const MultiArray& h,
                                                   const MultiArray& c) const {
  const auto decoderInput = DictionaryFeatureProvider::fromArrays(
      {{"targets", int32Array({1, 1}, lastToken)}, {"target_length", int32Array({1}, 1)}, {"h_in", h}, {"c_in", c}});
  const auto decoderResult = decoderModel_->prediction(decoderInput);
  MultiArray decoderStep = requiredOutput(decoderResult, "decoder");
  // A network that returns several steps contributes only its last one.
  if (decoderStep.shape().size() == 3 && decoderStep.shape()[2] >= 2) {
    decoderStep = columnAt(decoderStep, decoderStep.shape()[2] - 1);
  }
  const auto jointInput =
      DictionaryFeatureProvider::fromArrays({{"encoder_step", frame}, {"decoder_step", decoderStep}});
  const auto jointResult = jointModel_->prediction(jointInput);
  const MultiArray tokenIds = requiredOutput(jointResult, "token_id");
  // The new LSTM states come from the prediction network alone; the joint model only chooses the
  // token.
  MultiArray hOut = requiredOutput(decoderResult, "h_out");
  MultiArray cOut = requiredOutput(decoderResult, "c_out");
  return {firstToken(tokenIds), std::move(hOut), std::move(cOut)};
}

DecodeResult RnntDecoder::decodeWithEOU(const MultiArray& encoderOutput, int64_t /*timeOffset*/, int64_t skipFrames,
                                        std::optional<int64_t> validOutLen) {
  DecodeResult result;
  // A non-3-D input, like a window with no frames after skipping, returns an empty result and
  // leaves the state unchanged.
  if (encoderOutput.shape().size() != 3) return result;
  const int64_t frames = encoderOutput.shape()[2];
  // For example, T = 10, validOutLen = 7 and skipFrames = 3 decode frames 3 to 6; a negative
  // skipFrames starts at frame 0.
  const int64_t end = validOutLen ? std::min(frames, *validOutLen) : frames;
  if (end <= skipFrames) return result;

  // Work on a copy of the state; it is adopted only when the call succeeds.
  MultiArray h = hState_;
  MultiArray c = cState_;
  int32_t last = lastToken_;
  for (int64_t t = std::max<int64_t>(skipFrames, 0); t < end; ++t) {
    const MultiArray frame = columnAt(encoderOutput, t);
    // After two non-blank tokens, the loop moves to the next frame without waiting for a blank.
    for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
      StepResult step = fusedModel_ ? fusedStep(frame, last, h, c) : referenceStep(frame, last, h, c);
      // The token and states produced by this step are dropped. The state reached before it is
      // adopted, and tokens already emitted in this call stay in the result.
      if (step.token == eouId) {
        result.eouDetected = true;
        hState_ = h;
        cState_ = c;
        lastToken_ = last;
        return result;
      }
      // A blank ends the frame and its h and c outputs are dropped, so the prediction state
      // advances only on emitted tokens.
      if (step.token == blankId) break;
      result.tokenIds.push_back(step.token);
      result.tokenFrames.push_back(t);
      last = step.token;
      h = std::move(step.h);
      c = std::move(step.c);
    }
  }
  // Only this point and the end-of-utterance return write the members, so a model error or missing
  // output earlier in the call leaves the state as it was.
  hState_ = h;
  cState_ = c;
  lastToken_ = last;
  return result;
}

}  // namespace sonavek

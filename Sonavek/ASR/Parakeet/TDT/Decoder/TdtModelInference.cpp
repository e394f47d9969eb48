/*
 * Runs the joint network for one encoder frame and reshapes decoder outputs so the joint can take
 * them. runJointPrepared writes the frame through encoderDestPtr and points the shared prediction
 * options at three one-element output backings. It then predicts with the reusable input provider
 * and reads the token, probability and duration bin, plus an optional top-K pair.
 * normalizeDecoderProjection copies a decoder output into a [1, hiddenSize, 1] float32 array,
 * either a given destination or a new aligned one. The extract helpers turn named multi-array
 * outputs into vectors and reject a wrong element type.
 */
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtModelInference.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonavek/Shared/ML/ANEMemoryUtils.hpp"

#include "Platform/DSP/Vector.hpp"

#include <limits>
#include <string>

namespace sonavek {

using platform::ml::ArrayDataType;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;

// Only these two names are offered, so the joint model gets no other inputs from this provider.
std::set<std::string> ReusableJointInputProvider::featureNames() const {
  return {"encoder_step", "decoder_step"};
}

std::optional<FeatureValue> ReusableJointInputProvider::featureValue(
    const std::string& name) const {
  if (name == "encoder_step") return FeatureValue(encoderStep);
  if (name == "decoder_step") return FeatureValue(decoderStep);
  // Names other than the two inputs give no value.
  return std::nullopt;
}

namespace {

// Absent when the provider has no value under key; otherwise the value's multi-array view is
// returned.
std::optional<MultiArray> arrayOf(const platform::ml::FeatureProvider& provider,
                                  const std::string& key) {
  auto value = provider.featureValue(key);
  if (!value) return std::nullopt;
  return value->multiArrayValue();
}

// Joins the extents with "x": {1, 640, 1} gives "1" then "x640" then "x1", so "1x640x1"; an empty
// shape gives an empty string.
std::string joinedDimensions(const platform::ml::Shape& shape) {
  std::string out;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += "x";
    out += std::to_string(shape[i]);
  }
  return out;
}

// Inclusive int32 range test, used on both strides before the strided copy.
bool fitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

// The model sees its inputs only through inputProvider, so the frame is written at encoderDestPtr,
// spaced by encoderDestStride, before the prediction is made.
TdtJointDecision TdtModelInference::runJointPrepared(
    const EncoderFrameView& encoderFrames, int timeIndex, const MultiArray& /*preparedDecoderStep*/,
    const platform::ml::Model& model, const MultiArray& /*encoderStep*/, float* encoderDestPtr,
    int64_t encoderDestStride, const ReusableJointInputProvider& inputProvider,
    const MultiArray& tokenIdBacking, const MultiArray& tokenProbBacking,
    const MultiArray& durationBacking, bool needsTopK) const {
  encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);
  // The observer is told before the model runs, so it also records a frame whose prediction then
  // throws.
  if (observer) observer->jointPrediction(timeIndex);
  // The options object is shared by other predictions, so its backings are set again on every call
  // instead of once.
  predictionOptions->outputBackings = {{"token_id", tokenIdBacking},
                                       {"token_prob", tokenProbBacking},
                                       {"duration", durationBacking}};
  const auto output = model.prediction(inputProvider, *predictionOptions);

  // Each missing output fails with its own message, checked in the order token_id, token_prob,
  // duration.
  const auto tokenId = arrayOf(output, "token_id");
  if (!tokenId) throw ASRError::processingFailed("Joint decision output missing token_id");
  const auto tokenProb = arrayOf(output, "token_prob");
  if (!tokenProb) throw ASRError::processingFailed("Joint decision output missing token_prob");
  const auto duration = arrayOf(output, "duration");
  if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
  // Each output must hold exactly one element, because only its first element is read below; any
  // other count is rejected.
  if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1) {
    throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
  }

  TdtJointDecision decision;
  // Reads the single element of each output as int32, float and int32.
  decision.token = *tokenId->data<int32_t>();
  decision.probability = *tokenProb->data<float>();
  decision.durationBin = *duration->data<int32_t>();
  // Top-K outputs are fetched only when asked for; otherwise both fields stay empty.
  if (needsTopK) {
    auto ids = extractInt32Array(output, "top_k_ids");
    auto logits = extractFloat32Array(output, "top_k_logits");
    // Both present with different lengths fails with the two sizes, e.g. 5 ids and 4 logits give
    // "5 vs 4".
    if (ids && logits && ids->size() != logits->size()) {
      throw ASRError::processingFailed("Joint decision top-K length mismatch: " +
                                       std::to_string(ids->size()) + " vs " +
                                       std::to_string(logits->size()));
    }
    // Only one of the two present is an error; both absent is accepted and leaves the top-K fields
    // empty.
    if (ids.has_value() != logits.has_value()) {
      throw ASRError::processingFailed(
          "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
    }
    decision.topKIds = std::move(ids);
    decision.topKLogits = std::move(logits);
  }
  return decision;
}

// Accepts rank 3, batch 1, float32, with hiddenSize on axis 2 or axis 1 and an extent of 1 on the
// other. Axis 2 is tried first, so a shape with hiddenSize on both axes picks axis 2 and then
// fails the time check.
MultiArray TdtModelInference::normalizeDecoderProjection(
    const MultiArray& projection, const std::optional<MultiArray>& destination) {
  constexpr int hidden = TdtDecoderState::hiddenSize;
  const auto& shape = projection.shape();
  if (shape.size() != 3) {
    throw ASRError::processingFailed("Invalid decoder projection rank: " +
                                     platform::ml::describeShape(shape));
  }
  if (shape[0] != 1) {
    throw ASRError::processingFailed("Unsupported decoder batch dimension: " +
                                     std::to_string(shape[0]));
  }
  if (projection.dataType() != ArrayDataType::float32) {
    throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                     platform::ml::name(projection.dataType()));
  }
  // Because the time extent is 1, only the stride along the hidden axis is needed: {1, 1, H} is
  // read with its axis-2 stride and {1, H, 1} with its axis-1 stride.
  int hiddenAxis = 0;
  int timeAxis = 0;
  if (shape[2] == hidden) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else if (shape[1] == hidden) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " +
                                     platform::ml::describeShape(shape));
  }
  if (shape[static_cast<size_t>(timeAxis)] != 1) {
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " +
                                     platform::ml::describeShape(shape));
  }
  // Checked before copying, because the copy reads hiddenSize values from the data pointer in
  // sourceStride steps.
  if (!projection.fitsStorage()) {
    throw ASRError::processingFailed("Decoder projection strides reach outside its storage");
  }
  MultiArray out;
  // A supplied destination must already be a float32 [1, hiddenSize, 1] array and is written into;
  // without one, a new aligned array of that shape is made.
  if (destination) {
    if (destination->dataType() != ArrayDataType::float32 ||
        destination->shape() != platform::ml::Shape{1, hidden, 1}) {
      throw ASRError::processingFailed("Prepared decoder step shape mismatch: " +
                                       joinedDimensions(destination->shape()));
    }
    out = *destination;
  } else {
    out = ANEMemoryUtils::createAlignedArray({1, hidden, 1}, ArrayDataType::float32, true);
  }
  const int64_t sourceStride = projection.strides()[static_cast<size_t>(hiddenAxis)];
  // The axis-1 stride spaces the hiddenSize values in the [1, hiddenSize, 1] layout.
  const int64_t destinationStride = out.strides()[1];
  if (!fitsInt32(destinationStride)) {
    throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
  }
  if (!fitsInt32(sourceStride)) {
    throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
  }
  // Copies hiddenSize floats, stepping sourceStride through the projection and destinationStride
  // through out.
  platform::dsp::stridedCopy(projection.data<float>(), sourceStride, out.data<float>(),
                             destinationStride, hidden);
  return out;
}

// A missing key gives nullopt; a present array of another type throws, and the message shows that
// type as its numeric enum value.
std::optional<std::vector<int>> TdtModelInference::extractInt32Array(
    const platform::ml::FeatureProvider& provider, const std::string& key) {
  const auto array = arrayOf(provider, key);
  if (!array) return std::nullopt;
  if (array->dataType() != ArrayDataType::int32) {
    throw ASRError::processingFailed("Expected Int32 for " + key + ", got " +
                                     std::to_string(static_cast<int32_t>(array->dataType())));
  }
  const auto* data = array->data<int32_t>();
  return std::vector<int>(data, data + array->count());
}

// Same contract as extractInt32Array, for float32 outputs.
std::optional<std::vector<float>> TdtModelInference::extractFloat32Array(
    const platform::ml::FeatureProvider& provider, const std::string& key) {
  const auto array = arrayOf(provider, key);
  if (!array) return std::nullopt;
  if (array->dataType() != ArrayDataType::float32) {
    throw ASRError::processingFailed("Expected Float32 for " + key + ", got " +
                                     std::to_string(static_cast<int32_t>(array->dataType())));
  }
  const auto* data = array->data<float>();
  return std::vector<float>(data, data + array->count());
}

}  // namespace sonavek

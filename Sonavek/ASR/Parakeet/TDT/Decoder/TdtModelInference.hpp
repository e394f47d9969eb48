#pragma once

#include "Sonavek/ASR/Parakeet/TDT/Decoder/EncoderFrameView.hpp"

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sonavek {

/// The decision of one joint prediction.
struct TdtJointDecision {
  int token = 0;
  float probability = 0;
  int durationBin = 0;
  std::optional<std::vector<int>> topKIds;
  std::optional<std::vector<float>> topKLogits;
};

/// Hands the same two input arrays ("encoder_step", "decoder_step") to every
/// joint prediction; the decoder writes the next frame and projection into
/// them between predictions.
class ReusableJointInputProvider : public platform::ml::FeatureProvider {
 public:
  ReusableJointInputProvider(platform::ml::MultiArray encoderStep,
                             platform::ml::MultiArray decoderStep)
      : encoderStep(std::move(encoderStep)), decoderStep(std::move(decoderStep)) {}

  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(const std::string& name) const override;

  const platform::ml::MultiArray encoderStep;
  const platform::ml::MultiArray decoderStep;
};

/// Sees the model calls of a decoding call, in order (tests use it to
/// locate the joint predictions and count the decoder predictions).
class TdtCallObserver {
 public:
  virtual ~TdtCallObserver() = default;
  virtual void jointPrediction(int /*frame*/) {}
  virtual void decoderPrediction(int /*token*/) {}
};

/// The joint and decoder model calls of the TDT decoder.
struct TdtModelInference {
  /// Shared by every decoder and joint prediction of a decoding call; its
  /// output backings are set before each prediction.
  std::shared_ptr<platform::ml::PredictionOptions> predictionOptions =
      std::make_shared<platform::ml::PredictionOptions>();
  /// Told of every prediction when set; nothing else reads it.
  std::shared_ptr<TdtCallObserver> observer;

  /// Copies frame `timeIndex` into the encoder step, predicts into the three
  /// one-element backings and reads the decision (and, when `needsTopK`,
  /// the optional "top_k_ids"/"top_k_logits" pair).
  TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, int timeIndex,
                                    const platform::ml::MultiArray& preparedDecoderStep,
                                    const platform::ml::Model& model,
                                    const platform::ml::MultiArray& encoderStep,
                                    float* encoderDestPtr, int64_t encoderDestStride,
                                    const ReusableJointInputProvider& inputProvider,
                                    const platform::ml::MultiArray& tokenIdBacking,
                                    const platform::ml::MultiArray& tokenProbBacking,
                                    const platform::ml::MultiArray& durationBacking,
                                    bool needsTopK) const;

  /// Brings the 640 values of a decoder output ([1, 1, 640] or [1, 640, 1])
  /// into a [1, 640, 1] float32 array: `destination` when given, else a new one.
  static platform::ml::MultiArray normalizeDecoderProjection(
      const platform::ml::MultiArray& projection,
      const std::optional<platform::ml::MultiArray>& destination);

  /// The named output as integers or floats; absent when there is no such
  /// multi-array. Throws for another element type.
  static std::optional<std::vector<int>> extractInt32Array(
      const platform::ml::FeatureProvider& provider, const std::string& key);
  static std::optional<std::vector<float>> extractFloat32Array(
      const platform::ml::FeatureProvider& provider, const std::string& key);
};

}  // namespace sonavek

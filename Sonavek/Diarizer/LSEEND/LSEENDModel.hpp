#pragma once

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDMetadata.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDState.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sonavek {

/// The LS-EEND model's feature provider for one front end: the chunk's mel
/// window and decoder mask, the recurrent state and the probability tensor.
/// Its prediction options direct every output into these buffers, so the
/// model updates the state in place. Not locked: the front end writes it
/// under its lock, the model reads it under the model's lock.
class LSEENDInput : public platform::ml::FeatureProvider {
 public:
  /// Tensors sized by `metadata`; a fresh zeroed state when `state` is
  /// absent (its tensors are used as given otherwise).
  explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

  /// "features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window",
  /// "dec_kv", "dec_scale", "valid_mask".
  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(const std::string& name) const override;

  const LSEENDState& state() const { return state_; }
  /// Replaces the state and re-binds the output buffers to its tensors.
  void setState(LSEENDState state);
  /// Zero into the six state tensors, in place.
  void resetState() { state_.reset(); }

  /// Copies a feature window and a decoder mask into the tensors; throws
  /// `LSEENDError::invalidInputSize` ("Input size mismatch: new=N
  /// expected=M") for a count that differs (a features mismatch leaves the
  /// new mask in place). Without `warmupFrames`, the mask's zeros count.
  void loadInputs(const std::vector<float>& melFeatures, const std::vector<float>& decoderMask,
                  std::optional<int64_t> warmupFrames = std::nullopt);

  platform::ml::MultiArray& melFeatures() { return melFeatures_; }
  const platform::ml::MultiArray& melFeatures() const { return melFeatures_; }
  platform::ml::MultiArray& decoderMask() { return decoderMask_; }
  const platform::ml::MultiArray& decoderMask() const { return decoderMask_; }
  const platform::ml::MultiArray& outputProbs() const { return outputProbs_; }
  const platform::ml::PredictionOptions& predictionOptions() const { return predictionOptions_; }
  int64_t warmupFrames = 0;

 private:
  void bindOutputs();

  LSEENDState state_;
  platform::ml::MultiArray melFeatures_;
  platform::ml::MultiArray decoderMask_;
  platform::ml::MultiArray outputProbs_;
  platform::ml::PredictionOptions predictionOptions_;
};

/// One LS-EEND variant's compiled model with the metadata read from it.
/// Immutable once loaded; predictions on one model are serialised.
class LSEENDModel {
 public:
  /// Loads the compiled model and decodes its "config" metadata. Throws
  /// `LSEENDError::initializationFailed("No `config` found in model
  /// metadata")` without it; load and decoding errors propagate.
  LSEENDModel(const std::filesystem::path& modelURL, platform::ml::ComputeUnits computeUnits);

  /// The variant's step model under `<cache>/<repo folder>/<sub-path>/…`,
  /// fetched through the hub when nothing is there yet.
  static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
      ModelNames::LSEEND::Variant variant = ModelNames::LSEEND::defaultVariant,
      ModelNames::LSEEND::StepSize stepSize = ModelNames::LSEEND::defaultStep,
      const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
      platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuOnly,
      const ModelHub::ProgressHandler& progressHandler = {});

  const LSEENDMetadata& metadata() const { return metadata_; }
  const std::shared_ptr<platform::ml::Model>& model() const { return model_; }

  /// Runs one chunk; returns the probabilities of its rows from
  /// `input.warmupFrames` on, frame-major, `maxSpeakers` a frame.
  std::vector<float> predict(LSEENDInput& input) const;

 private:
  LSEENDMetadata metadata_;
  std::shared_ptr<platform::ml::Model> model_;
  mutable std::mutex lock_;
};

}  // namespace sonavek

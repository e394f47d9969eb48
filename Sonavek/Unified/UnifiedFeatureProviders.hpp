#pragma once

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace sonavek {

// The inputs of the three Parakeet Unified models, one immutable provider a
// prediction. Names are told apart by length and first letter, cheaply; a
// name that is not declared still gets one of the values.

/// "mel", "mel_length": a name of 3 characters gives the mel, any other the length.
class UnifiedEncoderFeatureProvider final : public platform::ml::FeatureProvider {
 public:
  UnifiedEncoderFeatureProvider(platform::ml::MultiArray mel, platform::ml::MultiArray melLength);
  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(const std::string& name) const override;

 private:
  platform::ml::FeatureValue mel_, melLength_;
};

/// "targets", "target_length", "h_in", "c_in": 7 characters give the
/// targets, 4 starting with "h" the hidden state, other 4 the cell state,
/// any other length the target length.
class UnifiedDecoderFeatureProvider final : public platform::ml::FeatureProvider {
 public:
  UnifiedDecoderFeatureProvider(platform::ml::MultiArray targets, platform::ml::MultiArray targetLength,
                                platform::ml::MultiArray hIn, platform::ml::MultiArray cIn);
  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(const std::string& name) const override;

 private:
  platform::ml::FeatureValue hIn_, cIn_, targets_, targetLength_;
};

/// "encoder_step", "decoder_step": a name starting with "e" gives the
/// encoder step, any other (the empty name too) the decoder step.
class UnifiedJointDecisionFeatureProvider final : public platform::ml::FeatureProvider {
 public:
  UnifiedJointDecisionFeatureProvider(platform::ml::MultiArray encoderStep, platform::ml::MultiArray decoderStep);
  std::set<std::string> featureNames() const override;
  std::optional<platform::ml::FeatureValue> featureValue(const std::string& name) const override;

 private:
  platform::ml::FeatureValue encoderStep_, decoderStep_;
};

}  // namespace sonavek

/*
 * Feature providers that hand the model inputs to the encoder, the decoder and the joint by name.
 * Each one owns its arrays, and each one picks the array by the name's length or first letter
 * instead of by full comparison.
 */
#include "Sonavek/Unified/UnifiedFeatureProviders.hpp"

namespace sonavek {

using platform::ml::FeatureValue;
using platform::ml::MultiArray;

UnifiedEncoderFeatureProvider::UnifiedEncoderFeatureProvider(MultiArray mel, MultiArray melLength)
    : mel_(std::move(mel)), melLength_(std::move(melLength)) {}

std::set<std::string> UnifiedEncoderFeatureProvider::featureNames() const { return {"mel", "mel_length"}; }

std::optional<FeatureValue> UnifiedEncoderFeatureProvider::featureValue(const std::string& name) const {
  // The choice rests on length alone: the three-character "mel" gets the mel array, and every
  // other name gets the length.
  return name.size() == 3 ? mel_ : melLength_;
}

UnifiedDecoderFeatureProvider::UnifiedDecoderFeatureProvider(MultiArray targets, MultiArray targetLength,
                                                             MultiArray hIn, MultiArray cIn)
    : hIn_(std::move(hIn)), cIn_(std::move(cIn)), targets_(std::move(targets)), targetLength_(std::move(targetLength)) {}

std::set<std::string> UnifiedDecoderFeatureProvider::featureNames() const {
  return {"targets", "target_length", "h_in", "c_in"};
}

std::optional<FeatureValue> UnifiedDecoderFeatureProvider::featureValue(const std::string& name) const {
  if (name.size() == 7) return targets_;
  // "h_in" and "c_in" both have four characters, so the first letter tells them apart; every name
  // of another length gets the target length.
  if (name.size() == 4) return name[0] == 'h' ? hIn_ : cIn_;
  return targetLength_;
}

UnifiedJointDecisionFeatureProvider::UnifiedJointDecisionFeatureProvider(MultiArray encoderStep,
                                                                         MultiArray decoderStep)
    : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

std::set<std::string> UnifiedJointDecisionFeatureProvider::featureNames() const {
  return {"encoder_step", "decoder_step"};
}

std::optional<FeatureValue> UnifiedJointDecisionFeatureProvider::featureValue(const std::string& name) const {
  // A name starting with 'e' gets the encoder step; any other name, the empty one included, gets
  // the decoder step.
  return !name.empty() && name[0] == 'e' ? encoderStep_ : decoderStep_;
}

}  // namespace sonavek

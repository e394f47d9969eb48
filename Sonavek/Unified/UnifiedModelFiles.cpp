/*
 * Holds what both Unified recognisers share: they pick compute units for the encoder, decoder and
 * joint models, and check that a model folder has every file a load reads. `encode` carries one
 * audio window through the mel front end into the encoder model. It then reads the "encoder" and
 * "encoder_length" outputs and reduces the length to the frames that may be decoded.
 */
#include "Sonavek/Unified/UnifiedModelFiles.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Unified/UnifiedFeatureProviders.hpp"
#include "Sonavek/Unified/UnifiedMelExtractor.hpp"

#include <algorithm>

namespace sonavek {

namespace fs = std::filesystem;

platform::ml::ModelConfiguration UnifiedModelFiles::encoderConfiguration(UnifiedEncoderPrecision precision,
                                                                         const platform::ml::ModelConfiguration& base) {
  // Only the int8-plus-all-units case is steered. The steered configuration starts fresh, so any
  // other setting of `base` is not carried into it.
  if (precision == UnifiedEncoderPrecision::int8 && base.computeUnits == platform::ml::ComputeUnits::all) {
    platform::ml::ModelConfiguration steered;
    steered.computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;
    return steered;
  }
  return base;
}

// Any other setting stays at the configuration's defaults.
platform::ml::ModelConfiguration UnifiedModelFiles::cpuOnlyConfiguration() {
  platform::ml::ModelConfiguration config;
  config.computeUnits = platform::ml::ComputeUnits::cpuOnly;
  return config;
}

bool UnifiedModelFiles::folderComplete(const fs::path& folder, const std::string& encoderFile) {
  // The encoder file name varies with precision, while the decoder, joint and vocabulary names are
  // fixed by the catalogue.
  for (const std::string& name : {encoderFile, std::string(ModelNames::ParakeetUnified::decoderFile),
                                 std::string(ModelNames::ParakeetUnified::jointDecisionFile),
                                 std::string(ModelNames::ParakeetUnified::vocab)}) {
    // The error_code overload does not throw. A file that cannot be checked, for example for lack
    // of permission, counts as absent, so the folder is treated as incomplete.
    std::error_code ec;
    if (!fs::exists(folder / name, ec)) return false;
  }
  return true;
}

UnifiedModelFiles::EncodedWindow UnifiedModelFiles::encode(const platform::ml::Model& encoder,
                                                           const UnifiedMelExtractor& melFrontEnd,
                                                           std::span<const float> window, int64_t validCount) {
  auto [mel, length] = melFrontEnd.features(window, validCount);
  const auto output = encoder.prediction(UnifiedEncoderFeatureProvider(std::move(mel), std::move(length)),
                                         platform::ml::PredictionOptions{});
  const auto encoded = output.multiArray("encoder");
  const auto encodedLength = output.multiArray("encoder_length");
  // Count and rank are checked before shape()[2] and value(0) are read, so those reads stay in
  // bounds.
  if (!encoded || !encodedLength || encodedLength->count() < 1 || encoded->shape().size() < 3) {
    throw ASRError::processingFailed("Unified encoder failed to produce output");
  }
  const int64_t frames = encoded->shape()[2];
  const int64_t valid = static_cast<int64_t>(encodedLength->value(int64_t{0}));
  // Clamps the reported length into [0, T]. With T = 100, a length of 120 yields 100 and a length
  // of −3 yields 0.
  return {*encoded, std::max<int64_t>(0, std::min(frames, valid))};
}

}  // namespace sonavek

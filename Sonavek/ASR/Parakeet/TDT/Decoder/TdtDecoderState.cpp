/*
 * Creates, clears and refreshes the prediction network's LSTM state arrays, turning allocation
 * failures into processing errors.
 */
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderState.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/ML/ANEMemoryUtils.hpp"

#include <new>
#include <string>

namespace sonavek {

namespace {

platform::ml::MultiArray makeStateArray(int decoderLayers) {
  // A layer count below 1 is rejected before anything is allocated.
  if (decoderLayers < 1) {
    throw ASRError::processingFailed("Invalid decoder layer count: " +
                                     std::to_string(decoderLayers));
  }
  auto array = ANEMemoryUtils::createAlignedArray({decoderLayers, 1, TdtDecoderState::hiddenSize},
                                                  platform::ml::ArrayDataType::float32, true);
  // Zeroed so a fresh state matches one after reset.
  array.fill(0.0);
  return array;
}

}  // namespace

TdtDecoderState::TdtDecoderState(int decoderLayers)
    : hiddenState(makeStateArray(decoderLayers)), cellState(makeStateArray(decoderLayers)) {}

TdtDecoderState TdtDecoderState::make(int decoderLayers) {
  try {
    return TdtDecoderState(decoderLayers);
  } catch (const ASRError&) {
    throw;
  } catch (const std::exception& e) {
    throw ASRError::processingFailed("Failed to allocate decoder state: " +
                                     platform::describeException(e));
  }
}

void TdtDecoderState::reset() {
  hiddenState.fill(0.0);
  cellState.fill(0.0);
  lastToken.reset();
  predictorOutput.reset();
  timeJump.reset();
}

void TdtDecoderState::update(const platform::ml::FeatureProvider& output) {
  // Each feature is checked on its own, so a missing one still lets the other be taken.
  if (auto h = output.featureValue("h_out")) {
    if (auto array = h->multiArrayValue()) hiddenState = *array;
  }
  if (auto c = output.featureValue("c_out")) {
    if (auto array = c->multiArrayValue()) cellState = *array;
  }
}

}  // namespace sonavek

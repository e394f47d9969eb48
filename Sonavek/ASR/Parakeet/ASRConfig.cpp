/*
 * Builds the default recogniser settings once, as a function-local static shared by every caller.
 */
#include "Sonavek/ASR/Parakeet/ASRConfig.hpp"

namespace sonavek {

const ASRConfig& ASRConfig::defaultConfig() {
  static const ASRConfig preset(16000, TdtConfig::defaultConfig(), 1024, 4, true, 480000, true,
                                false);
  return preset;
}

}  // namespace sonavek

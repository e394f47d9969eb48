/*
 * Holds the shared default decoder settings, built once on first use.
 */
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtConfig.hpp"

namespace sonavek {

const TdtConfig& TdtConfig::defaultConfig() {
  static const TdtConfig preset;
  return preset;
}

}  // namespace sonavek

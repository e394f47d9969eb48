/*
 * Looks up how many encoder frames a duration class stands for, and throws for any class index
 * below zero or past the end of the bin list instead of reading outside it.
 */
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDurationMapping.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"

#include <string>

namespace sonavek::TdtDurationMapping {

int mapDurationBin(int binIndex, const std::vector<int>& durationBins) {
  if (binIndex < 0 || static_cast<size_t>(binIndex) >= durationBins.size()) {
    throw ASRError::processingFailed("Duration bin index out of range: " +
                                     std::to_string(binIndex));
  }
  return durationBins[static_cast<size_t>(binIndex)];
}

}  // namespace sonavek::TdtDurationMapping

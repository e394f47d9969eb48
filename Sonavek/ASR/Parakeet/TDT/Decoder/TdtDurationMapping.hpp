#pragma once

#include <vector>

namespace sonavek {

/// Turns the joint network's duration class into encoder frames.
namespace TdtDurationMapping {
/// The bin at `binIndex`; throws `ASRError.processingFailed`
/// ("Duration bin index out of range: <index>") outside the bins.
int mapDurationBin(int binIndex, const std::vector<int>& durationBins);
}  // namespace TdtDurationMapping

}  // namespace sonavek

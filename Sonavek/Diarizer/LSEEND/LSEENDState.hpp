#pragma once

#include "Platform/ML/MultiArray.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDMetadata.hpp"

namespace sonavek {

/// The six recurrent tensors the LS-EEND model reads at every call and
/// writes back in place (they double as its output buffers). Copying the
/// value shares the tensors; `copy()` makes a deep copy.
struct LSEENDState {
  platform::ml::MultiArray encRetKv;      ///< [encNLayers, 1, nHeads, headDim, headDim]
  platform::ml::MultiArray encRetScale;   ///< [encNLayers, 1]
  platform::ml::MultiArray encConvCache;  ///< [encNLayers, 1, convKernelSize, nUnits]
  platform::ml::MultiArray cnnWindow;     ///< [1, nUnits, 2 × convDelay]
  platform::ml::MultiArray decRetKv;      ///< [decNLayers, maxNspks, nHeads, headDim, headDim]
  platform::ml::MultiArray decRetScale;   ///< [decNLayers, 1]

  /// Six zero-filled aligned float32 tensors. Throws
  /// `LSEENDError::initializationFailed` for metadata that cannot form them
  /// (before anything is allocated) and the allocation error otherwise.
  explicit LSEENDState(const LSEENDMetadata& metadata);
  LSEENDState(platform::ml::MultiArray encRetKv, platform::ml::MultiArray encRetScale,
              platform::ml::MultiArray encConvCache, platform::ml::MultiArray cnnWindow,
              platform::ml::MultiArray decRetKv, platform::ml::MultiArray decRetScale);

  /// Zero into every element, in place.
  void reset();
  /// Fresh tensors of the same shapes holding these values (stride-aware).
  LSEENDState copy() const;
  /// These values into `other`'s tensors, in place, stride-aware.
  void copy(LSEENDState& other) const;
};

}  // namespace sonavek

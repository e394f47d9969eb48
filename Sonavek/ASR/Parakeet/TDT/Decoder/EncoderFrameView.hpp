#pragma once

#include "Platform/ML/MultiArray.hpp"

#include <cstdint>

namespace sonavek {

/// A checked view over the encoder output ([1, H, T] or [1, T, H], float32,
/// any strides) that copies one frame at a time into a destination.
struct EncoderFrameView {
  /// Values per frame.
  int hiddenSize = 0;
  /// Frames that may be read: the smaller of the frames present and the valid length.
  int count = 0;
  platform::ml::MultiArray array;
  int timeAxis = 2;
  int hiddenAxis = 1;
  int64_t timeStride = 0;
  int64_t hiddenStride = 0;
  int64_t timeBaseOffset = 0;
  const float* basePointer = nullptr;

  /// Throws `ASRError.processingFailed` for a shape other than rank 3 with
  /// batch 1 and the expected hidden size on axis 1 or 2, for no frames, and
  /// for an element type other than float32, and for an array whose elements
  /// do not all lie within its storage.
  EncoderFrameView(const platform::ml::MultiArray& encoderOutput, int validLength,
                   int expectedHiddenSize);

  /// Copies the `hiddenSize` values of frame `t`, value i going to
  /// destination + i × destinationStride.
  void copyFrame(int t, float* destination, int64_t destinationStride) const;
};

}  // namespace sonavek

/*
 * Validates an encoder output tensor once, then copies single frames out of it. The constructor
 * finds which of axes 1 and 2 holds the hidden values and records the strides of both axes. It
 * also limits readable frames to the valid length and checks the element type and storage bounds.
 * copyFrame then reads frame t through the raw float pointer, either as one block move or as a
 * strided copy.
 */
#include "Sonavek/ASR/Parakeet/TDT/Decoder/EncoderFrameView.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"

#include "Platform/DSP/Vector.hpp"

#include <cstring>
#include <limits>
#include <string>

namespace sonavek {

using platform::ml::ArrayDataType;

EncoderFrameView::EncoderFrameView(const platform::ml::MultiArray& encoderOutput, int validLength,
                                   int expectedHiddenSize)
    : hiddenSize(expectedHiddenSize), array(encoderOutput) {
  const auto& shape = encoderOutput.shape();
  if (shape.size() != 3) {
    throw ASRError::processingFailed("Invalid encoder output shape: " +
                                     platform::ml::describeShape(shape));
  }
  if (shape[0] != 1) {
    throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  }
  // Axis 1 is tried first, so a shape whose axes 1 and 2 both equal the hidden size is read as [1,
  // H, T].
  if (shape[1] == expectedHiddenSize) {
    hiddenAxis = 1;
    timeAxis = 2;
  } else if (shape[2] == expectedHiddenSize) {
    hiddenAxis = 2;
    timeAxis = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " +
                                     platform::ml::describeShape(shape) + ", expected " +
                                     std::to_string(expectedHiddenSize));
  }
  const auto& strides = encoderOutput.strides();
  timeStride = strides[static_cast<size_t>(timeAxis)];
  hiddenStride = strides[static_cast<size_t>(hiddenAxis)];
  const int64_t frames = shape[static_cast<size_t>(timeAxis)];
  // For example, 188 frames with validLength 186 gives count 186. A validLength of 0 or less
  // leaves count below 1 and throws.
  count = static_cast<int>(std::min<int64_t>(frames, validLength));
  if (count < 1) throw ASRError::processingFailed("Encoder output has no frames");
  if (encoderOutput.dataType() != ArrayDataType::float32) {
    throw ASRError::processingFailed("Unsupported encoder output type: " +
                                     platform::ml::name(encoderOutput.dataType()));
  }
  // Frames are read through raw pointers: every element must lie within the
  // storage the array claims (which also rules out negative strides).
  if (!encoderOutput.fitsStorage()) {
    throw ASRError::processingFailed("Encoder output strides reach outside its storage");
  }
  basePointer = encoderOutput.data<float>();
  // With no negative strides, frames start at the data pointer.
  timeBaseOffset = 0;
}

void EncoderFrameView::copyFrame(int t, float* destination, int64_t destinationStride) const {
  if (t < 0 || t >= count) {
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(t));
  }
  // The strides are applied as float element counts from basePointer.
  const float* source = basePointer + static_cast<int64_t>(t) * timeStride + timeBaseOffset;
  if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  const auto fitsInt32 = [](int64_t v) {
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
  };
  if (!fitsInt32(hiddenSize)) {
    throw ASRError::processingFailed("Hidden size exceeds supported range");
  }
  if (!fitsInt32(hiddenStride)) {
    throw ASRError::processingFailed("Hidden stride exceeds supported range");
  }
  if (!fitsInt32(destinationStride)) {
    throw ASRError::processingFailed("Destination stride exceeds supported range");
  }
  // When both sides are contiguous, one block move is used. It is skipped when source and
  // destination coincide, and memmove also allows overlapping ranges.
  if (hiddenStride == 1 && destinationStride == 1) {
    if (source != destination) {
      std::memmove(destination, source, static_cast<size_t>(hiddenSize) * sizeof(float));
    }
    return;
  }
  // Any other layout goes through the strided copy, which receives only a size and strides already
  // checked to fit int32.
  platform::dsp::stridedCopy(source, hiddenStride, destination, destinationStride,
                             static_cast<size_t>(hiddenSize));
}

}  // namespace sonavek

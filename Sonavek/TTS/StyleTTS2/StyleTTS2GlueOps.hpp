#pragma once

#include "Platform/ML/MultiArray.hpp"

#include <vector>

/// The numeric glue between the StyleTTS2 stages. Tensors are flat
/// row-major float lists with their dimensions beside them. A caller
/// precondition that does not hold (element counts that do not match the
/// dimensions, negative durations, rows without frames, styles of other
/// than 256 values) throws `StyleTTS2Error::invalidTensorShape` naming the
/// operation; nothing reads or writes outside an array.
namespace sonavek::StyleTTS2GlueOps {

/// Whole frame counts from duration logits [1, T, C]: per token the sum of
/// the C sigmoids, rounded half away from zero, at least 1. Throws
/// `invalidTensorShape` ("duration_logits", "[1, T, C]", the shape) unless
/// the array has three dimensions.
std::vector<int> roundDurations(const platform::ml::MultiArray& logits);

struct Alignment {
  /// [N x totalFrames]: row i holds 1 in the columns of token i's frames.
  std::vector<float> matrix;
  int totalFrames = 0;
};
Alignment buildAlignmentMatrix(const std::vector<int>& durations);

/// features [channels x realN] times alignment [realN x totalFrames].
std::vector<float> matmulAligned(const std::vector<float>& features, int channels, int realN,
                                 const std::vector<float>& alignment, int totalFrames);

/// x [rows x cols] → [cols x rows].
std::vector<float> transposeLast2D(const std::vector<float>& x, int rows, int cols);

/// x [channels x frames] with every row delayed by one frame: the first
/// frame repeated, the last dropped.
std::vector<float> hifiganShift(const std::vector<float>& x, int channels, int frames);

struct BlendedStyle {
  std::vector<float> ref128;
  std::vector<float> s128;
};
/// ref128 = alpha · pred[0..128) + (1 − alpha) · ref[0..128);
/// s128 = beta · pred[128..256) + (1 − beta) · ref[128..256).
BlendedStyle blendStyle(const std::vector<float>& sPred256, const std::vector<float>& refS256, float alpha,
                        float beta);

}  // namespace sonavek::StyleTTS2GlueOps

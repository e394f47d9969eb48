#pragma once

// Inner loops of the hottest element-wise kernels, written once over vector
// types and built twice: for the build's baseline (four floats a lane) and
// for CPUs with 512-bit vectors, chosen at run time. The build's baseline has
// no wide vectors, and the compiler leaves plain loops scalar at this
// optimisation level (a branch per element in relu). The paths agree to a
// rounding: the wide one may fuse a product with a sum (one rounding instead
// of two); nothing is reordered across elements except the sums of layer
// norm and softmax, which are accumulated in double.
// Internal to the runtime.

#include <cstdint>

namespace platform::ml::mil::kernels {

enum class BinaryOp { add, sub, mul, div };

/// Whether the wide path may be used (it is by default, where the CPU has
/// it); returns whether it now is. For tests of the baseline path.
bool useWideVectors(bool allowed);

/// y = max(x, 0) (NaN gives 0).
void relu(const float* x, float* y, int64_t n);
/// y = sigmoid(x), or x * sigmoid(x) with `times` (SiLU). exp is a degree-7
/// polynomial after range reduction (relative error about 2e-7).
void sigmoid(const float* x, float* y, int64_t n, bool times);
/// out = x op y, element by element.
void binary(BinaryOp op, const float* x, const float* y, float* out, int64_t n);
/// out = x op s, or s op x with `scalarFirst`.
void binaryScalar(BinaryOp op, const float* x, float s, float* out, int64_t n, bool scalarFirst);
/// y += a * x.
void multiplyAdd(float* y, const float* x, float a, int64_t n);
/// One row of layer norm: y = (x - mean) / sqrt(var + eps) * gamma + beta
/// (gamma, beta may be null), mean and variance in double.
void layerNormRow(const float* x, float* y, int64_t n, double eps, const float* gamma, const float* beta);
/// row = softmax(row * scale) in place; a row of -inf only becomes zeros.
void softmaxRow(float* row, int64_t n, float scale);

}  // namespace platform::ml::mil::kernels

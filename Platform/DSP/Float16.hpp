#pragma once

#include <cstddef>
#include <cstdint>

/// IEEE 754 half-precision floats, held as their 16 bits.
namespace platform::dsp {

/// Rounds to the nearest half, ties to even; overflow gives infinity and
/// NaN stays NaN (quiet).
uint16_t floatToHalf(float value);
/// Exact widening of a half to a float.
float halfToFloat(uint16_t bits);

void convertFloatToHalf(const float* src, uint16_t* dst, size_t n);
void convertHalfToFloat(const uint16_t* src, float* dst, size_t n);

}  // namespace platform::dsp

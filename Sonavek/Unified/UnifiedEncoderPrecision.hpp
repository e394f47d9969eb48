#pragma once

namespace sonavek {

/// Precision of the Parakeet Unified encoder: the 8-bit build or the plain
/// (16-bit float) build.
enum class UnifiedEncoderPrecision { int8, fp16 };

}  // namespace sonavek

#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace sonavek {

/// Precision of the Parakeet Unified encoder: the 8-bit build or the plain
/// (16-bit float) build.
enum class UnifiedEncoderPrecision { int8, fp16 };

/// "int8" or "fp16".
std::string_view rawValue(UnifiedEncoderPrecision precision);
/// Exact, case-sensitive match of a raw value; none for any other text.
std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromRawValue(std::string_view raw);
/// [int8, fp16].
const std::array<UnifiedEncoderPrecision, 2>& allUnifiedEncoderPrecisions();

}  // namespace sonavek

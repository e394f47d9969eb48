/*
 * Maps the encoder precision to and from its text name; the reverse lookup compares the text
 * against each value in the fixed list.
 */
#include "Sonavek/Unified/UnifiedEncoderPrecision.hpp"

namespace sonavek {

std::string_view rawValue(UnifiedEncoderPrecision precision) {
  // Any value other than int8 is named "fp16".
  return precision == UnifiedEncoderPrecision::int8 ? "int8" : "fp16";
}

std::optional<UnifiedEncoderPrecision> unifiedEncoderPrecisionFromRawValue(std::string_view raw) {
  for (const auto p : allUnifiedEncoderPrecisions())
    if (rawValue(p) == raw) return p;
  return std::nullopt;
}

const std::array<UnifiedEncoderPrecision, 2>& allUnifiedEncoderPrecisions() {
  static const std::array<UnifiedEncoderPrecision, 2> all{UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16};
  return all;
}

}  // namespace sonavek

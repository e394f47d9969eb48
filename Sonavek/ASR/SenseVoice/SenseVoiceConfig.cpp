/*
 * Maps a frame count to an encoder input bucket and converts encoder precisions to and from their
 * raw text values.
 */
#include "Sonavek/ASR/SenseVoice/SenseVoiceConfig.hpp"

namespace sonavek {

int SenseVoiceConfig::pickBucket(int frames) {
  for (const int bucket : buckets) {
    // Buckets ascend, so the first that fits is the smallest: 300 frames gives 512, 0 gives 128.
    if (bucket >= frames) return bucket;
  }
  // More frames than any bucket, such as 2000, get the largest, 1800.
  return buckets.back();
}

std::string_view rawValue(SenseVoiceEncoderPrecision precision) {
  switch (precision) {
    case SenseVoiceEncoderPrecision::fp16: return "fp16";
    case SenseVoiceEncoderPrecision::int8: return "int8";
    case SenseVoiceEncoderPrecision::fp32: return "fp32";
  }
  // Reached only for a value outside the enum's cases.
  return "fp16";
}

std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecision(std::string_view raw) {
  for (const auto p : {SenseVoiceEncoderPrecision::fp16, SenseVoiceEncoderPrecision::int8,
                       SenseVoiceEncoderPrecision::fp32}) {
    // Exact, case-sensitive comparison, so "FP16" gives no precision.
    if (rawValue(p) == raw) return p;
  }
  return std::nullopt;
}

}  // namespace sonavek

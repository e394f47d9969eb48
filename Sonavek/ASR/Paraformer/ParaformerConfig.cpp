/*
 * Encoder bucket selection and the text form of the weight precision.
 */
#include "Sonavek/ASR/Paraformer/ParaformerConfig.hpp"

namespace sonavek {

// For example, 300 frames gives 512, 0 or a negative count gives 128, and 2000 gives 1800.
int ParaformerConfig::pickEncoderBucket(int frames) {
  for (const int bucket : encoderBuckets) {
    if (bucket >= frames) return bucket;
  }
  return encoderBuckets.back();
}

std::string_view rawValue(ParaformerPrecision precision) {
  return precision == ParaformerPrecision::fp16 ? "fp16" : "int8";
}

std::optional<ParaformerPrecision> paraformerPrecision(std::string_view raw) {
  for (const auto p : {ParaformerPrecision::fp16, ParaformerPrecision::int8}) {
    if (rawValue(p) == raw) return p;
  }
  return std::nullopt;
}

}  // namespace sonavek

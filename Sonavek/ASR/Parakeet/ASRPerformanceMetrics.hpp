#pragma once

#include "Platform/Core/Json.hpp"

#include <optional>
#include <string>

namespace sonavek {

/// Stage timings of one transcription, its speed as a multiple of real time
/// and its memory peak.
struct ASRPerformanceMetrics {
  double preprocessorTime = 0;     ///< seconds
  double encoderTime = 0;          ///< seconds
  double decoderTime = 0;          ///< seconds
  double totalProcessingTime = 0;  ///< seconds
  float rtfx = 0;                  ///< seconds of audio per second of processing
  float peakMemoryMB = 0;
  std::optional<float> gpuUtilization;  ///< percent; absent when not measured

  /// Seven lines, no final line feed: "Performance Metrics:", then one
  /// "- Stage: value" line each.
  std::string summary() const;

  /// Keys equal the field names; "gpuUtilization" is left out when absent.
  platform::Json toJson() const;
  /// Requires the six measured keys; accepts "gpuUtilization" missing or
  /// null and ignores unknown keys. Throws `platform::json::DecodingError`.
  static ASRPerformanceMetrics fromJson(const platform::Json& json);

  bool operator==(const ASRPerformanceMetrics&) const = default;
};

}  // namespace sonavek

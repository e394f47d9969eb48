/*
 * Renders stage timings as a readable summary and round-trips them through JSON, with the GPU
 * figure optional in both directions.
 */
#include "Sonavek/ASR/Parakeet/ASRPerformanceMetrics.hpp"

#include "Sonavek/ASR/Parakeet/JsonFloat.hpp"

#include "Platform/Core/JsonDecoding.hpp"
#include "Platform/Core/NumberText.hpp"

#include <nlohmann/json.hpp>

namespace sonavek {

using platform::numtext::format;

std::string ASRPerformanceMetrics::summary() const {
  std::string s = "Performance Metrics:";
  // Each time is printed with three decimals; 1.23456 becomes "1.235s".
  s += "\n- Preprocessor: " + format("%.3f", preprocessorTime) + "s";
  s += "\n- Encoder: " + format("%.3f", encoderTime) + "s";
  s += "\n- Decoder: " + format("%.3f", decoderTime) + "s";
  s += "\n- Total: " + format("%.3f", totalProcessingTime) + "s";
  // An rtfx of 12.34 prints as "12.3x real-time".
  s += "\n- RTFx: " + format("%.1f", static_cast<double>(rtfx)) + "x real-time";
  s += "\n- Peak Memory: " + format("%.1f", static_cast<double>(peakMemoryMB)) + " MB";
  // "%%" writes a literal percent sign, so 42.5 prints as "42.5%". An absent value prints "N/A".
  s += "\n- GPU Utilization: " +
       (gpuUtilization ? format("%.1f%%", static_cast<double>(*gpuUtilization)) : std::string("N/A"));
  return s;
}

platform::Json ASRPerformanceMetrics::toJson() const {
  platform::Json j;
  j["preprocessorTime"] = preprocessorTime;
  j["encoderTime"] = encoderTime;
  j["decoderTime"] = decoderTime;
  j["totalProcessingTime"] = totalProcessingTime;
  // The float fields pass through jsonFloat, while the double timings are stored as they are.
  j["rtfx"] = jsonFloat(rtfx);
  j["peakMemoryMB"] = jsonFloat(peakMemoryMB);
  // The key is written only when a value is present, which lets fromJson read it back as absent.
  if (gpuUtilization) j["gpuUtilization"] = jsonFloat(*gpuUtilization);
  return j;
}

ASRPerformanceMetrics ASRPerformanceMetrics::fromJson(const platform::Json& j) {
  namespace pj = platform::json;
  ASRPerformanceMetrics m;
  m.preprocessorTime = pj::requireNumber(j, "preprocessorTime");
  m.encoderTime = pj::requireNumber(j, "encoderTime");
  m.decoderTime = pj::requireNumber(j, "decoderTime");
  m.totalProcessingTime = pj::requireNumber(j, "totalProcessingTime");
  // The number is read as a double and narrowed to float, matching the field type.
  m.rtfx = static_cast<float>(pj::requireNumber(j, "rtfx"));
  m.peakMemoryMB = static_cast<float>(pj::requireNumber(j, "peakMemoryMB"));
  // A missing or null key leaves gpuUtilization empty.
  if (auto g = pj::optionalNumber(j, "gpuUtilization")) m.gpuUtilization = static_cast<float>(*g);
  return m;
}

}  // namespace sonavek

#include "Sonavek/ASR/Parakeet/ASRPerformanceMetrics.hpp"

#include "Platform/Core/JsonDecoding.hpp"
#include "Platform/Core/NumberText.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

namespace sonavek {

using platform::numtext::format;

namespace {

/// A 32-bit float written as its shortest decimal text (37.3, not
/// 37.29999923706055), as the other records of a result write theirs.
platform::Json floatValue(float v) {
  if (!std::isfinite(v)) return platform::Json(static_cast<double>(v));
  return platform::Json(std::strtod(platform::numtext::shortest(v).c_str(), nullptr));
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
  std::string s = "Performance Metrics:";
  s += "\n- Preprocessor: " + format("%.3f", preprocessorTime) + "s";
  s += "\n- Encoder: " + format("%.3f", encoderTime) + "s";
  s += "\n- Decoder: " + format("%.3f", decoderTime) + "s";
  s += "\n- Total: " + format("%.3f", totalProcessingTime) + "s";
  s += "\n- RTFx: " + format("%.1f", static_cast<double>(rtfx)) + "x real-time";
  s += "\n- Peak Memory: " + format("%.1f", static_cast<double>(peakMemoryMB)) + " MB";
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
  j["rtfx"] = floatValue(rtfx);
  j["peakMemoryMB"] = floatValue(peakMemoryMB);
  if (gpuUtilization) j["gpuUtilization"] = floatValue(*gpuUtilization);
  return j;
}

ASRPerformanceMetrics ASRPerformanceMetrics::fromJson(const platform::Json& j) {
  namespace pj = platform::json;
  ASRPerformanceMetrics m;
  m.preprocessorTime = pj::requireNumber(j, "preprocessorTime");
  m.encoderTime = pj::requireNumber(j, "encoderTime");
  m.decoderTime = pj::requireNumber(j, "decoderTime");
  m.totalProcessingTime = pj::requireNumber(j, "totalProcessingTime");
  m.rtfx = static_cast<float>(pj::requireNumber(j, "rtfx"));
  m.peakMemoryMB = static_cast<float>(pj::requireNumber(j, "peakMemoryMB"));
  if (auto g = pj::optionalNumber(j, "gpuUtilization")) m.gpuUtilization = static_cast<float>(*g);
  return m;
}

}  // namespace sonavek

#pragma once

#include "Platform/Core/Error.hpp"

#include <cstdint>
#include <optional>

namespace sonavek {

/// The errors of `AudioConverter` and `AudioWAV`.
class AudioConverterError : public platform::Error {
 public:
  enum class Case {
    conversionFailed,
    sampleBufferCopyFailed,
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
  };

  /// "Audio conversion failed: " and the converter's error, or "Unknown error".
  static AudioConverterError conversionFailed(std::optional<platform::SystemError> underlying);
  static AudioConverterError sampleBufferCopyFailed(int32_t status);
  static AudioConverterError failedToCreateConverter();
  static AudioConverterError failedToCreateBuffer();
  static AudioConverterError sampleBufferFormatMissing();
  static AudioConverterError failedToCreateSourceFormat();

  Case kind() const { return kind_; }
  /// The converter's error of `conversionFailed`, when there was one.
  const std::optional<platform::SystemError>& underlyingError() const { return underlying_; }
  /// The status of `sampleBufferCopyFailed`.
  int32_t status() const { return status_; }

 private:
  AudioConverterError(Case kind, std::string caseName, std::string message, std::vector<std::string> payload = {});
  Case kind_;
  std::optional<platform::SystemError> underlying_;
  int32_t status_ = 0;
};

}  // namespace sonavek

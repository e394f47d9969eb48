/*
 * Builds each AudioConverterError case through a factory that passes a case name, a message and a
 * payload of strings to platform::Error and records the case. conversionFailed and
 * sampleBufferCopyFailed also keep their detail in a field: the converter's error and the copy
 * status.
 */
#include "Sonavek/Shared/Audio/AudioConverterError.hpp"

namespace sonavek {

AudioConverterError::AudioConverterError(Case kind, std::string caseName, std::string message,
                                         std::vector<std::string> payload)
    : platform::Error(std::move(caseName), std::move(message), std::move(payload)), kind_(kind) {}

AudioConverterError AudioConverterError::conversionFailed(std::optional<platform::SystemError> underlying) {
  // Without an underlying error the message ends in "Unknown error" and the payload holds "nil";
  // with one, its localized text goes into the message and its description into the payload.
  const std::string detail = underlying ? underlying->localizedDescription() : std::string("Unknown error");
  AudioConverterError e(Case::conversionFailed, "conversionFailed", "Audio conversion failed: " + detail,
                        {underlying ? underlying->description() : std::string("nil")});
  e.underlying_ = std::move(underlying);
  return e;
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(int32_t status) {
  AudioConverterError e(Case::sampleBufferCopyFailed, "sampleBufferCopyFailed",
                        "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")",
                        {platform::diag::value(static_cast<long long>(status))});
  // The status goes into the message and the payload as text, and into status_ for status().
  e.status_ = status;
  return e;
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
  // Cases without detail carry an empty payload, the constructor's default.
  return {Case::failedToCreateConverter, "failedToCreateConverter", "Failed to create audio converter"};
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
  return {Case::failedToCreateBuffer, "failedToCreateBuffer", "Failed to create conversion buffer"};
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
  return {Case::sampleBufferFormatMissing, "sampleBufferFormatMissing",
          "Sample buffer is missing a valid audio format description."};
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
  return {Case::failedToCreateSourceFormat, "failedToCreateSourceFormat",
          "Failed to create a source audio format description for CMSampleBuffer."};
}

}  // namespace sonavek

/*
 * Builds each `OfflineDiarizationError` from its case. The case's name, its fixed-lead description
 * and a payload holding the quoted text go to `platform::Error`; the error also keeps the case and
 * the raw text. There is one factory per case.
 */
#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"

#include <utility>
#include <vector>

namespace sonavek {

namespace {

const char* offlineCaseName(OfflineDiarizationError::Case c) {
  using C = OfflineDiarizationError::Case;
  switch (c) {
    case C::modelNotLoaded: return "modelNotLoaded";
    case C::invalidConfiguration: return "invalidConfiguration";
    case C::invalidBatchSize: return "invalidBatchSize";
    case C::processingFailed: return "processingFailed";
    case C::exportFailed: return "exportFailed";
    case C::noSpeechDetected: return "noSpeechDetected";
  }
  // Reached only for a value outside the declared enumerators.
  return "unknown";
}

std::string offlineMessage(OfflineDiarizationError::Case c, const std::string& detail) {
  using C = OfflineDiarizationError::Case;
  switch (c) {
    case C::modelNotLoaded: return "Model not loaded: " + detail;
    case C::invalidConfiguration: return "Invalid configuration: " + detail;
    case C::invalidBatchSize: return "Invalid batch size: " + detail;
    case C::processingFailed: return "Processing failed: " + detail;
    case C::exportFailed: return "Failed to export data: " + detail;
    // The text is ignored here; `noSpeechDetected` is always built with an empty one.
    case C::noSpeechDetected: return "No speech detected in audio";
  }
  return "";
}

std::vector<std::string> offlinePayload(OfflineDiarizationError::Case c, const std::string& detail) {
  // Only `noSpeechDetected` carries an empty payload; every other case carries its text, quoted.
  if (c == OfflineDiarizationError::Case::noSpeechDetected) return {};
  return {platform::diag::quoted(detail)};
}

}  // namespace

// The base is built from `detail` before `detail_` takes it by move, because base classes are
// initialized before members.
OfflineDiarizationError::OfflineDiarizationError(Case c, std::string detail)
    : platform::Error(offlineCaseName(c), offlineMessage(c, detail), offlinePayload(c, detail)),
      case_(c),
      detail_(std::move(detail)) {}

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(std::string text) {
  return OfflineDiarizationError(Case::modelNotLoaded, std::move(text));
}
OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(std::string text) {
  return OfflineDiarizationError(Case::invalidConfiguration, std::move(text));
}
OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(std::string text) {
  return OfflineDiarizationError(Case::invalidBatchSize, std::move(text));
}
OfflineDiarizationError OfflineDiarizationError::processingFailed(std::string text) {
  return OfflineDiarizationError(Case::processingFailed, std::move(text));
}
OfflineDiarizationError OfflineDiarizationError::exportFailed(std::string text) {
  return OfflineDiarizationError(Case::exportFailed, std::move(text));
}
OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
  return OfflineDiarizationError(Case::noSpeechDetected, std::string());
}

}  // namespace sonavek

#pragma once

#include "Platform/Core/Error.hpp"

#include <string>

namespace sonavek {

/// The error of whole-recording diarization. Each case's description is a
/// fixed lead followed by its text; `noSpeechDetected` has none.
class OfflineDiarizationError : public platform::Error {
 public:
  /// In declaration order.
  enum class Case {
    modelNotLoaded,        ///< "Model not loaded: " + the text
    invalidConfiguration,  ///< "Invalid configuration: " + the text
    invalidBatchSize,      ///< "Invalid batch size: " + the text
    processingFailed,      ///< "Processing failed: " + the text
    exportFailed,          ///< "Failed to export data: " + the text
    noSpeechDetected,      ///< "No speech detected in audio"
  };

  static OfflineDiarizationError modelNotLoaded(std::string text);
  static OfflineDiarizationError invalidConfiguration(std::string text);
  static OfflineDiarizationError invalidBatchSize(std::string text);
  static OfflineDiarizationError processingFailed(std::string text);
  static OfflineDiarizationError exportFailed(std::string text);
  static OfflineDiarizationError noSpeechDetected();

  Case errorCase() const { return case_; }
  /// The case's text; empty for `noSpeechDetected`.
  const std::string& detail() const { return detail_; }
  /// The localized description (the same as `message()`).
  std::string errorDescription() const { return message(); }

 private:
  OfflineDiarizationError(Case c, std::string detail);
  Case case_;
  std::string detail_;
};

}  // namespace sonavek

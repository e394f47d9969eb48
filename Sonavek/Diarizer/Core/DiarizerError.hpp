#pragma once

#include "Platform/Core/Error.hpp"

#include <string>

namespace sonavek {

/// The error of diarization: the online diarizer, its model loading and
/// segmentation step, and the Neural Engine memory optimizer report their
/// failures with it. Each case has a fixed message; `processingFailed`
/// appends its text.
class DiarizerError : public platform::Error {
 public:
  /// In declaration order.
  enum class Case {
    processingFailed,           ///< "Processing failed: " + the text
    notInitialized,             ///< "Diarization system not initialized. Call initialize() first."
    modelDownloadFailed,        ///< "Failed to download required models."
    modelCompilationFailed,     ///< "Failed to compile CoreML models."
    embeddingExtractionFailed,  ///< "Failed to extract speaker embedding from audio."
    invalidAudioData,           ///< "Invalid audio data provided."
    memoryAllocationFailed,     ///< "Failed to allocate ANE-aligned memory."
    invalidArrayBounds,         ///< "Array bounds exceeded for zero-copy view."
  };

  /// A case without payload; `processingFailed` made this way carries an
  /// empty text.
  explicit DiarizerError(Case c);

  static DiarizerError processingFailed(std::string text);
  static DiarizerError notInitialized() { return DiarizerError(Case::notInitialized); }
  static DiarizerError modelDownloadFailed() { return DiarizerError(Case::modelDownloadFailed); }
  static DiarizerError modelCompilationFailed() { return DiarizerError(Case::modelCompilationFailed); }
  static DiarizerError embeddingExtractionFailed() { return DiarizerError(Case::embeddingExtractionFailed); }
  static DiarizerError invalidAudioData() { return DiarizerError(Case::invalidAudioData); }
  static DiarizerError memoryAllocationFailed() { return DiarizerError(Case::memoryAllocationFailed); }
  static DiarizerError invalidArrayBounds() { return DiarizerError(Case::invalidArrayBounds); }

  Case errorCase() const { return case_; }
  /// The text of `processingFailed`; empty for the other cases.
  const std::string& detail() const { return detail_; }
  /// The localized description (the same as `message()`).
  std::string errorDescription() const { return message(); }

 private:
  DiarizerError(Case c, std::string detail);
  Case case_;
  std::string detail_;
};

}  // namespace sonavek

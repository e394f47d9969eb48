#pragma once

#include "Platform/Core/Error.hpp"

#include <string>

namespace sonavek {

/// The error of the Sortformer family: the streaming and offline diarizers,
/// their models and the state updater. Each case has a fixed message; the
/// cases with a text append it to their prefix.
class SortformerError : public platform::Error {
 public:
  /// In declaration order.
  enum class Case {
    modelLoadFailed,          ///< "Failed to load Sortformer model: " + text
    preprocessorFailed,       ///< "Preprocessor failed: " + text
    inferenceFailed,          ///< "Inference failed: " + text
    invalidState,             ///< "Invalid state: " + text
    configurationError,       ///< "Configuration error: " + text
    insufficientChunkLength,  ///< "Insufficient chunk length: " + text
    insufficientPredsLength,  ///< "Insufficient preds length: " + text
    notInitialized,           ///< "Sortformer diarizer not initialized. Call initialize() first."
    invalidAudioData,         ///< "Invalid audio data provided."
  };

  static SortformerError modelLoadFailed(std::string text) { return {Case::modelLoadFailed, std::move(text)}; }
  static SortformerError preprocessorFailed(std::string text) { return {Case::preprocessorFailed, std::move(text)}; }
  static SortformerError inferenceFailed(std::string text) { return {Case::inferenceFailed, std::move(text)}; }
  static SortformerError invalidState(std::string text) { return {Case::invalidState, std::move(text)}; }
  static SortformerError configurationError(std::string text) { return {Case::configurationError, std::move(text)}; }
  static SortformerError insufficientChunkLength(std::string text) {
    return {Case::insufficientChunkLength, std::move(text)};
  }
  static SortformerError insufficientPredsLength(std::string text) {
    return {Case::insufficientPredsLength, std::move(text)};
  }
  static SortformerError notInitialized() { return {Case::notInitialized, {}}; }
  static SortformerError invalidAudioData() { return {Case::invalidAudioData, {}}; }

  Case errorCase() const { return case_; }
  /// The text of a case that carries one; empty for the other two.
  const std::string& detail() const { return detail_; }
  /// The localized description (the same as `message()`).
  std::string errorDescription() const { return message(); }

 private:
  SortformerError(Case c, std::string detail);
  Case case_;
  std::string detail_;
};

}  // namespace sonavek

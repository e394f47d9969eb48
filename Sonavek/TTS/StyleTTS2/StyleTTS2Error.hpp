#pragma once

#include "Platform/Core/Error.hpp"

#include <string>

namespace sonavek {

/// The public error of the StyleTTS2 voice.
class StyleTTS2Error : public platform::Error {
 public:
  enum class Kind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    unsupportedReferenceAudio,
    textTooLong,
    noBucketAvailable,
    phonemizationFailed,
    inferenceFailed,
    invalidTensorShape,
    notInitialized,
  };

  /// "StyleTTS2 model file not found: <file>"
  static StyleTTS2Error modelFileNotFound(const std::string& file);
  /// "StyleTTS2 model appears corrupted: <file> (<underlying>)"
  static StyleTTS2Error corruptedModel(const std::string& file, const std::string& underlying);
  /// "StyleTTS2 download failed: <text>"
  static StyleTTS2Error downloadFailed(const std::string& text);
  /// "StyleTTS2 reference audio could not be loaded: <text>"
  static StyleTTS2Error unsupportedReferenceAudio(const std::string& text);
  /// "Text produced <n> tokens; StyleTTS2 max bucket holds <m>."
  static StyleTTS2Error textTooLong(int tokenCount, int maxLength);
  /// "No StyleTTS2 token-axis bucket fits <n> tokens (max bucket = 256)."
  static StyleTTS2Error noBucketAvailable(int tokenCount);
  /// "StyleTTS2 phonemization failed: <text>"
  static StyleTTS2Error phonemizationFailed(const std::string& text);
  /// "StyleTTS2 <stage> inference failed: <underlying>"
  static StyleTTS2Error inferenceFailed(const std::string& stage, const std::string& underlying);
  /// "StyleTTS2 <stage> tensor shape mismatch: expected <expected>, got <got>"
  static StyleTTS2Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                           const std::string& got);
  /// "StyleTTS2 manager has not been initialized. Call initialize() first."
  static StyleTTS2Error notInitialized();

  Kind kind() const { return kind_; }

 private:
  StyleTTS2Error(Kind kind, std::string caseName, std::string message, std::vector<std::string> payload);
  Kind kind_;
};

}  // namespace sonavek

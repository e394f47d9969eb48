#pragma once

#include "Platform/Core/Error.hpp"

#include <exception>
#include <filesystem>
#include <string>

namespace sonavek {

/// The error of every recogniser of the package.
class ASRError : public platform::Error {
 public:
  enum class Kind {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    encoderInstantiationFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
  };

  /// "ASR processing failed: " + text.
  static ASRError processingFailed(const std::string& text);
  static ASRError unsupportedPlatform(const std::string& text);
  static ASRError streamingConversionFailed(const std::exception& error);
  static ASRError fileAccessFailed(const std::filesystem::path& file, const std::exception& error);
  static ASRError encoderInstantiationFailed(const std::string& text);
  static ASRError notInitialized();
  static ASRError invalidAudioData();
  /// The same case for audio refused for another reason than its length:
  /// "Invalid audio data provided. " + the reason. The diagnostic form stays
  /// "invalidAudioData", as callers and the sidecar's peers know it.
  static ASRError invalidAudioData(const std::string& reason);
  static ASRError modelLoadFailed();
  static ASRError modelCompilationFailed();

  Kind kind() const { return kind_; }
  /// The text payload of the cases that carry one (empty otherwise).
  const std::string& text() const { return text_; }

 private:
  ASRError(Kind kind, std::string caseName, std::string message,
           std::vector<std::string> payload, std::string text = {});
  Kind kind_;
  std::string text_;
};

/// A file address in its absolute form ("file:///a/b.wav").
std::string fileURLString(const std::filesystem::path& path);

}  // namespace sonavek

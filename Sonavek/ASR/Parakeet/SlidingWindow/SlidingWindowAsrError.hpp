#pragma once

#include "Sonavek/Shared/Audio/AudioSource.hpp"

#include "Platform/Core/Error.hpp"

#include <exception>
#include <string>

namespace sonavek {

/// "microphone" or "system".
std::string audioSourceName(AudioSource source);

/// The error of the sliding-window recogniser and its session. The cases
/// that wrap an error keep it (`underlying()`) and show its message.
class SlidingWindowAsrError : public platform::Error {
 public:
  enum class Kind {
    streamAlreadyExists,
    audioBufferProcessingFailed,
    audioConversionFailed,
    modelProcessingFailed,
    invalidConfiguration,
    modelsNotLoaded,
    bufferOverflow,
  };

  /// "A stream already exists for source: " + the source's name.
  static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
  /// "Audio buffer processing failed: " + the error's message.
  static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr error);
  /// "Audio conversion failed: " + the error's message.
  static SlidingWindowAsrError audioConversionFailed(std::exception_ptr error);
  /// "Model processing failed: " + the error's message.
  static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr error);
  /// "Invalid configuration: " + the message.
  static SlidingWindowAsrError invalidConfiguration(const std::string& message);
  /// "ASR models have not been loaded".
  static SlidingWindowAsrError modelsNotLoaded();
  /// "Audio buffer overflow occurred".
  static SlidingWindowAsrError bufferOverflow();

  Kind kind() const { return kind_; }
  /// The wrapped error of the three wrapping cases; null otherwise.
  std::exception_ptr underlying() const { return underlying_; }

 private:
  SlidingWindowAsrError(Kind kind, std::string caseName, std::string message, std::vector<std::string> payload,
                        std::exception_ptr underlying = nullptr);
  Kind kind_;
  std::exception_ptr underlying_;
};

/// The user-facing message of any error (`platform::Error::message()`, else `what()`).
std::string errorMessage(std::exception_ptr error);
/// The diagnostic form of any error (`platform::Error::description()`, else `what()`).
std::string errorDescription(std::exception_ptr error);

}  // namespace sonavek

#pragma once

#include "Platform/Core/Error.hpp"

#include <string>

namespace sonavek {

/// The voice activity detector's error. Its message is its description.
class VadError : public platform::Error {
 public:
  enum class Kind { modelProcessingFailed, notInitialized, modelLoadingFailed };

  /// "Model processing failed: " + `text`.
  static VadError modelProcessingFailed(const std::string& text);
  /// "VAD system not initialized".
  static VadError notInitialized();
  /// "Failed to load VAD model".
  static VadError modelLoadingFailed();

  Kind kind() const { return kind_; }
  /// The text a `modelProcessingFailed` carries; empty for the other cases.
  const std::string& carried() const { return carried_; }
  /// The user-facing description (the message).
  std::string errorDescription() const { return message(); }

 private:
  VadError(Kind kind, std::string caseName, std::string message, std::vector<std::string> payload,
           std::string carried);
  Kind kind_;
  std::string carried_;
};

}  // namespace sonavek

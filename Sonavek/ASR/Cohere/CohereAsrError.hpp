#pragma once

#include "Platform/Core/Error.hpp"

#include <string>

namespace sonavek {

/// The error of the Cohere recogniser: every case carries a detail, and its
/// message is a fixed prefix followed by it.
class CohereAsrError : public platform::Error {
 public:
  enum class Kind { modelNotFound, encodingFailed, decodingFailed, invalidInput, generationFailed };

  /// "Model not found: " + detail.
  static CohereAsrError modelNotFound(const std::string& detail);
  /// "Encoding failed: " + detail.
  static CohereAsrError encodingFailed(const std::string& detail);
  /// "Decoding failed: " + detail.
  static CohereAsrError decodingFailed(const std::string& detail);
  /// "Invalid input: " + detail.
  static CohereAsrError invalidInput(const std::string& detail);
  /// "Generation failed: " + detail (for callers; the recogniser never raises it).
  static CohereAsrError generationFailed(const std::string& detail);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

 private:
  CohereAsrError(Kind kind, const char* caseName, const char* prefix, const std::string& detail);
  Kind kind_;
  std::string detail_;
};

}  // namespace sonavek

/*
 * Declares the voice's error as a platform::Error subclass that adds a Kind tag. Construction goes
 * only through the static factories, one per kind, whose definitions fix the case name, message
 * and payload. Callers can branch on kind() instead of parsing message text.
 */
#pragma once

#include "Platform/Core/Error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace sonavek {

/// The one error of the Supertonic-3 voice; every message begins "Supertonic3 ".
class Supertonic3Error : public platform::Error {
 public:
  // Each enumerator has a factory of the same name, and that factory passes the same name as its
  // case name, so a new kind needs its own matching factory.
  enum class Kind {
    modelFileNotFound,
    corruptedModel,
    downloadFailed,
    unsupportedLanguage,
    voiceStyleLoadFailed,
    voiceStyleShapeMismatch,
    unicodeIndexerLoadFailed,
    configLoadFailed,
    textTooLong,
    inferenceFailed,
    invalidTensorShape,
    notInitialized,
    emptyText,
  };

  static Supertonic3Error modelFileNotFound(const std::string& fileName);
  static Supertonic3Error corruptedModel(const std::string& fileName, const std::string& underlying);
  static Supertonic3Error downloadFailed(const std::string& detail);
  static Supertonic3Error unsupportedLanguage(const std::string& language);
  static Supertonic3Error voiceStyleLoadFailed(const std::string& path, const std::string& underlying);
  static Supertonic3Error voiceStyleShapeMismatch(const std::string& component, const std::vector<int64_t>& expected,
                                                  const std::vector<int64_t>& got);
  static Supertonic3Error unicodeIndexerLoadFailed(const std::string& detail);
  static Supertonic3Error configLoadFailed(const std::string& detail);
  static Supertonic3Error textTooLong(int64_t charCount, int64_t maxLength);
  static Supertonic3Error inferenceFailed(const std::string& stage, const std::string& underlying);
  static Supertonic3Error invalidTensorShape(const std::string& stage, const std::string& expected,
                                             const std::string& got);
  static Supertonic3Error notInitialized();
  static Supertonic3Error emptyText();

  Kind kind() const { return kind_; }

 private:
  // Private, so that each error gets its kind, case name and payload together from one factory.
  Supertonic3Error(Kind kind, std::string caseName, std::string message, std::vector<std::string> payload);
  // Set once at construction; kind() is its only reader.
  Kind kind_;
};

/// "[1, 50, 256]".
std::string supertonic3ListText(const std::vector<int64_t>& values);

}  // namespace sonavek

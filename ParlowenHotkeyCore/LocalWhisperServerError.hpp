#pragma once

#include "Platform/Core/Error.hpp"

#include <optional>
#include <string>

namespace parlowen {

/// Errors of `LocalWhisperServerClient`. Its description is its message.
class LocalWhisperServerError : public platform::Error {
 public:
  enum class Case { httpStatus, invalidJSON, invalidURL, nonLoopbackEndpoint, requestTimedOut };

  /// Longest part of the body quoted in the message, in characters.
  static constexpr std::size_t bodyExcerptCharacters = 240;

  static LocalWhisperServerError httpStatus(int status, std::optional<std::string> body);
  static LocalWhisperServerError invalidJSON();
  static LocalWhisperServerError invalidURL();
  static LocalWhisperServerError nonLoopbackEndpoint();
  static LocalWhisperServerError requestTimedOut();

  Case errorCase() const { return case_; }
  /// The HTTP status of `httpStatus` (0 otherwise).
  int status() const { return status_; }
  /// The whole body of `httpStatus`, when there was one in UTF-8.
  const std::optional<std::string>& body() const { return body_; }

  std::string description() const override { return message(); }

 private:
  LocalWhisperServerError(Case c, std::string caseName, std::string message, int status = 0,
                          std::optional<std::string> body = std::nullopt);
  Case case_;
  int status_;
  std::optional<std::string> body_;
};

}  // namespace parlowen

/*
 * Builds the client's errors, one factory per case, each with a fixed message and its case name
 * for the base error. Only `httpStatus` carries a status and a body; the others keep status 0 and
 * no body.
 */
#include "ParlowenHotkeyCore/LocalWhisperServerError.hpp"

#include "Platform/Text/Text.hpp"

namespace parlowen {

LocalWhisperServerError::LocalWhisperServerError(Case c, std::string caseName, std::string message, int status,
                                                 std::optional<std::string> body)
    : platform::Error(std::move(caseName), std::move(message)), case_(c), status_(status), body_(std::move(body)) {}

LocalWhisperServerError LocalWhisperServerError::httpStatus(int status, std::optional<std::string> body) {
  std::string message = "whisper.cpp server returned HTTP " + std::to_string(status);
  if (body) {
    const std::string trimmed = platform::text::trimmed(*body);
    // Example: status 500 with a body of spaces around "model not loaded" gives "whisper.cpp
    // server returned HTTP 500: model not loaded". A longer body is cut to `bodyExcerptCharacters`
    // graphemes in the message, while the error keeps the whole body.
    if (!trimmed.empty()) message += ": " + platform::text::graphemePrefix(trimmed, bodyExcerptCharacters);
  }
  return LocalWhisperServerError(Case::httpStatus, "httpStatus", std::move(message), status, std::move(body));
}

LocalWhisperServerError LocalWhisperServerError::invalidJSON() {
  return LocalWhisperServerError(Case::invalidJSON, "invalidJSON", "whisper.cpp server returned invalid JSON");
}

LocalWhisperServerError LocalWhisperServerError::invalidURL() {
  return LocalWhisperServerError(Case::invalidURL, "invalidURL", "whisper.cpp server endpoint URL is invalid");
}

LocalWhisperServerError LocalWhisperServerError::nonLoopbackEndpoint() {
  return LocalWhisperServerError(Case::nonLoopbackEndpoint, "nonLoopbackEndpoint",
                                 "whisper.cpp server endpoint must be loopback");
}

LocalWhisperServerError LocalWhisperServerError::requestTimedOut() {
  return LocalWhisperServerError(Case::requestTimedOut, "requestTimedOut", "whisper.cpp server request timed out");
}

}  // namespace parlowen

/*
 * Builds PocketTTS errors, each carrying a kind, a case name, a formatted message and the caller's
 * text. The private constructor passes the case name, the message and the quoted text (its single
 * diagnostic argument) to `platform::Error`, and keeps the raw text for `text()`. For example,
 * `modelNotFound("x")` gives the case "modelNotFound" and the message "Model x not found".
 */
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"

namespace sonavek {

PocketTTSError::PocketTTSError(Kind kind, std::string caseName, std::string message, std::string text)
    : platform::Error(std::move(caseName), std::move(message), {platform::diag::quoted(text)}),
      kind_(kind),
      text_(std::move(text)) {}

PocketTTSError PocketTTSError::downloadFailed(const std::string& text) {
  return PocketTTSError(Kind::downloadFailed, "downloadFailed", "Download failed: " + text, text);
}

PocketTTSError PocketTTSError::corruptedModel(const std::string& text) {
  return PocketTTSError(Kind::corruptedModel, "corruptedModel", "Model " + text + " is corrupted", text);
}

PocketTTSError PocketTTSError::modelNotFound(const std::string& text) {
  return PocketTTSError(Kind::modelNotFound, "modelNotFound", "Model " + text + " not found", text);
}

PocketTTSError PocketTTSError::processingFailed(const std::string& text) {
  return PocketTTSError(Kind::processingFailed, "processingFailed", "Processing failed: " + text, text);
}

}  // namespace sonavek

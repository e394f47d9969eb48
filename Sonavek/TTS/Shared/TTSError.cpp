/*
 * Builds the voice-shared error: each static factory fixes one Kind, the matching case name and a
 * message built around a single text.
 */
#include "Sonavek/TTS/Shared/TTSError.hpp"

namespace sonavek {

// The text is stored twice: quoted, as the base error's only payload entry, and unquoted, in text_
// for text().
TTSError::TTSError(Kind kind, std::string caseName, std::string message, std::string text)
    : platform::Error(std::move(caseName), std::move(message), {platform::diag::quoted(text)}),
      kind_(kind),
      text_(std::move(text)) {}

TTSError TTSError::downloadFailed(const std::string& text) {
  return TTSError(Kind::downloadFailed, "downloadFailed", "Download failed: " + text, text);
}

TTSError TTSError::corruptedModel(const std::string& text) {
  return TTSError(Kind::corruptedModel, "corruptedModel", "Model " + text + " is corrupted", text);
}

TTSError TTSError::modelNotFound(const std::string& text) {
  return TTSError(Kind::modelNotFound, "modelNotFound", "Model " + text + " not found", text);
}

TTSError TTSError::processingFailed(const std::string& text) {
  return TTSError(Kind::processingFailed, "processingFailed", "Processing failed: " + text, text);
}

}  // namespace sonavek

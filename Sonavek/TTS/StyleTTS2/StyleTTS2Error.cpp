/*
 * Builds the StyleTTS2 error cases. Each factory sets a Kind, its case name as a string, a
 * readable message and a list of labelled payload lines for diagnostics. Texts are quoted through
 * diag::quoted and numbers are formatted through diag::value.
 */
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include "Sonavek/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace sonavek {

namespace diag = platform::diag;

// The payload is moved into the base error unchanged; only kind_ is kept here.
StyleTTS2Error::StyleTTS2Error(Kind kind, std::string caseName, std::string message,
                               std::vector<std::string> payload)
    : platform::Error(std::move(caseName), std::move(message), std::move(payload)), kind_(kind) {}

StyleTTS2Error StyleTTS2Error::modelFileNotFound(const std::string& file) {
  return StyleTTS2Error(Kind::modelFileNotFound, "modelFileNotFound", "StyleTTS2 model file not found: " + file,
                        {diag::quoted(file)});
}

// Two payload lines: the quoted file on its own, then the underlying text with a label.
StyleTTS2Error StyleTTS2Error::corruptedModel(const std::string& file, const std::string& underlying) {
  return StyleTTS2Error(Kind::corruptedModel, "corruptedModel",
                        "StyleTTS2 model appears corrupted: " + file + " (" + underlying + ")",
                        {diag::quoted(file), "underlying: " + diag::quoted(underlying)});
}

StyleTTS2Error StyleTTS2Error::downloadFailed(const std::string& text) {
  return StyleTTS2Error(Kind::downloadFailed, "downloadFailed", "StyleTTS2 download failed: " + text,
                        {diag::quoted(text)});
}

// The text is whatever the audio loader reported; the manager passes the loader's error
// description here.
StyleTTS2Error StyleTTS2Error::unsupportedReferenceAudio(const std::string& text) {
  return StyleTTS2Error(Kind::unsupportedReferenceAudio, "unsupportedReferenceAudio",
                        "StyleTTS2 reference audio could not be loaded: " + text, {diag::quoted(text)});
}

// maxLength is the caller's figure and goes into the message unchanged. Both counts also become
// labelled payload lines.
StyleTTS2Error StyleTTS2Error::textTooLong(int tokenCount, int maxLength) {
  return StyleTTS2Error(Kind::textTooLong, "textTooLong",
                        "Text produced " + std::to_string(tokenCount) + " tokens; StyleTTS2 max bucket holds " +
                            std::to_string(maxLength) + ".",
                        {"tokenCount: " + diag::value(tokenCount), "maxLength: " + diag::value(maxLength)});
}

// The limit in the message is always the largest bucket, 256, read from StyleTTS2Constants rather
// than passed as a parameter.
StyleTTS2Error StyleTTS2Error::noBucketAvailable(int tokenCount) {
  return StyleTTS2Error(Kind::noBucketAvailable, "noBucketAvailable",
                        "No StyleTTS2 token-axis bucket fits " + std::to_string(tokenCount) +
                            " tokens (max bucket = " +
                            std::to_string(StyleTTS2Constants::bucketTokenSizes.back()) + ").",
                        {"tokenCount: " + diag::value(tokenCount)});
}

StyleTTS2Error StyleTTS2Error::phonemizationFailed(const std::string& text) {
  return StyleTTS2Error(Kind::phonemizationFailed, "phonemizationFailed",
                        "StyleTTS2 phonemization failed: " + text, {diag::quoted(text)});
}

// stage is spliced into the message between "StyleTTS2" and "inference failed", and is also quoted
// as its own payload line.
StyleTTS2Error StyleTTS2Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
  return StyleTTS2Error(Kind::inferenceFailed, "inferenceFailed",
                        "StyleTTS2 " + stage + " inference failed: " + underlying,
                        {"stage: " + diag::quoted(stage), "underlying: " + diag::quoted(underlying)});
}

// Also thrown by the glue operations and the diffusion schedule, with the operation's name as
// stage. It produces three payload lines, one per argument.
StyleTTS2Error StyleTTS2Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                  const std::string& got) {
  return StyleTTS2Error(Kind::invalidTensorShape, "invalidTensorShape",
                        "StyleTTS2 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got,
                        {"stage: " + diag::quoted(stage), "expected: " + diag::quoted(expected),
                         "got: " + diag::quoted(got)});
}

// The only case with an empty payload. The manager raises it whenever a component pointer it needs
// is still unset.
StyleTTS2Error StyleTTS2Error::notInitialized() {
  return StyleTTS2Error(Kind::notInitialized, "notInitialized",
                        "StyleTTS2 manager has not been initialized. Call initialize() first.", {});
}

}  // namespace sonavek

/*
 * Builds each KokoroAneError case through one private constructor, which stores the Kind together
 * with a case name, a message that begins "KokoroAne " and a payload. The payload holds the
 * factory's arguments, formatted with platform::diag quoted for text and paths or value for
 * numbers. Every factory returns the error by value for the caller to throw.
 */
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"

#include "Sonavek/TTS/KokoroAne/KokoroAneConstants.hpp"

namespace sonavek {

using platform::diag::quoted;
using platform::diag::value;

// The case name, message and payload go to platform::Error; kind_ is stored here and read back
// through kind().
KokoroAneError::KokoroAneError(Kind kind, std::string caseName, std::string message, std::vector<std::string> payload)
    : platform::Error(std::move(caseName), std::move(message), std::move(payload)), kind_(kind) {}

// The message tells the caller to call initialize(), which loads the store in KokoroAneManager.
KokoroAneError KokoroAneError::modelNotLoaded(const std::string& name) {
  return KokoroAneError(Kind::modelNotLoaded, "modelNotLoaded",
                        "KokoroAne model '" + name + "' not loaded. Call initialize() first.", {quoted(name)});
}

KokoroAneError KokoroAneError::downloadFailed(const std::string& detail) {
  return KokoroAneError(Kind::downloadFailed, "downloadFailed", "KokoroAne download failed: " + detail,
                        {quoted(detail)});
}

// The path enters both the message and the payload through string(), so both carry the same text.
KokoroAneError KokoroAneError::vocabMissing(const std::filesystem::path& url) {
  return KokoroAneError(Kind::vocabMissing, "vocabMissing",
                        "KokoroAne vocab.json not found at " + url.string() + ".", {quoted(url.string())});
}

KokoroAneError KokoroAneError::vocabParseFailed(const std::filesystem::path& url, const std::string& detail) {
  return KokoroAneError(Kind::vocabParseFailed, "vocabParseFailed",
                        "KokoroAne vocab.json at " + url.string() + " is malformed: " + detail,
                        {quoted(url.string()), quoted(detail)});
}

KokoroAneError KokoroAneError::voicePackMissing(const std::filesystem::path& url) {
  return KokoroAneError(Kind::voicePackMissing, "voicePackMissing",
                        "KokoroAne voice pack not found at " + url.string() + ".", {quoted(url.string())});
}

KokoroAneError KokoroAneError::invalidVoicePack(const std::string& detail) {
  return KokoroAneError(Kind::invalidVoicePack, "invalidVoicePack", "KokoroAne voice pack is invalid: " + detail,
                        {quoted(detail)});
}

// The limit in the message comes from maxPhonemeLength: a count of 600 gives "KokoroAne phoneme
// sequence has 600 characters (max 510)." with value(600) as the payload.
KokoroAneError KokoroAneError::phonemeSequenceTooLong(long long count) {
  return KokoroAneError(Kind::phonemeSequenceTooLong, "phonemeSequenceTooLong",
                        "KokoroAne phoneme sequence has " + std::to_string(count) + " characters (max " +
                            std::to_string(KokoroAneConstants::maxPhonemeLength) + ").",
                        {value(count)});
}

KokoroAneError KokoroAneError::inputProcessingFailed(const std::string& detail) {
  return KokoroAneError(Kind::inputProcessingFailed, "inputProcessingFailed",
                        "KokoroAne input processing failed: " + detail, {quoted(detail)});
}

// The caller supplies both numbers: frames 2400 with cap 2000 gives "T_a=2400 frames >
// MAX_FRAMES=2000. Chunk the input."
KokoroAneError KokoroAneError::acousticFramesExceedCap(long long frames, long long cap) {
  return KokoroAneError(Kind::acousticFramesExceedCap, "acousticFramesExceedCap",
                        "KokoroAne PostAlbert produced T_a=" + std::to_string(frames) +
                            " frames > MAX_FRAMES=" + std::to_string(cap) + ". Chunk the input.",
                        {value(frames), value(cap)});
}

// The message ends with the underlying error's text from messageOf, while the payload keeps
// describeException's description of it beside the quoted stage name.
KokoroAneError KokoroAneError::predictionFailed(const std::string& stage, const std::exception& underlying) {
  return KokoroAneError(Kind::predictionFailed, "predictionFailed",
                        "KokoroAne stage '" + stage + "' failed: " + platform::messageOf(underlying),
                        {quoted(stage), platform::describeException(underlying)});
}

// `expected` and `got` arrive as ready-made shape strings; all three arguments are quoted into the
// payload in order.
KokoroAneError KokoroAneError::unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                                     const std::string& got) {
  return KokoroAneError(Kind::unexpectedOutputShape, "unexpectedOutputShape",
                        "KokoroAne stage '" + stage + "' returned unexpected shape (expected " + expected +
                            ", got " + got + ").",
                        {quoted(stage), quoted(expected), quoted(got)});
}

// KokoroAneManager::wavData passes the audio writer's error message here as the detail.
KokoroAneError KokoroAneError::audioConversionFailed(const std::string& detail) {
  return KokoroAneError(Kind::audioConversionFailed, "audioConversionFailed",
                        "KokoroAne audio conversion failed: " + detail, {quoted(detail)});
}

}  // namespace sonavek

/*
 * Builds each Supertonic3Error through a named factory that sets the kind, a case name equal to
 * the factory's name, an English message and a payload of formatted arguments for the platform
 * error base. Strings go into the payload through quoted() and counts through value(). The shape
 * lists of voiceStyleShapeMismatch go in as text from supertonic3ListText. The file also defines
 * the language membership tests declared with the constants, which unsupportedLanguage's message
 * and the manager's chunking rely on.
 */
#include "Sonavek/TTS/Supertonic3/Supertonic3Error.hpp"

#include "Sonavek/TTS/Supertonic3/Supertonic3Constants.hpp"

#include <algorithm>

namespace sonavek {

using platform::diag::quoted;
using platform::diag::value;

// Linear scan of the fixed array, so a regional form such as "en-US" is not found.
bool Supertonic3Constants::isAvailableLanguage(std::string_view code) {
  return std::find(availableLanguages.begin(), availableLanguages.end(), code) != availableLanguages.end();
}

// Only "ko" and "ja" match; any other string, an unknown code included, gets the Latin chunk limit
// from callers.
bool Supertonic3Constants::isCJKLanguage(std::string_view code) {
  return std::find(cjkLanguages.begin(), cjkLanguages.end(), code) != cjkLanguages.end();
}

// Empty input gives "[]", and a single value gets no separator, as in "[7]".
std::string supertonic3ListText(const std::vector<int64_t>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(values[i]);
  }
  return text + "]";
}

// Private and reached only through the factories below, so a kind is never paired with another
// kind's case name.
Supertonic3Error::Supertonic3Error(Kind kind, std::string caseName, std::string message,
                                   std::vector<std::string> payload)
    : platform::Error(std::move(caseName), std::move(message), std::move(payload)), kind_(kind) {}

Supertonic3Error Supertonic3Error::modelFileNotFound(const std::string& fileName) {
  return {Kind::modelFileNotFound, "modelFileNotFound", "Supertonic3 model file not found: " + fileName,
          {quoted(fileName)}};
}

Supertonic3Error Supertonic3Error::corruptedModel(const std::string& fileName, const std::string& underlying) {
  return {Kind::corruptedModel, "corruptedModel",
          "Supertonic3 model appears corrupted: " + fileName + " (" + underlying + ")",
          {quoted(fileName), quoted(underlying)}};
}

Supertonic3Error Supertonic3Error::downloadFailed(const std::string& detail) {
  return {Kind::downloadFailed, "downloadFailed", "Supertonic3 download failed: " + detail, {quoted(detail)}};
}

// The message lists every code in array order, joined by ", ", as in "Available: en, ko, ja, ...";
// the payload carries only the rejected code.
Supertonic3Error Supertonic3Error::unsupportedLanguage(const std::string& language) {
  std::string available;
  for (const auto code : Supertonic3Constants::availableLanguages) {
    if (!available.empty()) available += ", ";
    available += code;
  }
  return {Kind::unsupportedLanguage, "unsupportedLanguage",
          "Supertonic3 unsupported language '" + language + "'. Available: " + available, {quoted(language)}};
}

Supertonic3Error Supertonic3Error::voiceStyleLoadFailed(const std::string& path, const std::string& underlying) {
  return {Kind::voiceStyleLoadFailed, "voiceStyleLoadFailed",
          "Supertonic3 voice style load failed at " + path + ": " + underlying, {quoted(path), quoted(underlying)}};
}

// Each list appears twice: inside the message and as its own payload entry, unquoted, as in "[1,
// 50, 256]".
Supertonic3Error Supertonic3Error::voiceStyleShapeMismatch(const std::string& component,
                                                           const std::vector<int64_t>& expected,
                                                           const std::vector<int64_t>& got) {
  return {Kind::voiceStyleShapeMismatch, "voiceStyleShapeMismatch",
          "Supertonic3 voice style " + component + " shape mismatch: expected " + supertonic3ListText(expected) +
              ", got " + supertonic3ListText(got),
          {quoted(component), supertonic3ListText(expected), supertonic3ListText(got)}};
}

Supertonic3Error Supertonic3Error::unicodeIndexerLoadFailed(const std::string& detail) {
  return {Kind::unicodeIndexerLoadFailed, "unicodeIndexerLoadFailed",
          "Supertonic3 unicode_indexer.json load failed: " + detail, {quoted(detail)}};
}

Supertonic3Error Supertonic3Error::configLoadFailed(const std::string& detail) {
  return {Kind::configLoadFailed, "configLoadFailed", "Supertonic3 tts.json load failed: " + detail, {quoted(detail)}};
}

// The counts are widened to long long for value(). With 80 and 70 the message reads "Supertonic3
// input chunk has 80 chars; max chunk length is 70."
Supertonic3Error Supertonic3Error::textTooLong(int64_t charCount, int64_t maxLength) {
  return {Kind::textTooLong, "textTooLong",
          "Supertonic3 input chunk has " + std::to_string(charCount) + " chars; max chunk length is " +
              std::to_string(maxLength) + ".",
          {value(static_cast<long long>(charCount)), value(static_cast<long long>(maxLength))}};
}

Supertonic3Error Supertonic3Error::inferenceFailed(const std::string& stage, const std::string& underlying) {
  return {Kind::inferenceFailed, "inferenceFailed", "Supertonic3 " + stage + " inference failed: " + underlying,
          {quoted(stage), quoted(underlying)}};
}

Supertonic3Error Supertonic3Error::invalidTensorShape(const std::string& stage, const std::string& expected,
                                                      const std::string& got) {
  return {Kind::invalidTensorShape, "invalidTensorShape",
          "Supertonic3 " + stage + " tensor shape mismatch: expected " + expected + ", got " + got,
          {quoted(stage), quoted(expected), quoted(got)}};
}

// No payload; the message itself tells the caller which call must come first.
Supertonic3Error Supertonic3Error::notInitialized() {
  return {Kind::notInitialized, "notInitialized",
          "Supertonic3 manager has not been initialized. Call initialize() first.", {}};
}

// Carries no payload, since there is no text left to report.
Supertonic3Error Supertonic3Error::emptyText() {
  return {Kind::emptyText, "emptyText", "Supertonic3 received empty text after normalization.", {}};
}

}  // namespace sonavek

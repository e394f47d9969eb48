/*
 * Builds the package's recogniser errors. Each factory fixes a Kind, a diagnostic case name, a
 * readable message and a payload list for platform::Error, and keeps its text argument where the
 * case carries one. fileURLString turns a path into an absolute, percent-encoded file URL for the
 * fileAccessFailed payload.
 */
#include "Sonavek/ASR/Parakeet/ASRError.hpp"

#include <cctype>
#include <string_view>

namespace sonavek {


std::string fileURLString(const std::filesystem::path& path) {
  // A relative path is made absolute against the current working directory before encoding.
  const auto absolute = path.is_absolute() ? path : std::filesystem::absolute(path);
  // Letters, digits and "-._~!$&'()*+,;=:@/" stand in a URL path as they
  // are; every other byte (blanks, "#", "%", "?", UTF-8) is percent-encoded.
  static constexpr std::string_view kept = "-._~!$&'()*+,;=:@/";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The loop walks the bytes of the native string, so each byte of a multi-byte UTF-8 character is
  // encoded on its own.
  for (const unsigned char c : absolute.string()) {
    // The byte is passed as unsigned char, so bytes above 0x7F never reach std::isalnum as
    // negative values.
    if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      // The high and low nibbles index the uppercase hex table. For example, a blank (0x20)
      // becomes "%20" and "#" (0x23) becomes "%23".
      out += {'%', hex[c >> 4], hex[c & 0x0F]};
    }
  }
  return out;
}

ASRError::ASRError(Kind kind, std::string caseName, std::string message,
                   std::vector<std::string> payload, std::string text)
    : platform::Error(std::move(caseName), std::move(message), std::move(payload)),
      kind_(kind),
      text_(std::move(text)) {}

// The message gains a prefix, while the payload keeps only the quoted text, and text() returns it
// unchanged.
ASRError ASRError::processingFailed(const std::string& text) {
  return ASRError(Kind::processingFailed, "processingFailed", "ASR processing failed: " + text,
                  std::vector<std::string>{platform::diag::quoted(text)}, text);
}

ASRError ASRError::unsupportedPlatform(const std::string& text) {
  return ASRError(Kind::unsupportedPlatform, "unsupportedPlatform", text, std::vector<std::string>{platform::diag::quoted(text)}, text);
}

// This case keeps no text, so text() is empty. Its payload is the exception's description.
ASRError ASRError::streamingConversionFailed(const std::exception& error) {
  return ASRError(Kind::streamingConversionFailed, "streamingConversionFailed",
                  "Streaming audio conversion failed: " + platform::messageOf(error),
                  {platform::describeException(error)});
}

ASRError ASRError::fileAccessFailed(const std::filesystem::path& file,
                                    const std::exception& error) {
  // The message shows the plain path, while the payload holds its file URL form followed by the
  // exception description.
  return ASRError(Kind::fileAccessFailed, "fileAccessFailed",
                  "Failed to access audio file at " + file.string() + ": " +
                      platform::messageOf(error),
                  {fileURLString(file), platform::describeException(error)});
}

ASRError ASRError::encoderInstantiationFailed(const std::string& text) {
  return ASRError(Kind::encoderInstantiationFailed, "encoderInstantiationFailed",
                  "Encoder ANE program failed to instantiate: " + text, std::vector<std::string>{platform::diag::quoted(text)}, text);
}

ASRError ASRError::notInitialized() {
  // This case has an empty payload and empty text, and so do the two invalidAudioData cases and
  // the two model cases below.
  return ASRError(Kind::notInitialized, "notInitialized",
                  "AsrManager not initialized. Call initialize() first.", {});
}

ASRError ASRError::invalidAudioData() {
  return ASRError(Kind::invalidAudioData, "invalidAudioData",
                  "Invalid audio data provided. Must be at least 300ms of 16kHz audio.", {});
}

ASRError ASRError::invalidAudioData(const std::string& reason) {
  // This shares its Kind and case name with the length overload, so only the message tells the two
  // apart.
  return ASRError(Kind::invalidAudioData, "invalidAudioData", "Invalid audio data provided. " + reason, {});
}

ASRError ASRError::modelLoadFailed() {
  return ASRError(Kind::modelLoadFailed, "modelLoadFailed",
                  "Failed to load Parakeet CoreML models.", {});
}

ASRError ASRError::modelCompilationFailed() {
  return ASRError(Kind::modelCompilationFailed, "modelCompilationFailed",
                  "CoreML model compilation failed after recovery attempts.", {});
}

}  // namespace sonavek

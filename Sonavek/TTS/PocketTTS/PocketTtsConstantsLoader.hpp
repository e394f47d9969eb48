#pragma once

// Reads a PocketTTS language pack's "constants_bin" folder: the constants
// bundle and the shipped voices (safetensors files of the transformer's
// key-value cache). Files are outside input: every size, span and shape is
// checked before a byte is read.

#include "Platform/Core/Error.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsVoiceData.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek::PocketTtsConstantsLoader {

class LoadError : public platform::Error {
 public:
  enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

  static LoadError fileNotFound(const std::string& text);
  static LoadError invalidSize(const std::string& text, std::int64_t expected, std::int64_t actual);
  static LoadError malformed(const std::string& text);
  static LoadError tokenizerLoadFailed(const std::string& text);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::int64_t expected() const { return expected_; }  ///< of invalidSize
  std::int64_t actual() const { return actual_; }      ///< of invalidSize

 private:
  LoadError(Kind kind, std::string text, std::int64_t expected = 0, std::int64_t actual = 0);
  Kind kind_;
  std::string text_;
  std::int64_t expected_;
  std::int64_t actual_;
};

/// The bundle of the pack at `languageRoot` (its "constants_bin" folder).
/// Throws LoadError, or the platform's error of reading a file.
PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot);

/// The shipped voice `voiceName` (only its letters, numbers and "_" kept).
PocketTtsVoiceData loadVoice(std::string_view voiceName, const std::filesystem::path& languageRoot);

/// The 1024 floats of "bos_before_voice.bin" in `constantsFolder`, or nothing
/// when the file is absent.
std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsFolder);

}  // namespace sonavek::PocketTtsConstantsLoader

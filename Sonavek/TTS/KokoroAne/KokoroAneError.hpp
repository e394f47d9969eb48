#pragma once

#include "Platform/Core/Error.hpp"

#include <exception>
#include <filesystem>
#include <string>

namespace sonavek {

/// The one error of the Kokoro voice (also thrown by the Mandarin front end).
/// Messages begin "KokoroAne ", name stages by their raw values and missing
/// models by their bundle names.
class KokoroAneError : public platform::Error {
 public:
  enum class Kind {
    modelNotLoaded,
    downloadFailed,
    vocabMissing,
    vocabParseFailed,
    voicePackMissing,
    invalidVoicePack,
    phonemeSequenceTooLong,
    inputProcessingFailed,
    acousticFramesExceedCap,
    predictionFailed,
    unexpectedOutputShape,
    audioConversionFailed,
  };

  static KokoroAneError modelNotLoaded(const std::string& name);
  static KokoroAneError downloadFailed(const std::string& detail);
  static KokoroAneError vocabMissing(const std::filesystem::path& url);
  static KokoroAneError vocabParseFailed(const std::filesystem::path& url, const std::string& detail);
  static KokoroAneError voicePackMissing(const std::filesystem::path& url);
  static KokoroAneError invalidVoicePack(const std::string& detail);
  static KokoroAneError phonemeSequenceTooLong(long long count);
  static KokoroAneError inputProcessingFailed(const std::string& detail);
  static KokoroAneError acousticFramesExceedCap(long long frames, long long cap);
  /// `underlying` is the stage's error; its message ends this one's.
  static KokoroAneError predictionFailed(const std::string& stage, const std::exception& underlying);
  static KokoroAneError unexpectedOutputShape(const std::string& stage, const std::string& expected,
                                              const std::string& got);
  static KokoroAneError audioConversionFailed(const std::string& detail);

  Kind kind() const { return kind_; }

 private:
  KokoroAneError(Kind kind, std::string caseName, std::string message, std::vector<std::string> payload);
  Kind kind_;
};

}  // namespace sonavek

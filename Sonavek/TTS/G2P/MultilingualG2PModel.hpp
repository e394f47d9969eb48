#pragma once

#include "Platform/Core/Error.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/TTS/G2P/MultilingualG2PLanguage.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonavek {

/// The error of the multilingual grapheme-to-phoneme model.
class MultilingualG2PError : public platform::Error {
 public:
  enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
  /// "Failed to load multilingual G2P CoreML model: <detail>"
  static MultilingualG2PError modelLoadFailed(const std::string& detail);
  static MultilingualG2PError encoderPredictionFailed();  ///< "Multilingual G2P encoder prediction failed."
  static MultilingualG2PError decoderPredictionFailed();  ///< "Multilingual G2P decoder prediction failed."
  Kind kind() const { return kind_; }

 private:
  MultilingualG2PError(Kind kind, std::string caseName, std::string message, std::vector<std::string> payload);
  Kind kind_;
};

/// A byte-level encoder-decoder for one word of nine languages: the word's
/// UTF-8 bytes behind a language prefix in, the pronunciation's bytes out
/// (token id = byte + 3; 0 pads and starts, 1 ends). The two models are read
/// from "kokoro" in the synthesis cache's "Models" folder; nothing in the
/// package downloads them. One process-wide instance; serialised; CPU only.
class MultilingualG2PModel {
 public:
  static constexpr int32_t padTokenId = 0;
  static constexpr int32_t eosTokenId = 1;
  static constexpr int32_t byteOffset = 3;
  static constexpr int64_t maxDecodeSteps = 128;

  static MultilingualG2PModel& shared();

  /// The pronunciation's characters (spaces and tabs left out), or absent
  /// (no valid UTF-8 or nothing decoded; or, with the variable "CI" set, the
  /// models could not be loaded).
  std::optional<std::vector<std::string>> phonemize(const std::string& word, MultilingualG2PLanguage language);
  /// Loads both models if needed; throws what loading throws.
  void ensureModelsAvailable();
  /// Tests: forgets the loaded models.
  void resetForTesting();

 private:
  MultilingualG2PModel() = default;
  void loadLocked();

  std::mutex mutex_;
  std::shared_ptr<platform::ml::Model> encoder_;
  std::shared_ptr<platform::ml::Model> decoder_;
};

}  // namespace sonavek

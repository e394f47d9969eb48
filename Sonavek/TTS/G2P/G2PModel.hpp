#pragma once

#include "Platform/Core/Error.hpp"
#include "Platform/ML/Model.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonavek {

/// The English neural grapheme-to-phoneme model: an encoder and a decoder
/// read from "kokoro" in a models root (the synthesis cache's "Models"
/// folder unless a voice was given another root), with "g2p_vocab.json".
/// One process-wide instance; its operations are serialised. Both models
/// run on the CPU.
class G2PModel {
 public:
  class G2PModelError : public platform::Error {
   public:
    enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    /// "Failed to load G2P g2p_vocab.json: <text>"
    static G2PModelError vocabLoadFailed(const std::string& text);
    /// "Failed to load G2P CoreML model: <text>"
    static G2PModelError modelLoadFailed(const std::string& text);
    static G2PModelError encoderPredictionFailed();  ///< "G2P encoder prediction failed."
    static G2PModelError decoderPredictionFailed();  ///< "G2P decoder prediction failed."
    Kind kind() const { return kind_; }

   private:
    G2PModelError(Kind kind, std::string caseName, std::string message, std::vector<std::string> payload);
    Kind kind_;
  };

  /// Most ids one word decodes to.
  static constexpr int maxDecodeSteps = 64;

  static G2PModel& shared();

  /// Loads the vocabulary and both models from `modelsRoot`'s "kokoro"
  /// folder (absent: the synthesis cache's) unless all are loaded from it;
  /// later calls of `phonemize` read what was loaded last.
  void loadIfNeeded(const std::optional<std::filesystem::path>& modelsRoot = std::nullopt);
  /// The word's phoneme symbols, or absent (nothing decoded; or, with the
  /// variable "CI" set, the models could not be loaded).
  std::optional<std::vector<std::string>> phonemize(const std::string& word);
  /// Tests: forgets everything loaded, as a fresh process would start.
  void resetForTesting();

 private:
  G2PModel() = default;
  void loadLocked();
  void unloadLocked();

  std::mutex mutex_;
  /// The folder asked for last (absent: the default root's), and the
  /// request that what is loaded was loaded for.
  std::optional<std::filesystem::path> requestedFolder_;
  std::optional<std::filesystem::path> loadedFolder_;
  std::optional<std::map<std::string, int32_t>> graphemeToId_;
  std::optional<std::map<int32_t, std::string>> idToPhoneme_;
  int32_t bosTokenId_ = 1;
  int32_t eosTokenId_ = 2;
  int32_t unkTokenId_ = 3;
  std::shared_ptr<platform::ml::Model> encoder_;
  std::shared_ptr<platform::ml::Model> decoder_;
};

}  // namespace sonavek

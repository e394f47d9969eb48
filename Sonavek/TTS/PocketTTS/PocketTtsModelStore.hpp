#pragma once

// Everything the PocketTTS voice loads for one language, precision and
// placement: the models with their compute units, the discovered tensor
// names, the constants, a cache of voices and, on demand, the Mimi encoder
// for cloning. Operations are serialised on the store's own state; its lock
// is never held across a download or a model load.

#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsLayerKeys.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsPrecision.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsStateEngine.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsVoiceData.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ml {
class Model;
}

namespace sonavek {

class PocketTtsModelStore {
 public:
  using ModelPtr = std::shared_ptr<const platform::ml::Model>;

  /// The stateful placement needs multifunction models with state. This
  /// runtime always offers them, so loading never reports this text; it is
  /// kept for a runtime without them.
  static constexpr std::string_view stateGateFailure =
      "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML models).";

  PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                      PocketTtsPrecision precision, PocketTtsModelPlacement placement);

  PocketTtsLanguage language() const { return language_; }
  PocketTtsPrecision precision() const { return precision_; }
  PocketTtsModelPlacement placement() const { return placement_; }

  /// Fetches what is missing and loads the placement's models, keys and
  /// constants, unless a load already succeeded. A failed load is retried
  /// by the next call.
  void loadIfNeeded();

  /// Each throws PocketTTSError.modelNotFound while its item is absent.
  PocketTtsStateModels stateModels() const;
  ModelPtr condStep() const;
  ModelPtr condPrefill() const;
  bool hasCondPrefill() const;
  std::optional<PocketTtsLayerKeys> condPrefillStepLayerKeys() const;
  ModelPtr flowlmStep() const;
  ModelPtr flowDecoder() const;
  ModelPtr mimiDecoder() const;
  PocketTtsConstantsBundle constants() const;
  PocketTtsLayerKeys condStepLayerKeys() const;
  PocketTtsLayerKeys flowLMStepLayerKeys() const;
  PocketTtsMimiKeys mimiDecoderKeys() const;
  /// The language root.
  std::filesystem::path repoDir() const;

  /// The voice of that name, read from disk (or fetched) once.
  PocketTtsVoiceData voiceData(const std::string& voice);
  void loadMimiEncoderIfNeeded();
  ModelPtr mimiEncoder() const;
  /// Whether the encoder bundle is on disk (false before loading).
  bool isMimiEncoderAvailable() const;
  PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
  PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);

 private:
  void loadStatePipeline(const std::filesystem::path& languageRoot);
  void loadTensorPipeline(const std::filesystem::path& languageRoot);

  const AppLogger logger_;
  const std::optional<std::filesystem::path> directory_;
  const PocketTtsLanguage language_;
  const PocketTtsPrecision precision_;
  const PocketTtsModelPlacement placement_;

  mutable std::mutex mutex_;
  bool loaded_ = false;
  ModelPtr condStepModel_;
  ModelPtr condPrefillModel_;
  ModelPtr flowlmStepModel_;
  ModelPtr flowDecoderModel_;
  ModelPtr mimiDecoderModel_;
  ModelPtr mimiEncoderModel_;
  std::optional<PocketTtsStateModels> stateModels_;
  std::optional<PocketTtsConstantsBundle> constantsBundle_;
  std::map<std::string, PocketTtsVoiceData> voiceCache_;
  std::optional<std::filesystem::path> languageRootDirectory_;
  std::optional<PocketTtsLayerKeys> condLayerKeys_;
  std::optional<PocketTtsLayerKeys> condPrefillLayerKeys_;
  std::optional<PocketTtsLayerKeys> flowlmLayerKeys_;
  std::optional<PocketTtsMimiKeys> mimiDecoderKeys_;
};

}  // namespace sonavek

#pragma once

// A PocketTTS session: text arrives in pieces while frames come out of one
// stream. One worker owned by the session takes the pieces in order, cuts
// each into chunks and speaks them; the voice is prepared once and restored
// for every chunk, while the Mimi decoder state and the noise generator run
// on across chunks and pieces. Two kinds: the key-value tensor models (the
// gpu and ane placements) and the stateful model (ane-state).

#include "Platform/Core/AsyncChannel.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsLayerKeys.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsStateEngine.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Context.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Decoding.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+KVCache.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Streaming.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsVoiceData.hpp"
#include "Sonavek/TTS/PocketTTS/SeededRNG.hpp"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace platform::ml {
class Model;
}

namespace sonavek {

class PocketTtsSession : public std::enable_shared_from_this<PocketTtsSession> {
 public:
  using ModelPtr = std::shared_ptr<const platform::ml::Model>;

  /// What a key-value tensor session speaks with.
  struct TensorParts {
    PocketTtsSynthesizer::KVCacheState voiceKVSnapshot;
    ModelPtr condModel, condPrefillModel, stepModel, flowModel;
    bool useCondPrefill = false;
    PocketTtsLayerKeys condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    PocketTtsLayerKeys flowlmLayerKeys;
  };
  /// What a stateful session speaks with.
  struct StateParts {
    PocketTtsStateModels stateModels;
    PocketTtsVoiceData voiceData;
  };
  /// What both kinds share.
  struct CommonParts {
    PocketTtsSynthesizer::MimiState mimiState;
    PocketTtsConstantsBundle constants;
    ModelPtr mimiModel;
    PocketTtsMimiKeys mimiKeys;
    platform::ml::MultiArray bosEmb;
    float temperature = 0.7f;
    std::uint64_t seed = 0;
    PocketTtsLanguage language = PocketTtsLanguage::english;
    int maxTokensPerChunk = 50;
  };

  /// Used by the factories; `start()` begins generation.
  PocketTtsSession(TensorParts tensor, CommonParts common);
  PocketTtsSession(StateParts state, CommonParts common);
  /// Cancels generation and waits for the worker.
  ~PocketTtsSession();
  PocketTtsSession(const PocketTtsSession&) = delete;
  PocketTtsSession& operator=(const PocketTtsSession&) = delete;

  /// A reader of the session's one frame stream. Cancelling it, or dropping
  /// it, cancels the session.
  PocketTtsSynthesizer::FrameStream frames();
  /// Adds one piece of text; dropped once the input has ended (also after a
  /// chunk failed).
  void enqueue(const std::string& piece);
  /// Ends the input: pieces already enqueued are still spoken, then the
  /// frame stream ends.
  void finish();
  /// Stops generation (no further frame after the current step), ends the
  /// input and returns once the worker has stopped.
  void cancel();
  /// Starts the worker; called once by the factories.
  void start();

  bool isStateful() const { return stateModels_.has_value(); }
  /// Whether generation was asked to stop (by `cancel()` or the reader).
  bool isCancelled() const { return stopSource_.stop_requested(); }

  /// The key-value cache after the voice: a shipped voice's snapshot, or the
  /// empty cache conditioned on `bosBeforeVoice` and a cloned voice's prompt
  /// rows (one batched call with `parts.useCondPrefill`, else one call a
  /// row). Throws PocketTTSError.processingFailed for a cloned voice without
  /// a 1024-value `bosBeforeVoice` or with missing prompt rows.
  static PocketTtsSynthesizer::KVCacheState prefillVoice(const PocketTtsVoiceData& voice,
                                                         const std::optional<std::vector<float>>& bosBeforeVoice,
                                                         const TensorParts& parts);

 private:
  void generateLoop(const std::stop_token& stop);
  void generateChunk(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount, int utteranceIndex,
                     const std::stop_token& stop);
  void generateChunkStateful(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                             int utteranceIndex, const std::stop_token& stop);
  PocketTtsStateEngine& stateEngine();
  const PocketTtsStateEngine::Fp16Snapshot& stateVoiceFp16Snapshot(PocketTtsStateEngine& engine);
  void emitFrame(std::vector<float> samples, int frameIndex, int chunkIndex, int chunkCount, int utteranceIndex);

  platform::AsyncChannel<PocketTtsSynthesizer::AudioFrame> frames_;
  platform::AsyncChannel<std::string> text_;

  // Tensor sessions.
  std::optional<TensorParts> tensor_;
  // Stateful sessions.
  std::optional<PocketTtsStateModels> stateModels_;
  std::optional<PocketTtsVoiceData> stateVoiceData_;
  std::unique_ptr<PocketTtsStateEngine> stateEngine_;
  std::optional<PocketTtsStateEngine::Fp16Snapshot> stateVoiceSnapshot_;

  // Both; the mutable parts are touched by the worker only.
  CommonParts common_;
  SeededRNG rng_;

  std::stop_source stopSource_;
  std::mutex doneMutex_;
  std::condition_variable doneChanged_;
  bool started_ = false;
  bool done_ = false;
  std::thread worker_;  // last: joined before the fields above go
};

namespace PocketTtsSynthesizer {

/// A started session of the kind the bound store's placement calls for,
/// with the voice prefilled (tensor sessions) and a chunk limit of 50
/// tokens. Throws for a missing context, model, key or language root, and
/// for a cloned voice without a 1024-value bos_before_voice vector.
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                              std::optional<std::uint64_t> seed, PocketTtsLanguage language);
/// A started stateful session; the voice is prepared at its first chunk.
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<std::uint64_t> seed, PocketTtsLanguage language,
                                                   int maxTokensPerChunk);

}  // namespace PocketTtsSynthesizer

}  // namespace sonavek

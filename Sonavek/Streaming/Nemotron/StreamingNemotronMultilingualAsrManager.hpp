#pragma once

#include "Sonavek/ASR/Parakeet/ASRResult.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Platform/ML/State.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace sonavek {

class NemotronMultilingualTokenizer;

/// One loaded copy of what every stream of a multilingual variant shares:
/// the models, the configuration, the tokenizer and the base model
/// configuration. Copies share the same objects; nothing in a set changes
/// after `preloadShared` returned it.
struct SharedNemotronMultilingualModels {
  std::shared_ptr<platform::ml::Model> encoder;
  std::shared_ptr<platform::ml::Model> decoder;
  std::shared_ptr<platform::ml::Model> joint;
  std::shared_ptr<platform::ml::Model> decoderJoint;
  std::shared_ptr<platform::ml::Model> decoderJointArgmax;
  std::shared_ptr<platform::ml::Model> decoderJointNoEncProj;
  std::shared_ptr<platform::ml::Model> jointNoEncProjBatched;
  bool encoderIsStateful = false;
  NemotronMultilingualStreamingConfig config;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
  platform::ml::ModelConfiguration mlConfiguration;
};

/// The chunk step's voice gate, read from the environment once per process:
/// `SONAVEK_VAD_RMS_THRESHOLD` (a whole C-locale float strictly between 0
/// and 1, else 0: off) and `SONAVEK_VAD_HANGOVER_CHUNKS` (a whole base-10
/// integer of at least 1, else 2).
struct NemotronVoiceGateSettings {
  float rmsThreshold = 0;
  int64_t hangoverChunks = 2;
  static NemotronVoiceGateSettings fromEnvironment();
  bool operator==(const NemotronVoiceGateSettings&) const = default;
};

/// The cache-aware streaming recogniser of the multilingual Nemotron model,
/// one instance per live audio stream. It loads a language-and-chunk variant
/// folder (or adopts a set shared by many streams), cuts incoming 16 kHz
/// audio into chunks of `config().chunkSamples()` and hands each to
/// `processChunk`, and finishes utterances with their text and timings.
///
/// An actor: every operation runs whole under the instance's own recursive
/// lock, one after another, including the model predictions it makes; the
/// partial callback runs inside the chunk step on the caller's thread and
/// may call the recogniser back.
class StreamingNemotronMultilingualAsrManager {
 public:
  /// The names of the outputs fed back into the next call of the same model
  /// (states and caches); they never get a preallocated output backing.
  static const std::set<std::string>& loopbackOutputNames();

  /// Without a configuration: CPU and Neural Engine, low-precision
  /// accumulation allowed. Loads nothing, logs nothing.
  explicit StreamingNemotronMultilingualAsrManager(
      std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt);
  virtual ~StreamingNemotronMultilingualAsrManager();
  StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
  StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) = delete;

  // MARK: Controls

  /// The prompt of the code (the configuration's default for none), the
  /// code kept; with the forced prefix on, seeds the decoder. Never throws.
  void setLanguage(const std::optional<std::string>& language);
  /// Ids outside 32 bits are clamped to the nearest 32-bit value.
  void setPromptId(int64_t promptId);
  int64_t promptId() const;
  std::optional<std::string> detectedLanguage() const;
  void setForcedPrefix(bool enabled);
  bool forcedPrefixEnabled() const;
  void setPartialCallback(std::function<void(const std::string&)> callback);
  bool appendTerminalPunctuation() const;
  void setAppendTerminalPunctuation(bool on);

  uint64_t prepNanos() const;
  uint64_t encNanos() const;
  uint64_t decNanos() const;
  int64_t chunkCount() const;
  int64_t vadSkipCount() const;
  int64_t specWindowsTotal() const;
  int64_t specWindowsAllBlank() const;
  int64_t specWindowsHitNonBlank() const;
  NemotronMultilingualStreamingConfig config() const;
  platform::ml::ModelConfiguration mlConfiguration() const;

  // MARK: Loading

  /// Loads a variant folder: "metadata.json", the encoder, the optional
  /// decoder models (compiled, or packages compiled and cached beside
  /// them), "tokenizer.json"; resets the stream state and warms up. Every
  /// model, option and state of an earlier load is dropped first (once the
  /// folder's configuration has been read and its geometry checked). The
  /// stored language (or the default, for none) gives the prompt in the new
  /// table, and with the forced prefix on the decoder is seeded with it.
  void loadModels(const std::filesystem::path& folder);
  /// The configuration for a model whose compute units the environment
  /// variable `name` may override ("CPU", "CPU_ONLY", "CPU_AND_GPU", "ALL",
  /// "CPU_AND_NE", any case); `base` itself otherwise.
  static platform::ml::ModelConfiguration computeUnitOverride(const std::string& name,
                                                             const platform::ml::ModelConfiguration& base,
                                                             const AppLogger& logger);
  /// Options with a preallocated backing for every fixed-shape multi-array
  /// output except the loop-back ones; none when no output qualifies.
  static std::optional<platform::ml::PredictionOptions> makePredictionOptions(
      const std::shared_ptr<platform::ml::Model>& model);

  // MARK: Shared model set

  /// Loads the set of a folder once for any number of recognisers.
  static SharedNemotronMultilingualModels preloadShared(
      const std::filesystem::path& folder,
      const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt);
  /// Adopts a set: models and tokenizer shared, per-stream state, options and
  /// buffers of its own; the stored language applies as after `loadModels`.
  /// No warm-up.
  void loadFromShared(const SharedNemotronMultilingualModels& shared);
  /// "latin" for codes beginning (case-insensitively) with en, es, fr, it,
  /// pt or de; "multilingual" otherwise.
  static std::string languageDirectory(const std::string& languageCode);
  /// Fetches the variant folder <root>/nemotron-multilingual/<group>/<ms>ms
  /// (compiled models only) unless it is complete, repairing a cached
  /// tokenizer.json that holds a second "<blank>" entry. Returns the folder.
  static std::filesystem::path downloadVariant(const std::string& languageCode, int64_t chunkMs,
                                               const std::optional<std::filesystem::path>& root = std::nullopt,
                                               const ModelHub::ProgressHandler& progressHandler = {});
  static SharedNemotronMultilingualModels downloadAndPreloadShared(
      const std::string& languageCode, int64_t chunkMs, const std::optional<std::filesystem::path>& root = std::nullopt,
      const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
      const ModelHub::ProgressHandler& progressHandler = {});
  /// True when tokenizer.json maps an integer key other than the metadata's
  /// blank id to "<blank>". Never throws: unreadable files answer false.
  static bool tokenizerHasCorruptBlankEntry(const std::filesystem::path& tokenizerPath,
                                            const std::filesystem::path& metadataPath);

  // MARK: Session

  /// Converts to 16 kHz mono and appends; runs nothing.
  void appendAudio(const platform::audio::PCMBuffer& buffer);
  std::string process(const platform::audio::PCMBuffer& buffer);
  /// Appends and runs every whole chunk; returns "" (the text goes to the
  /// partial callback and `getPartialTranscript`). A failing chunk stays
  /// pending and its error is thrown.
  std::string process(std::span<const float> samples);
  /// Runs every pending whole chunk, then the zero-padded remainder, and
  /// returns the utterance's text; the model-side stream state continues.
  std::string finish();
  struct FinishResult {
    std::string text;
    std::vector<TokenTiming> timings;
  };
  FinishResult finishWithTokenTimings();
  std::string getPartialTranscript();
  std::vector<TokenTiming> getTokenTimings() const;
  struct DecodeStats {
    int64_t tokenCount = 0;
    std::optional<std::string> detectedLanguage;
    int64_t processedChunks = 0;
  };
  DecodeStats lastDecodeStats() const;
  /// A new stream on the same models. Never throws.
  void reset();
  /// Fresh encoder caches (or encoder state) and a zeroed decoder state.
  void resetStates();
  /// Drops every model, option, buffer and state; reloadable.
  void cleanup();
  /// Trimmed, first character upper-cased, a full stop added (U+3002 for a
  /// language beginning with "zh" or "ja") unless a terminal mark ends it.
  static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

  // MARK: Observers for tests and tools

  int64_t jointNoEncProjBatchedK() const;
  bool hasEncoderState() const;
  std::shared_ptr<platform::ml::State> encoderState() const;
  struct ModelFields {
    std::shared_ptr<platform::ml::Model> encoder, decoder, joint, decoderJoint, decoderJointArgmax,
        decoderJointNoEncProj, jointNoEncProjBatched;
  };
  ModelFields models() const;
  /// The seven option slots in field order (encoder, decoder, joint,
  /// decoderJoint, decoderJointArgmax, decoderJointNoEncProj, batched joint).
  std::vector<std::optional<platform::ml::PredictionOptions>> predictionOptions() const;
  struct StepBuffers {
    std::optional<platform::ml::MultiArray> encoderStep, encoderProjStep, tokenInput, tokenLen;
  };
  StepBuffers stepBuffers() const;
  struct StreamState {
    std::optional<platform::ml::MultiArray> cacheChannel, cacheTime, cacheLen, melCache, hState, cState;
    int32_t lastToken = 0;
  };
  StreamState streamState() const;
  std::vector<int64_t> accumulatedTokenIds() const;
  int64_t absoluteFrameBase() const;
  int64_t processedChunks() const;
  size_t pendingSampleCount() const;
  size_t bufferedSampleCount() const;
  bool hasTokenizer() const;
  /// The decode arrangement of the last chunk: "B3+B1", "B2", "B1", "bare",
  /// "speculative", "none" (no frames) or "skipped" (voice gate).
  std::string lastDecodePath() const;
  bool hasPrefetchedEncoderOutput() const;

  /// The process-wide gate settings (read on first use).
  static NemotronVoiceGateSettings voiceGateSettings();
  /// Makes the next chunk read the gate's variables afresh.
  static void reloadVoiceGateSettingsForTesting();
  /// False when `SONAVEK_ENABLE_SMART_SPECULATIVE`, lower-cased, is "0",
  /// "false" or "no"; read at every chunk.
  static bool smartSpeculativeEnabled();

  // Array routines of the chunk step (sources read through their strides).
  static platform::ml::MultiArray prependMelCachePure(const std::optional<platform::ml::MultiArray>& melCache,
                                                      const platform::ml::MultiArray& chunkMel,
                                                      int64_t totalMelFrames, int64_t melFeatures,
                                                      int64_t preEncodeCache);
  static platform::ml::MultiArray extractMelCachePure(const platform::ml::MultiArray& chunkMel, int64_t melFeatures,
                                                      int64_t preEncodeCache);
  static void fillEncoderStep(platform::ml::MultiArray& into, const platform::ml::MultiArray& encoded, int64_t t);
  static void fillEncoderProjStep(platform::ml::MultiArray& into, const platform::ml::MultiArray& encoderProj,
                                  int64_t t);
  static platform::ml::MultiArray extractEncoderStep(const platform::ml::MultiArray& encoded, int64_t t);
  static platform::ml::MultiArray extractEncoderProjStep(const platform::ml::MultiArray& encoderProj, int64_t t);
  static platform::ml::MultiArray sliceDecoderOutput(const platform::ml::MultiArray& output);
  /// The first index of the largest element (NaN never wins), read through
  /// the array's element type and strides.
  static int64_t findMaxIndex(const platform::ml::MultiArray& scores);
  static std::optional<std::string> tokenizerPiece(int64_t id, const NemotronMultilingualTokenizer& tokenizer);

  /// Test seam: the move of a compiled model into its cache place (default:
  /// rename, else copy and remove). Empty restores the default.
  using MoveItem = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
  static void setMoveItemForTesting(MoveItem move);

 protected:
  /// The per-chunk step: `chunk` holds exactly `config().chunkSamples()`
  /// samples; `nextChunkSamples` the following chunk when it is complete.
  /// Adds 1 to `chunkCount`, decodes the chunk (or skips it as silence),
  /// appends its tokens and timings and calls the partial callback after a
  /// chunk that emitted. Runs under the actor's lock. Replaceable so that
  /// scheduling can be observed apart from decoding.
  virtual void processChunk(std::span<const float> chunk, std::optional<std::span<const float>> nextChunkSamples);

  /// The actor's lock, for a replaced step that reads fields.
  std::recursive_mutex& actorMutex() const { return actor_; }

  // The stream's fields (owned by the chunk step and the operations).
  AppLogger logger_{"NemotronMultilingualStreaming"};
  std::optional<NemotronMelExtractor> melExtractor_;
  std::optional<NemotronMelExtractor> prefetchMelExtractor_;
  std::shared_ptr<platform::ml::Model> encoder_;
  std::shared_ptr<platform::ml::Model> decoder_;
  std::shared_ptr<platform::ml::Model> joint_;
  std::shared_ptr<platform::ml::Model> decoderJoint_;
  std::shared_ptr<platform::ml::Model> decoderJointArgmax_;
  std::shared_ptr<platform::ml::Model> decoderJointNoEncProj_;
  std::shared_ptr<platform::ml::Model> jointNoEncProjBatched_;
  int64_t jointNoEncProjBatchedK_ = 8;
  AudioConverter audioConverter_;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer_;
  NemotronMultilingualStreamingConfig config_;
  bool appendTerminalPunctuation_ = false;
  std::vector<float> audioBuffer_;
  int64_t audioBufferOffset_ = 0;
  std::vector<int64_t> accumulatedTokenIds_;
  std::vector<TokenTiming> accumulatedTokenTimings_;
  int64_t absoluteFrameBase_ = 0;
  std::vector<TokenTiming> lastFinishTokenTimings_;
  std::optional<std::string> firstDetectedLanguage_;
  std::optional<platform::ml::MultiArray> cacheChannel_;
  std::optional<platform::ml::MultiArray> cacheTime_;
  std::optional<platform::ml::MultiArray> cacheLen_;
  std::shared_ptr<platform::ml::State> encoderState_;
  std::optional<platform::ml::MultiArray> melCache_;
  std::optional<platform::ml::MultiArray> prefetchedMel_;
  std::optional<platform::ml::PredictionOptions> encoderPredictionOptions_;
  std::optional<platform::ml::PredictionOptions> decoderPredictionOptions_;
  std::optional<platform::ml::PredictionOptions> jointPredictionOptions_;
  std::optional<platform::ml::PredictionOptions> decoderJointPredictionOptions_;
  std::optional<platform::ml::PredictionOptions> decoderJointArgmaxPredictionOptions_;
  std::optional<platform::ml::PredictionOptions> decoderJointNoEncProjPredictionOptions_;
  std::optional<platform::ml::PredictionOptions> jointNoEncProjBatchedPredictionOptions_;
  std::optional<platform::ml::MultiArray> encoderStepBuf_;
  std::optional<platform::ml::MultiArray> encoderProjStepBuf_;
  std::optional<platform::ml::MultiArray> encProjReusable_;
  std::optional<platform::ml::MultiArray> encProjBatchReusable_;
  std::optional<platform::ml::MultiArray> tokenInputBuf_;
  std::optional<platform::ml::MultiArray> tokenLenBuf_;
  std::optional<platform::ml::MultiArray> prefetchedEncoded_;
  std::optional<platform::ml::MultiArray> prefetchedEncoderProj_;
  std::optional<platform::ml::MultiArray> prefetchedCacheChannel_;
  std::optional<platform::ml::MultiArray> prefetchedCacheTime_;
  std::optional<platform::ml::MultiArray> prefetchedCacheLen_;
  uint64_t prepNanos_ = 0;
  uint64_t encNanos_ = 0;
  uint64_t decNanos_ = 0;
  int64_t chunkCount_ = 0;
  int64_t vadSkipCount_ = 0;
  int64_t specWindowsTotal_ = 0;
  int64_t specWindowsAllBlank_ = 0;
  int64_t specWindowsHitNonBlank_ = 0;
  int64_t vadConsecutiveLowChunks_ = 0;
  std::optional<platform::ml::MultiArray> hState_;
  std::optional<platform::ml::MultiArray> cState_;
  int32_t lastToken_ = 0;
  int32_t currentPromptId_ = 0;
  std::function<void(const std::string&)> partialCallback_;
  int64_t processedChunks_ = 0;

 private:
  struct ChunkWork {
    platform::ml::MultiArray h, c;
    int32_t token = 0;
    std::vector<int64_t> newTokens;
    std::vector<TokenTiming> timings;
    std::optional<std::string> detectedLanguage;
    std::string path;
  };
  struct SymbolResult {
    int64_t symbol = 0;
    platform::ml::MultiArray h, c;
  };
  struct PrefetchInput {
    std::optional<std::vector<float>> nextChunk;
    bool stateful = false;
    std::optional<platform::ml::MultiArray> cacheChannel, cacheTime, cacheLen, melCache;
    std::optional<NemotronMelExtractor> melExtractor;
    int32_t promptId = 0;
    int64_t totalMelFrames = 0, melFeatures = 0, preEncodeCache = 0;
    std::shared_ptr<platform::ml::Model> encoder;
    NemotronVoiceGateSettings gate;
  };
  struct PrefetchResult {
    platform::ml::MultiArray encoded;
    std::optional<platform::ml::MultiArray> encoderProj;
    platform::ml::MultiArray cacheChannel, cacheTime, cacheLen, newMelCache;
  };
  static std::optional<PrefetchResult> prefetchNextChunk(const PrefetchInput& input, std::stop_token stop);
  static double rms(std::span<const float> samples);
  void appendTokenTiming(ChunkWork& work, int64_t id, int64_t frameInChunk) const;
  void emit(ChunkWork& work, int64_t symbol, int64_t frameInChunk, const platform::ml::MultiArray& h,
            const platform::ml::MultiArray& c);
  SymbolResult symbolStep(ChunkWork& work, const platform::ml::MultiArray& encoderStep,
                          const std::optional<platform::ml::MultiArray>& encoderProjStep, bool reuseTokens,
                          bool drain);
  platform::ml::MultiArray encoderStepFor(const platform::ml::MultiArray& encoded, int64_t t);
  platform::ml::MultiArray encoderProjStepFor(const platform::ml::MultiArray& encoderProj, int64_t t);
  void runFrameLoop(ChunkWork& work, const platform::ml::MultiArray& encoded,
                    const std::optional<platform::ml::MultiArray>& encoderProj, int64_t frames);
  void runSpeculativeBlankDecode(ChunkWork& work, const platform::ml::MultiArray& encoded,
                                 const platform::ml::MultiArray& encoderProj, int64_t frames);
  void restoreEncoderState(const std::map<std::string, platform::ml::MultiArray>& snapshot);

  std::string lastDecodePath_ = "none";
  bool hasDecodePath() const;
  void runPendingChunks(int64_t chunkLength);
  void applyForcedPrefixIfNeeded();
  /// With the forced prefix on, seeds the fresh decoder state of a load
  /// with the stored language, as a reset does; a failure is only logged.
  void seedForcedPrefixAfterLoad();
  void warmupModels();
  std::filesystem::path locateModelBundle(const std::filesystem::path& folder, const std::string& compiled,
                                          const std::string& uncompiled, std::filesystem::path& temporaryCopy);
  void clearModelsAndStates();
  void makeStepBuffers();

  mutable std::recursive_mutex actor_;
  std::optional<std::string> currentLanguageCode_;
  bool useForcedPrefix_ = false;
  int64_t lastFinishTokenCount_ = 0;
  std::optional<std::string> lastFinishDetectedLanguage_;
  int64_t lastFinishProcessedChunks_ = 0;
  platform::ml::ModelConfiguration mlConfiguration_;
};

}  // namespace sonavek

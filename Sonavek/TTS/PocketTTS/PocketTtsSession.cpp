/*
 * Runs a PocketTTS streaming session on its own worker thread. Text pieces enter the `text_`
 * channel. `generateLoop` trims each piece, cuts it into chunks and speaks every chunk through one
 * of two paths: the tensor path (`generateChunk`), which clones a voice key-value cache prefilled
 * in advance, or the stateful path (`generateChunkStateful`), which restores a lazily built fp16
 * snapshot. Each decoded Mimi frame is pushed into the `frames_` channel. A shared stop source,
 * the closing of `text_` and the `done_` flag under `doneMutex_` coordinate stopping between
 * `cancel()`, the destructor, the frame stream's termination handler and the worker. The factories
 * collect models, keys and constants from the bound model store, prefill the voice for tensor
 * sessions, then construct and start the session.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsSession.hpp"

#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

namespace sonavek {

namespace {
namespace pocketsession {


// Stride of one embedding row; prompt floats are laid out row after row at this width, so row i
// starts at i * rowWidth.
constexpr std::size_t rowWidth = PocketTtsConstants::embeddingDim;

// Function-local static: built on first use and shared by every session in the process.
const AppLogger& logger() {
  static const AppLogger log("PocketTtsSession");
  return log;
}

// Strips leading and trailing ASCII whitespace. An empty or all-blank piece yields "", which
// generateLoop skips. Example: "  hi\n" gives first = 2 and last = 3, so substr(2, 2) = "hi".
std::string trimmed(const std::string& piece) {
  constexpr const char* blanks = " \t\n\r\v\f";
  const auto first = piece.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return piece.substr(first, piece.find_last_not_of(blanks) - first + 1);
}

// Truncates toward zero through the cast, e.g. 12.9 becomes "12"; used only in log lines.
std::string positionText(float position) { return std::to_string(static_cast<long long>(position)); }

/// A cloned voice's prompt rows must all be there; the loader and the cloner
/// always make such voices, anything else is refused before a model runs.
void requireWholePrompt(const PocketTtsVoiceData& voice) {
  // For a promptLength of 3 this needs 3 * rowWidth floats. A longer audioPrompt passes, and its
  // extra floats are ignored by the callers.
  const std::size_t needed = static_cast<std::size_t>(voice.promptLength) * rowWidth;
  if (voice.audioPrompt.size() < needed) {
    throw PocketTTSError::processingFailed("voice prompt has " + std::to_string(voice.audioPrompt.size()) +
                                           " floats, expected " + std::to_string(needed));
  }
}

/// The bos_before_voice vector followed by the voice's prompt rows.
std::vector<float> voiceConditioning(const std::vector<float>& bosBeforeVoice, const PocketTtsVoiceData& voice) {
  // Copies the bos vector first, then exactly promptLength rows. Both callers run
  // requireWholePrompt before this, so begin() + count stays inside audioPrompt. With a one-row
  // bos the result holds promptLength + 1 rows, which matches the row count the callers pass to
  // prefill.
  std::vector<float> flat(bosBeforeVoice);
  const std::size_t count = static_cast<std::size_t>(voice.promptLength) * rowWidth;
  flat.insert(flat.end(), voice.audioPrompt.begin(), voice.audioPrompt.begin() + static_cast<std::ptrdiff_t>(count));
  return flat;
}

// The reserve assumes full rows, but each row is appended at whatever length it has.
std::vector<float> concatenated(const std::vector<std::vector<float>>& rows) {
  std::vector<float> flat;
  flat.reserve(rows.size() * rowWidth);
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  return flat;
}

}  // namespace pocketsession
}  // namespace

// rng_ is seeded from common_.seed, which works only because common_ is declared before rng_ and
// is therefore initialised first. Leaving stateModels_ empty routes every chunk through
// generateChunk.
PocketTtsSession::PocketTtsSession(TensorParts tensor, CommonParts common)
    : tensor_(std::move(tensor)), common_(std::move(common)), rng_(common_.seed) {}

// tensor_ stays empty here; the state engine and the voice snapshot are built later, at the first
// chunk.
PocketTtsSession::PocketTtsSession(StateParts state, CommonParts common)
    : stateModels_(std::move(state.stateModels)),
      stateVoiceData_(std::move(state.voiceData)),
      common_(std::move(common)),
      rng_(common_.seed) {}

// The stop request comes first so the worker's loops break, and closing text_ wakes a worker
// blocked in next(). Only after the join is frames_ finished, so a reader sees the end even if the
// worker never ran.
PocketTtsSession::~PocketTtsSession() {
  stopSource_.request_stop();
  text_.finish();
  if (worker_.joinable()) worker_.join();
  frames_.finish();
}

// Each stream holds a shared_ptr to the session, which keeps the session and its worker alive
// while a reader exists.
PocketTtsSynthesizer::FrameStream PocketTtsSession::frames() {
  return PocketTtsSynthesizer::FrameStream(frames_, shared_from_this());
}

void PocketTtsSession::enqueue(const std::string& piece) { text_.yield(piece); }

void PocketTtsSession::finish() { text_.finish(); }

// When called on the worker itself it returns at once, because waiting would deadlock: done_ is
// set only after generateLoop returns. Otherwise it waits until the worker has finished or was
// never started.
void PocketTtsSession::cancel() {
  stopSource_.request_stop();
  text_.finish();
  if (std::this_thread::get_id() == worker_.get_id()) return;
  std::unique_lock lock(doneMutex_);
  doneChanged_.wait(lock, [&] { return !started_ || done_; });
}

// started_ is tested and set under the mutex, so a second call is a no-op.
void PocketTtsSession::start() {
  {
    std::lock_guard lock(doneMutex_);
    if (started_) return;
    started_ = true;
  }
  // However the frame stream ends (its reader cancelled or dropped it, or
  // the worker finished it), generation stops and the input closes. The
  // handler holds no reference to the session, so it never keeps it alive.
  frames_.onTermination([source = stopSource_, text = text_]() mutable {
    // The captured stop_source copy shares its stop state with stopSource_, so this request is
    // seen by the worker's token.
    source.request_stop();
    text.finish();
  });
  // Capturing this is valid because the destructor joins before members go. done_ is set under the
  // mutex after generateLoop returns, and notify_all wakes any cancel() waiting on it.
  worker_ = std::thread([this, stop = stopSource_.get_token()] {
    generateLoop(stop);
    std::lock_guard lock(doneMutex_);
    done_ = true;
    doneChanged_.notify_all();
  });
}

// The loop ends when the text channel is closed and drained (next() yields nothing) or when a stop
// is requested. A normal end finishes the frame stream cleanly. utteranceIndex counts only
// non-blank pieces, because blank ones skip the increment through continue.
void PocketTtsSession::generateLoop(const std::stop_token& stop) {
  try {
    int utteranceIndex = 0;
    while (true) {
      auto piece = text_.next();
      if (!piece || stop.stop_requested()) break;
      const auto text = pocketsession::trimmed(*piece);
      if (text.empty()) continue;
      // Each chunk carries isMidSentence, which is later passed to normalizeText for that chunk.
      const auto chunks = PocketTtsSynthesizer::chunkTextWithMetadata(text, common_.constants.tokenizer, common_.maxTokensPerChunk,
                                                   common_.language);
      pocketsession::logger().info("Session enqueued '" + text + "', " + std::to_string(chunks.size()) + " chunk(s)");
      const int count = static_cast<int>(chunks.size());
      for (int i = 0; i < count; ++i) {
        if (stop.stop_requested()) break;
        const auto& chunk = chunks[static_cast<std::size_t>(i)];
        // The path is chosen by which constructor ran: stateModels_ is set only for stateful
        // sessions.
        if (stateModels_) {
          generateChunkStateful(chunk.text, chunk.isMidSentence, i, count, utteranceIndex, stop);
        } else {
          generateChunk(chunk.text, chunk.isMidSentence, i, count, utteranceIndex, stop);
        }
      }
      ++utteranceIndex;
    }
    frames_.finish();
  } catch (...) {
    // Nothing more is spoken: later pieces are dropped as they come.
    text_.finish();
    // The reader receives the exception as the end of the stream; this includes a refused voice in
    // a stateful session.
    frames_.finish(std::current_exception());
  }
}

void PocketTtsSession::emitFrame(std::vector<float> samples, int frameIndex, int chunkIndex, int chunkCount,
                                 int utteranceIndex) {
  frames_.yield(PocketTtsSynthesizer::AudioFrame{std::move(samples), frameIndex, chunkIndex, chunkCount, utteranceIndex});
}

void PocketTtsSession::generateChunk(const std::string& text, bool isMidSentence, int chunkIndex, int chunkCount,
                                     int utteranceIndex, const std::stop_token& stop) {
  // Only tensor sessions reach this, since generateLoop routes stateful sessions elsewhere. A
  // missing model is reported here rather than dereferenced.
  if (!tensor_ || !tensor_->condModel || !tensor_->stepModel || !tensor_->flowModel) {
    throw PocketTTSError::processingFailed("PocketTTS session misconfigured: IO models missing");
  }
  const auto& t = *tensor_;
  const auto normalized = PocketTtsSynthesizer::normalizeText(text, isMidSentence, common_.language);
  pocketsession::logger().info("Session chunk " + std::to_string(chunkIndex) + ": '" + normalized.text + "'");
  const auto ids = normalized.text.empty() ? std::vector<int>{} : common_.constants.tokenizer.encode(normalized.text);
  const auto embeddings = PocketTtsSynthesizer::embedTokens(ids, common_.constants);
  // Every chunk starts from a copy of the voice cache, so no chunk sees an earlier chunk's text in
  // its context.
  auto cache = PocketTtsSynthesizer::cloneKVCacheState(t.voiceKVSnapshot);
  if (!embeddings.empty()) {
    // One batched call when batched prefill is enabled and its keys exist; otherwise one cond step
    // per token embedding.
    if (t.useCondPrefill && t.condPrefillLayerKeys) {
      PocketTtsSynthesizer::runCondPrefill(pocketsession::concatenated(embeddings), static_cast<int>(embeddings.size()), cache,
                        *t.condPrefillModel, *t.condPrefillLayerKeys);
    } else {
      for (const auto& e : embeddings) PocketTtsSynthesizer::runCondStep(e, 0, cache, *t.condModel, t.condLayerKeys);
    }
  }
  // The position is read from the first positions tensor, or 0 when there are none, and is then
  // used to cap the frame budget.
  const float position = cache.positions.empty() ? 0.0f : cache.positions[0].toFloats()[0];
  const int maxFrames = PocketTtsSynthesizer::capFrameBudget(PocketTtsSynthesizer::estimateMaxFrames(text), position);
  // The first input is the bos latent when the step keys have a separate value cache, otherwise a
  // NaN sequence.
  auto sequence = t.flowlmLayerKeys.vCacheKeys ? PocketTtsSynthesizer::createSequenceFromLatent(common_.constants.bosEmbedding)
                                               : PocketTtsSynthesizer::createNaNSequence();
  platform::ml::MultiArray transformerOut;
  // Three callbacks: the step callback returns the EOS logit and stores transformerOut, the EOS
  // callback only logs, and the emit callback decodes that stored output. Because flowDecode draws
  // from rng_, the noise sequence continues across chunks. Each decoded latent becomes the next
  // step's input.
  PocketTtsSynthesizer::runChunkSteps(
      maxFrames, normalized.framesAfterEos, stop,
      [&](int) {
        auto r = PocketTtsSynthesizer::runFlowLMStep(sequence, common_.bosEmb, cache, *t.stepModel, t.flowlmLayerKeys);
        transformerOut = std::move(r.transformerOut);
        return r.eosLogit;
      },
      [&](int step) {
        pocketsession::logger().info("Session chunk " + std::to_string(chunkIndex) + " EOS at step " +
                                     std::to_string(step));
      },
      [&](int step) {
        const auto latent = PocketTtsSynthesizer::flowDecode(transformerOut, common_.temperature, *t.flowModel, rng_);
        emitFrame(PocketTtsSynthesizer::runMimiDecoder(latent, common_.mimiState, *common_.mimiModel, common_.mimiKeys), step,
                  chunkIndex, chunkCount, utteranceIndex);
        sequence = PocketTtsSynthesizer::createSequenceFromLatent(latent);
      });
}

// Built once and reused for the rest of the session.
PocketTtsStateEngine& PocketTtsSession::stateEngine() {
  if (stateEngine_) return *stateEngine_;
  if (!stateModels_) throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
  stateEngine_ = std::make_unique<PocketTtsStateEngine>(*stateModels_, transformerLayers(common_.language));
  return *stateEngine_;
}

// Cached after the first call. A shipped snapshot is converted directly. A voice without a prompt
// is the zeroed engine state. A cloned voice is prefilled with bos plus its prompt rows, e.g.
// promptLength 3 prefills 4 rows.
const PocketTtsStateEngine::Fp16Snapshot& PocketTtsSession::stateVoiceFp16Snapshot(PocketTtsStateEngine& engine) {
  if (stateVoiceSnapshot_) return *stateVoiceSnapshot_;
  if (!stateVoiceData_) throw PocketTTSError::processingFailed("PocketTTS state session missing voice data");
  const auto& voice = *stateVoiceData_;
  PocketTtsStateEngine::Fp16Snapshot snapshot;
  if (voice.cacheSnapshot) {
    snapshot = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, transformerLayers(common_.language));
  } else if (voice.promptLength < 1) {
    engine.resetToZero();
    snapshot = engine.captureSnapshot();
  } else {
    if (!common_.constants.bosBeforeVoice) {
      throw PocketTTSError::processingFailed(
          "PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack (Sonavek "
          "#592 fix).");
    }
    pocketsession::requireWholePrompt(voice);
    engine.resetToZero();
    engine.prefill(pocketsession::voiceConditioning(*common_.constants.bosBeforeVoice, voice), voice.promptLength + 1);
    snapshot = engine.captureSnapshot();
  }
  stateVoiceSnapshot_ = std::move(snapshot);
  pocketsession::logger().info("Session state voice snapshot ready at position " +
                               pocketsession::positionText(stateVoiceSnapshot_->position));
  return *stateVoiceSnapshot_;
}

void PocketTtsSession::generateChunkStateful(const std::string& text, bool isMidSentence, int chunkIndex,
                                             int chunkCount, int utteranceIndex, const std::stop_token& stop) {
  // The engine must exist before the snapshot, because building a cloned snapshot prefills on that
  // same engine.
  auto& engine = stateEngine();
  const auto& snapshot = stateVoiceFp16Snapshot(engine);
  const auto normalized = PocketTtsSynthesizer::normalizeText(text, isMidSentence, common_.language);
  pocketsession::logger().info("Session chunk " + std::to_string(chunkIndex) + " (state): '" + normalized.text + "'");
  const auto ids = normalized.text.empty() ? std::vector<int>{} : common_.constants.tokenizer.encode(normalized.text);
  const auto embeddings = PocketTtsSynthesizer::embedTokens(ids, common_.constants);
  // Restores the voice state before every chunk, undoing the previous chunk's text and frames.
  engine.reset(snapshot);
  if (!embeddings.empty()) {
    engine.prefill(pocketsession::concatenated(embeddings), static_cast<int>(embeddings.size()));
  }
  pocketsession::logger().info("State KV prefilled to position " + pocketsession::positionText(engine.position()));
  const int maxFrames = PocketTtsSynthesizer::capFrameBudget(PocketTtsSynthesizer::estimateMaxFrames(text), engine.position());
  // The raw bos embedding is the first input; after each frame, that frame's latent takes its
  // place.
  std::vector<float> sequence = common_.constants.bosEmbedding;
  std::vector<float> latent;
  PocketTtsSynthesizer::runChunkSteps(
      maxFrames, normalized.framesAfterEos, stop,
      [&](int) {
        // The noise is drawn before the step is known to end the chunk.
        const auto noise = PocketTtsSynthesizer::makeNoise(common_.temperature, rng_);
        auto frame = engine.generateFrame(sequence, noise);
        latent = std::move(frame.latent);
        return frame.eosLogit;
      },
      [&](int step) {
        pocketsession::logger().info("Session chunk " + std::to_string(chunkIndex) + " (state) EOS at step " +
                                     std::to_string(step));
      },
      [&](int step) {
        // mimiState is shared by all chunks, so the decoder continues seamlessly from the previous
        // chunk's audio.
        emitFrame(PocketTtsSynthesizer::runMimiDecoder(latent, common_.mimiState, *common_.mimiModel, common_.mimiKeys), step, chunkIndex,
                  chunkCount, utteranceIndex);
        sequence = latent;
      });
}

// The layer count comes from the cond cache keys, and a split cache is used when separate
// value-cache keys exist. A shipped snapshot wins over any prompt. A prompt length of 0 or less
// returns the empty cache without needing bos.
PocketTtsSynthesizer::KVCacheState PocketTtsSession::prefillVoice(const PocketTtsVoiceData& voice,
                                                                   const std::optional<std::vector<float>>& bosBeforeVoice,
                                                                   const TensorParts& parts) {
  const int layers = static_cast<int>(parts.condLayerKeys.cacheKeys.size());
  const bool split = parts.condLayerKeys.vCacheKeys.has_value();
  if (voice.cacheSnapshot) return PocketTtsSynthesizer::kvCacheStateFromSnapshot(*voice.cacheSnapshot, layers, split);
  auto state = PocketTtsSynthesizer::emptyKVCacheState(layers, split);
  if (voice.promptLength <= 0) return state;
  if (!bosBeforeVoice) {
    throw PocketTTSError::processingFailed(
        "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to get "
        "constants_bin/bos_before_voice.bin (added in the Sonavek #592 fix).");
  }
  const auto& bos = *bosBeforeVoice;
  // Unlike the stateful path, this path demands that bos be exactly one row.
  if (bos.size() != pocketsession::rowWidth) {
    throw PocketTTSError::processingFailed("bos_before_voice has " + std::to_string(bos.size()) + " floats, expected " +
                                           std::to_string(pocketsession::rowWidth));
  }
  pocketsession::requireWholePrompt(voice);
  if (parts.useCondPrefill && parts.condPrefillLayerKeys) {
    PocketTtsSynthesizer::runCondPrefill(pocketsession::voiceConditioning(bos, voice), voice.promptLength + 1, state,
                      *parts.condPrefillModel, *parts.condPrefillLayerKeys);
  } else {
    PocketTtsSynthesizer::runCondStep(bos, 0, state, *parts.condModel, parts.condLayerKeys);
    // On the per-row path bos goes first, then row i is read from audioPrompt at offset i *
    // rowWidth.
    for (int i = 0; i < voice.promptLength; ++i) {
      PocketTtsSynthesizer::runCondStep(voice.audioPrompt, static_cast<std::size_t>(i) * pocketsession::rowWidth, state, *parts.condModel,
                     parts.condLayerKeys);
    }
  }
  return state;
}

// ---- Factories -----------------------------------------------------------

namespace PocketTtsSynthesizer {

std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, float temperature,
                                              std::optional<std::uint64_t> seed, PocketTtsLanguage language) {
  auto& store = requireModelStore();
  // The ane-state placement is delegated, with the default chunk limit.
  if (store.placement() == PocketTtsModelPlacement::aneState) {
    return makeStateSession(voiceData, temperature, seed, language, PocketTtsConstants::maxTokensPerChunk);
  }
  auto constants = store.constants();
  PocketTtsSession::TensorParts t;
  t.condModel = store.condStep();
  const bool hasPrefillModel = store.hasCondPrefill();
  t.stepModel = store.flowlmStep();
  t.flowModel = store.flowDecoder();
  const auto mimiModel = store.mimiDecoder();
  t.condLayerKeys = store.condStepLayerKeys();
  t.condPrefillLayerKeys = store.condPrefillStepLayerKeys();
  // Batched prefill needs both a prefill model and its keys; when it is off, condPrefillModel
  // simply aliases condModel.
  t.useCondPrefill = hasPrefillModel && t.condPrefillLayerKeys.has_value();
  t.condPrefillModel = t.useCondPrefill ? store.condPrefill() : t.condModel;
  t.flowlmLayerKeys = store.flowLMStepLayerKeys();
  auto mimiKeys = store.mimiDecoderKeys();
  const auto root = store.repoDir();
  auto mimiState = loadMimiInitialState(root, mimiKeys);
  auto bosEmb = createBosEmbedding(constants.bosEmbedding);
  const auto resolvedSeed = resolveSeed(seed);

  // The voice, prefilled once; every chunk starts from a copy.
  t.voiceKVSnapshot = PocketTtsSession::prefillVoice(voiceData, constants.bosBeforeVoice, t);
  const float position = t.voiceKVSnapshot.positions.empty() ? 0.0f : t.voiceKVSnapshot.positions[0].toFloats()[0];
  logger().info("Session voice prefill at position " + pocketsession::positionText(position));

  // constants is moved only after prefillVoice and createBosEmbedding have read from it; moving it
  // earlier would leave those reads empty.
  auto session = std::make_shared<PocketTtsSession>(
      std::move(t), PocketTtsSession::CommonParts{std::move(mimiState), std::move(constants), mimiModel,
                                                  std::move(mimiKeys), std::move(bosEmb), temperature, resolvedSeed,
                                                  language, PocketTtsConstants::maxTokensPerChunk});
  // The worker starts at once and blocks until text arrives.
  session->start();
  return session;
}

std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature,
                                                   std::optional<std::uint64_t> seed, PocketTtsLanguage language,
                                                   int maxTokensPerChunk) {
  auto& store = requireModelStore();
  auto constants = store.constants();
  auto stateModels = store.stateModels();
  const auto mimiModel = store.mimiDecoder();
  auto mimiKeys = store.mimiDecoderKeys();
  const auto root = store.repoDir();
  auto mimiState = loadMimiInitialState(root, mimiKeys);
  auto bosEmb = createBosEmbedding(constants.bosEmbedding);
  const auto resolvedSeed = resolveSeed(seed);
  // voiceData is copied into StateParts unprepared. A bad voice therefore surfaces through the
  // frame stream at the first chunk, not as a throw from this factory.
  auto session = std::make_shared<PocketTtsSession>(
      PocketTtsSession::StateParts{std::move(stateModels), voiceData},
      PocketTtsSession::CommonParts{std::move(mimiState), std::move(constants), mimiModel, std::move(mimiKeys),
                                    std::move(bosEmb), temperature, resolvedSeed, language, maxTokensPerChunk});
  session->start();
  return session;
}

}  // namespace PocketTtsSynthesizer

}  // namespace sonavek

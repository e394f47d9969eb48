/*
 * Turns text into audio frames for PocketTTS. synthesizeStreaming copies the constants, models,
 * keys, voice and a seeded RNG out of the model store into a StreamingGenerator, then starts its
 * worker thread. For each chunk, the worker builds a fresh KV cache from the voice and the chunk's
 * text, runs flow-LM steps, and decodes each step into samples yielded on the channel. The Mimi
 * decoder state and the RNG carry over from chunk to chunk. FrameStream is the reader and keeps
 * the generator alive, and batch synthesize drains one stream into samples and WAV bytes.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Streaming.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Shared/Audio/AudioWAV.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Decoding.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+KVCache.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "Sonavek/TTS/PocketTTS/SeededRNG.hpp"
#include "Sonavek/TTS/Shared/AudioPostProcessor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

namespace sonavek::PocketTtsSynthesizer {

namespace {
namespace pocketstream {

using ModelPtr = PocketTtsModelStore::ModelPtr;

/// Everything one stream generates with, taken from the store when the
/// stream is made, and the worker that generates. The worker is the last
/// member: it is joined before the rest goes.
class StreamingGenerator {
 public:
  PocketTtsConstantsBundle constants;
  PocketTtsVoiceData voiceData;
  std::vector<TextChunk> chunks;
  // condPrefillModel is condModel itself when prefill is off, so the reference passed to
  // prefillKVCache always points at a loaded model.
  ModelPtr condModel, condPrefillModel, stepModel, flowModel, mimiModel;
  bool useCondPrefill = false;
  PocketTtsLayerKeys condLayerKeys;
  std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
  PocketTtsLayerKeys flowlmLayerKeys;
  PocketTtsMimiKeys mimiKeys;
  // This state is never reset between chunks, so the decoder continues across chunk boundaries.
  MimiState mimiState;
  platform::ml::MultiArray bosEmb;
  // Seed 0 is replaced by resolveSeed before the worker starts.
  SeededRNG rng{0};
  int chunkCount = 0;
  float temperature = 0.7f;
  PocketTtsLanguage language = PocketTtsLanguage::english;

  explicit StreamingGenerator(PocketTtsConstantsBundle c) : constants(std::move(c)) {}
  // Stopping and joining in the destructor body means the worker, which reads every member through
  // this, finishes before any member is destroyed.
  ~StreamingGenerator() {
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
  }

  // An exception is caught inside the worker and handed to the channel, so next() rethrows it; an
  // exception escaping a std::jthread would call std::terminate.
  void start(const platform::AsyncChannel<AudioFrame>& channel) {
    worker_ = std::jthread([this, channel](std::stop_token stop) {
      try {
        generate(channel, stop);
        channel.finish();
      } catch (...) {
        channel.finish(std::current_exception());
      }
    });
    // Whatever ends the stream (its end, an error, the reader cancelling or
    // dropping it) stops the worker at its next check.
    channel.onTermination([source = worker_.get_stop_source()]() mutable { source.request_stop(); });
  }

 private:
  // Each chunk gets its own KV cache from prefill, and its frame budget is capped by the position
  // that prefill reached.
  void generate(const platform::AsyncChannel<AudioFrame>& channel, const std::stop_token& stop) {
    for (int i = 0; i < static_cast<int>(chunks.size()); ++i) {
      const auto& chunk = chunks[static_cast<size_t>(i)];
      const auto normalized = normalizeText(chunk.text, chunk.isMidSentence, language);
      logger().info("Stream chunk " + std::to_string(i + 1) + "/" + std::to_string(chunkCount) + ": '" +
                    normalized.text + "'");
      // Empty normalized text yields no ids, so the cache holds only the voice conditioning.
      const auto ids = normalized.text.empty() ? std::vector<int>{} : constants.tokenizer.encode(normalized.text);
      const auto embeddings = embedTokens(ids, constants);
      auto cache = prefillKVCache(voiceData, embeddings, constants.bosBeforeVoice, *condModel, condLayerKeys,
                                  *condPrefillModel, condPrefillLayerKeys, useCondPrefill);
      const int maxFrames =
          capFrameBudget(estimateMaxFrames(chunk.text), cache.positions.empty() ? 0.0f : cache.positions[0].toFloats()[0]);
      platform::ml::MultiArray sequence = flowlmLayerKeys.vCacheKeys ? createSequenceFromLatent(constants.bosEmbedding)
                                                                     : createNaNSequence();
      platform::ml::MultiArray transformerOut;
      // runChunkSteps calls step before emit for the same index. The step closure leaves
      // transformerOut for emit to decode, and emit feeds the decoded latent back as the next
      // step's sequence.
      runChunkSteps(
          maxFrames, normalized.framesAfterEos, stop,
          [&](int) {
            auto r = runFlowLMStep(sequence, bosEmb, cache, *stepModel, flowlmLayerKeys);
            transformerOut = std::move(r.transformerOut);
            return r.eosLogit;
          },
          [&](int step) {
            logger().info("Stream chunk " + std::to_string(i + 1) + " EOS at step " + std::to_string(step));
          },
          [&](int step) {
            const auto latent = flowDecode(transformerOut, temperature, *flowModel, rng);
            auto samples = runMimiDecoder(latent, mimiState, *mimiModel, mimiKeys);
            channel.yield(AudioFrame{std::move(samples), step, i, chunkCount, std::nullopt});
            sequence = createSequenceFromLatent(latent);
          });
      // runChunkSteps ends without error on stop, so this check is what prevents prefilling the
      // next chunk.
      if (stop.stop_requested()) return;
    }
  }

  std::jthread worker_;
};

// Seconds with two decimals, for log lines.
std::string seconds(double value) { return platform::numtext::format("%.2f", value); }

}  // namespace pocketstream
}  // namespace

// ---- FrameStream ---------------------------------------------------------

FrameStream::FrameStream(platform::AsyncChannel<AudioFrame> channel, std::shared_ptr<void> producer)
    : channel_(std::move(channel)), producer_(std::move(producer)) {}

// Dropping the last handle destroys the generator, whose destructor joins the worker.
FrameStream::~FrameStream() { release(); }

// A moved-from optional stays engaged, so it is reset; otherwise the old handle's destructor would
// cancel the channel now owned here.
FrameStream::FrameStream(FrameStream&& other) noexcept
    : channel_(std::move(other.channel_)), producer_(std::move(other.producer_)) {
  other.channel_.reset();
}

FrameStream& FrameStream::operator=(FrameStream&& other) noexcept {
  if (this != &other) {
    // Any stream this handle already held is cancelled and released before the new one is taken.
    release();
    channel_ = std::move(other.channel_);
    producer_ = std::move(other.producer_);
    other.channel_.reset();
  }
  return *this;
}

// The channel is cancelled before the producer is dropped, so the worker is already asked to stop
// when the generator's destructor joins it; otherwise the join would wait for generation to
// finish.
void FrameStream::release() {
  if (channel_) channel_->cancel();
  channel_.reset();
  producer_.reset();
}

std::optional<AudioFrame> FrameStream::next() {
  // A default-constructed or moved-from stream reads as already ended.
  if (!channel_) return std::nullopt;
  return channel_->next();
}

void FrameStream::cancel() {
  if (channel_) channel_->cancel();
}

// ---- Shared pieces -------------------------------------------------------

std::uint64_t resolveSeed(std::optional<std::uint64_t> seed) {
  if (seed) return *seed;
  std::random_device device;
  // Two random_device draws form one 64-bit seed: the first is shifted into the high half and
  // XORed with the second.
  return (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
}

int capFrameBudget(int estimate, float position) {
  // Example: a position of 500 with a 512-row cache gives room 12, so an estimate of 40 becomes
  // 12. A position of 520 gives room -8, clamped to 0.
  const int room = PocketTtsConstants::kvCacheMaxLen - static_cast<int>(position);
  return std::max(0, std::min(estimate, room));
}

std::optional<int> runChunkSteps(int maxFrames, int framesAfterEos, const std::stop_token& stop,
                                 const std::function<float(int)>& step, const std::function<void(int)>& onEos,
                                 const std::function<void(int)>& emit) {
  std::optional<int> eosStep;
  // The stop check comes before each step, so a stop costs at most one step's work.
  for (int i = 0; i < maxFrames; ++i) {
    if (stop.stop_requested()) break;
    const float logit = step(i);
    // Only the first logit above the threshold sets eosStep, so onEos runs at most once.
    if (logit > PocketTtsConstants::eosThreshold && !eosStep) {
      eosStep = i;
      onEos(i);
    }
    // The check comes before emit. Example: end of speech at step 10, framesAfterEos 3 and 2 extra
    // frames emit steps 10 to 14, then break at 15.
    if (eosStep && i >= *eosStep + framesAfterEos + PocketTtsConstants::extraFramesAfterDetection) break;
    emit(i);
  }
  return eosStep;
}

// ---- Streaming -----------------------------------------------------------

FrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                std::optional<std::uint64_t> seed, int maxTokensPerChunk, PocketTtsLanguage language) {
  auto& store = requireModelStore();
  logger().info("PocketTTS streaming synthesis with custom voice: '" + text + "'");
  // With the stateful placement, the whole text is enqueued and the session finished at once, so
  // its stream ends after this text.
  if (store.placement() == PocketTtsModelPlacement::aneState) {
    auto session = makeStateSession(voiceData, temperature, seed, language, maxTokensPerChunk);
    session->enqueue(text);
    session->finish();
    return session->frames();
  }
  auto generator = std::make_shared<pocketstream::StreamingGenerator>(store.constants());
  auto& g = *generator;
  g.chunks = chunkTextWithMetadata(text, g.constants.tokenizer, maxTokensPerChunk, language);
  g.condModel = store.condStep();
  g.stepModel = store.flowlmStep();
  g.flowModel = store.flowDecoder();
  g.mimiModel = store.mimiDecoder();
  g.condLayerKeys = store.condStepLayerKeys();
  g.condPrefillLayerKeys = store.condPrefillStepLayerKeys();
  // Prefill is used only when both the model and its layer keys exist.
  g.useCondPrefill = store.hasCondPrefill() && g.condPrefillLayerKeys.has_value();
  g.condPrefillModel = g.useCondPrefill ? store.condPrefill() : g.condModel;
  g.flowlmLayerKeys = store.flowLMStepLayerKeys();
  g.mimiKeys = store.mimiDecoderKeys();
  const auto root = store.repoDir();
  g.mimiState = loadMimiInitialState(root, g.mimiKeys);
  g.bosEmb = createBosEmbedding(g.constants.bosEmbedding);
  g.rng = SeededRNG(resolveSeed(seed));
  g.voiceData = voiceData;
  g.chunkCount = static_cast<int>(g.chunks.size());
  g.temperature = temperature;
  g.language = language;
  platform::AsyncChannel<AudioFrame> channel;
  // The worker starts only after every field is set, because it reads them without locking.
  generator->start(channel);
  // The generator travels as shared_ptr<void>, keeping it alive for as long as the handle exists.
  return FrameStream(channel, generator);
}

FrameStream synthesizeStreaming(const std::string& text, const std::string& voice, float temperature,
                                std::optional<std::uint64_t> seed, int maxTokensPerChunk, PocketTtsLanguage language) {
  auto& store = requireModelStore();
  const auto voiceData = store.voiceData(voice);
  return synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
}

// ---- Batch ---------------------------------------------------------------

SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                           PocketTtsLanguage language, std::stop_token stop) {
  logger().info("PocketTTS synthesizing with custom voice: '" + text + "'");
  const auto start = std::chrono::steady_clock::now();
  // An already-cancelled call throws before any model work starts.
  platform::throwIfCancelled(stop);
  auto stream = synthesizeStreaming(text, voiceData, temperature, seed, maxTokensPerChunk, language);
  SynthesisResult result;
  {
    // A cancelled caller wakes from its wait for the next frame.
    std::stop_callback onStop(stop, [&stream] { stream.cancel(); });
    while (auto frame = stream.next()) {
      result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
      ++result.frameCount;
    }
  }
  // Cancellation ends the stream without error; the caller still must not
  // take the shortened audio for the whole text.
  platform::throwIfCancelled(stop);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger().info("Generated " + std::to_string(result.frameCount) + " frames in " + pocketstream::seconds(elapsed) + "s");
  // Post-processing runs on the whole utterance, after all frames have been collected.
  if (deEss) {
    AudioPostProcessor::applyTtsPostProcessing(result.samples, static_cast<float>(PocketTtsConstants::audioSampleRate),
                                               PocketTtsConstants::deEssAmountDb, false);
  }
  result.audio = AudioWAV::data(result.samples, PocketTtsConstants::audioSampleRate, true);
  logger().info("Audio duration: " +
                pocketstream::seconds(static_cast<double>(result.samples.size()) / PocketTtsConstants::audioSampleRate) +
                "s");
  return result;
}

SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                           PocketTtsLanguage language, std::stop_token stop) {
  auto& store = requireModelStore();
  // The voice is looked up by name in the store; a missing voice throws there, before any stream
  // exists.
  const auto voiceData = store.voiceData(voice);
  return synthesize(text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language, std::move(stop));
}

}  // namespace sonavek::PocketTtsSynthesizer

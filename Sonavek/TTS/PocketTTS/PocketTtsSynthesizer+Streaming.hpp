#pragma once

// Speaking a text with the PocketTTS voice: a stream of 80 ms frames made on
// a worker the stream owns, and batch synthesis collecting a stream into
// samples and WAV bytes. Both read the model store bound around the call
// (PocketTtsSynthesizer+Context.hpp) and take what they need from it before
// generation starts.

#include "Platform/Core/AsyncChannel.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsLanguage.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Context.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsVoiceData.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sonavek::PocketTtsSynthesizer {

/// The reading end of a frame stream. Frames arrive in order through an
/// unbounded buffer (the producer never waits); the stream ends normally
/// after the last frame or after cancellation, or with the producer's error,
/// which `next()` rethrows after the frames already made. Cancelling, or
/// dropping the handle, stops generation at its next check; dropping also
/// waits for the producer to let go of its worker when this handle was the
/// last one keeping it.
class FrameStream {
 public:
  FrameStream() = default;
  FrameStream(platform::AsyncChannel<AudioFrame> channel, std::shared_ptr<void> producer);
  ~FrameStream();
  FrameStream(FrameStream&& other) noexcept;
  FrameStream& operator=(FrameStream&& other) noexcept;
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  /// Blocks for the next frame; absent at the end of the stream.
  std::optional<AudioFrame> next();
  /// Stops reading: ends the stream and cancels generation.
  void cancel();

  using iterator = platform::AsyncChannel<AudioFrame>::iterator;
  iterator begin() const { return channel_ ? channel_->begin() : iterator(); }
  iterator end() const { return iterator(); }

 private:
  void release();
  std::optional<platform::AsyncChannel<AudioFrame>> channel_;
  std::shared_ptr<void> producer_;
};

/// The finished audio of a batch call.
struct SynthesisResult {
  std::vector<std::uint8_t> audio;  ///< 16-bit PCM WAV, mono, 24 kHz, peak-normalised
  std::vector<float> samples;       ///< the frames back to back (de-essed on request), not normalised
  int frameCount = 0;
  std::optional<int> eosStep;  ///< never set by these operations
};

/// A stream of the frames of `text`. Throws before the stream exists for a
/// missing context, voice, model, key or language root. With the stateful
/// placement the stream is a stateful session's, fed the whole text.
FrameStream synthesizeStreaming(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                                std::optional<std::uint64_t> seed, int maxTokensPerChunk, PocketTtsLanguage language);
FrameStream synthesizeStreaming(const std::string& text, const std::string& voice, float temperature,
                                std::optional<std::uint64_t> seed, int maxTokensPerChunk, PocketTtsLanguage language);

/// Every frame of a stream of `text`, then (with `deEss`) the rumble
/// high-pass and a 3 dB shelf cut above 6 kHz, then the WAV. When `stop` is
/// triggered the stream is cancelled and platform::CancellationError thrown:
/// a shortened utterance is never returned as a result.
SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voiceData, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                           PocketTtsLanguage language, std::stop_token stop = {});
SynthesisResult synthesize(const std::string& text, const std::string& voice, float temperature,
                           std::optional<std::uint64_t> seed, bool deEss, int maxTokensPerChunk,
                           PocketTtsLanguage language, std::stop_token stop = {});

// ---- Shared by streams and sessions --------------------------------------

/// The seed of a stream or session: the given one, else 64 bits from
/// std::random_device.
std::uint64_t resolveSeed(std::optional<std::uint64_t> seed);

/// A chunk's frame budget: `estimate`, cut so that the cache (at `position`
/// after conditioning) never passes its 512 positions; never negative.
int capFrameBudget(int estimate, float position);

/// The step loop of one chunk. For step = 0, 1, ... below `maxFrames`: stops
/// (without error) once `stop` is triggered; `step(i)` runs the step's model
/// work and gives the end-of-speech logit; the first logit above -4 marks
/// end of speech (reported through `onEos`); from that step + `framesAfterEos`
/// + 2 on the chunk ends before `emit`; otherwise `emit(i)` decodes and
/// yields the frame. Returns the end-of-speech step, if any.
std::optional<int> runChunkSteps(int maxFrames, int framesAfterEos, const std::stop_token& stop,
                                 const std::function<float(int)>& step, const std::function<void(int)>& onEos,
                                 const std::function<void(int)>& emit);

}  // namespace sonavek::PocketTtsSynthesizer

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::audio {
class PCMBuffer;
}

namespace sonavek {

/// The one interface every streaming recogniser presents, whatever model
/// family it runs. A recogniser is an actor: its operations run one at a
/// time and are blocking calls for the caller.
class StreamingAsrManager {
 public:
  /// Receives the partial transcript; may be called on any thread.
  using PartialTranscriptCallback = std::function<void(const std::string&)>;

  virtual ~StreamingAsrManager() = default;

  /// A human-readable name of the engine.
  virtual std::string displayName() const = 0;
  /// Obtains the engine's model files (cache or download) and loads them;
  /// must return before audio is processed.
  virtual void loadModels() = 0;
  /// Converts one buffer of captured audio to 16 kHz mono and queues it;
  /// throws when the conversion fails.
  virtual void appendAudio(const platform::audio::PCMBuffer& buffer) = 0;
  /// Runs recognition over the queued audio.
  virtual void processBufferedAudio() = 0;
  /// Processes whatever is still queued and returns the final transcript.
  virtual std::string finish() = 0;
  /// Clears the audio, tokens and decoder state of the current stream;
  /// loaded models stay.
  virtual void reset() = 0;
  /// Resets the stream and releases the models; never fails, so an engine
  /// can always be released, also after a failed `reset()`.
  virtual void cleanup() noexcept = 0;
  virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
  /// The partial transcript accumulated so far.
  virtual std::string getPartialTranscript() = 0;
};

/// Optional: token times of the open utterance.
class StreamingAsrTokenTimestampProvider {
 public:
  virtual ~StreamingAsrTokenTimestampProvider() = default;
  /// Whole milliseconds, one per emitted token.
  virtual std::vector<int64_t> getTokenTimestampsMs() = 0;
};

/// Optional: the raw vocabulary pieces of the emitted tokens.
class StreamingAsrRawTokenProvider {
 public:
  virtual ~StreamingAsrRawTokenProvider() = default;
  virtual std::vector<std::string> getRawTokenStrings() = 0;
};

/// Optional: when ends of utterance were detected.
class StreamingAsrEouProvider {
 public:
  virtual ~StreamingAsrEouProvider() = default;
  /// Whole milliseconds at which an end of utterance was detected.
  virtual std::vector<int64_t> getEouTimestampsMs() = 0;
};

}  // namespace sonavek

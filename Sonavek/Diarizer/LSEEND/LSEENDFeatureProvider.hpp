#pragma once

#include "Sonavek/Diarizer/LSEEND/LSEENDMetadata.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDModel.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDState.hpp"
#include "Sonavek/Diarizer/LSEEND/StreamingChunkQueue.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace sonavek {

class AudioConverter;
class AudioMelSpectrogram;

/// Turns a stream of audio into the LS-EEND model's chunk inputs: resampled
/// audio in an overlapping-window queue, base-10 log-mel features with a
/// running per-band mean removed, a second queue of feature frames, and
/// the decoder mask that marks the model's warm-up frames. It can pad the
/// end with silence, snapshot everything (the model state deep-copied) and
/// roll back. Every operation holds the provider's lock.
class LSEENDFeatureProvider {
 public:
  struct Snapshot {
    LSEENDState state;
    StreamingChunkQueue melQueue;
    StreamingChunkQueue audioQueue;
    std::vector<float> cmnMean;
    int64_t cmnCount = 0;
    int64_t decoderMaskEnd = 0;
  };

  /// Throws `LSEENDError::initializationFailed` for metadata that cannot form
  /// a front end, before anything is allocated. With a snapshot, its queues,
  /// mean and mask position are taken and its state's tensors used.
  explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                 std::optional<Snapshot> restoringFrom = std::nullopt);
  ~LSEENDFeatureProvider();
  LSEENDFeatureProvider(const LSEENDFeatureProvider&) = delete;
  LSEENDFeatureProvider& operator=(const LSEENDFeatureProvider&) = delete;

  /// Appends samples (converted from `sampleRate` unless absent or the
  /// model's); with `eagerPreprocessing`, features are computed at once.
  void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
  /// Reads and converts a file (outside the lock), appends it and computes
  /// features; returns the samples appended.
  int64_t enqueueAudioFile(const std::filesystem::path& url);
  /// The next chunk's input, or absent without a whole feature chunk.
  LSEENDInput* emitNextChunk();
  /// Pads with silence so that the last real frames reach the model and the
  /// unread audio is a whole number of chunks; with `flush`, computes them.
  void drainRightContextWithSilence(bool flush);
  Snapshot takeSnapshot() const;
  /// Restores queues, mean and mask position; the model state too unless
  /// `keepingState`.
  void rollback(const Snapshot& snapshot, bool keepingState);
  void reset();
  int64_t readyChunks() const;
  /// Feature frames queued beyond the left context the next window needs:
  /// frames that reach the model before any audio enqueued from now on.
  /// After a drain, the padding's last chunk, still waiting for its right
  /// context.
  int64_t queuedFeatureFrames() const;

  /// For tests: the running mean and its frame count, the mask position.
  std::vector<float> cmnMean() const;
  int64_t cmnCount() const;
  int64_t decoderMaskEnd() const;
  const LSEENDInput& input() const { return *input_; }
  LSEENDInput& input() { return *input_; }
  StreamingChunkQueue audioQueue() const;
  StreamingChunkQueue melQueue() const;

  static constexpr float log10Scale = 0.4342945f;

 private:
  void processAudioLocked();

  LSEENDMetadata metadata_;
  std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
  std::unique_ptr<AudioConverter> converter_;
  std::unique_ptr<LSEENDInput> input_;
  StreamingChunkQueue melQueue_;
  StreamingChunkQueue audioQueue_;
  std::vector<float> cmnMean_;
  int64_t cmnCount_ = 0;
  int64_t decoderMaskEnd_ = 0;
  mutable std::mutex lock_;
  std::vector<float> decoderMask_;
  int64_t flushSampleCount_ = 0;
  int64_t chunkFrames_ = 0;
  int64_t nMels_ = 0;
};

}  // namespace sonavek

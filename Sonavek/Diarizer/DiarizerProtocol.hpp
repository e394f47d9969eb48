#pragma once

#include "Sonavek/Diarizer/Core/DiarizerSpeaker.hpp"
#include "Sonavek/Diarizer/Core/DiarizerTimeline.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace sonavek {

/// The one interface through which a caller drives a streaming diarizer:
/// feed mono audio in pieces (or hand over a whole recording) and read who
/// speaks when from the timeline the diarizer owns. Every call may block
/// while the model runs; none starts threads of its own.
///
/// Audio is mono float samples, nominally in -1...1. A stated
/// `sourceSampleRate` other than `targetSampleRate()` is converted before
/// use; absent means the samples are already at the target rate.
class Diarizer {
 public:
  /// Samples covered so far, the total, and the number of chunks processed
  /// so far (from 1); called on the calling thread after each chunk.
  using ProgressCallback = std::function<void(int64_t, int64_t, int64_t)>;

  virtual ~Diarizer() = default;

  /// True while a model is loaded.
  virtual bool isAvailable() const = 0;
  /// Model output frames committed to the timeline in the current session.
  virtual int64_t numFramesProcessed() const = 0;
  /// The sample rate the model consumes.
  virtual std::optional<int64_t> targetSampleRate() const = 0;
  /// Model output frames per second.
  virtual std::optional<double> modelFrameHz() const = 0;
  /// Speaker slots per prediction frame.
  virtual std::optional<int64_t> numSpeakers() const = 0;
  /// The diarizer's timeline (shared; readers use its own lock).
  virtual std::shared_ptr<DiarizerTimeline> timeline() const = 0;

  /// Buffers audio and prepares features; runs no model. Empty audio
  /// changes nothing.
  virtual void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) = 0;
  /// Runs the model over every chunk the buffered audio completes; absent
  /// when no chunk was complete.
  virtual std::optional<DiarizerTimelineUpdate> process() = 0;
  /// `addAudio` then `process()`, as one operation.
  virtual std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                        std::optional<double> sourceSampleRate = std::nullopt) = 0;
  /// Diarizes a whole recording from its start, replacing any streaming
  /// session, and returns the diarizer's own timeline.
  virtual std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                            std::optional<double> sourceSampleRate,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback) = 0;
  /// Reads the file, converts it to mono at `targetSampleRate()`, then as above.
  virtual std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                            std::optional<bool> keepingEnrolledSpeakers,
                                                            bool finalizeOnCompletion,
                                                            const ProgressCallback& progressCallback) = 0;
  /// Clears buffered audio, features, counters, streaming state and the
  /// timeline (no speaker kept); the model stays loaded.
  virtual void reset() = 0;
  /// Clears buffers, counters and streaming state and releases the model.
  virtual void cleanup() = 0;
  /// Attributes a sample of one speaker's voice to a slot and names it;
  /// absent (with a warning) when the audio cannot be attributed.
  virtual std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                         std::optional<double> sourceSampleRate,
                                                         std::optional<std::string> named,
                                                         bool overwritingAssignedSpeakerName) = 0;
  /// Ends a streaming session; a second call before `reset()` gives absent.
  virtual std::optional<DiarizerTimelineUpdate> finalizeSession() = 0;
};

}  // namespace sonavek

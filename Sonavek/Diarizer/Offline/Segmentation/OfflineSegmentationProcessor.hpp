#pragma once

#include "Platform/ML/Model.hpp"
#include "Platform/System/Signpost.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizerConfig.hpp"
#include "Sonavek/Diarizer/Offline/SegmentationChunk.hpp"
#include "Sonavek/Shared/Audio/AudioSampleSource.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/ANEMemoryOptimizer.hpp"

#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace sonavek {

/// The chunk handler's answer after each chunk.
enum class SegmentationChunkContinuation : int {
  proceed = 0,  ///< keep delivering chunks
  stop = 1,     ///< deliver no more; the run itself goes on to the end
};

/// What `OfflineSegmentationProcessor::process` keeps of the windows it
/// decodes.
enum class SegmentationRetention : int {
  /// Every window's log-probabilities and speaker weights, as handed out.
  everything = 0,
  /// The layout only (counts, offsets, frame duration); both per-window
  /// lists stay empty. For a caller that keeps what it needs of each window
  /// from the chunk handler, so that a long recording's windows are not all
  /// held twice.
  layoutOnly = 1,
};

/// The first stage of whole-recording diarization: slides the configured
/// window over the recording, runs the powerset segmentation model on
/// batches of up to 32 windows, and turns each frame's class scores into
/// log-probabilities and the activity of three local speakers. Windows may
/// be handed to a handler one by one while the run goes on.
///
/// Model contract: input "audio" float32 [windows, 1, window samples];
/// scores from the output "segments", else "log_probs", else any
/// multi-array output, shaped [batch, frames, classes] or [frames, classes].
///
/// Copies share the memory optimizer, which pools the warm-up array and one
/// input array per batch size and window length; one processor serves one
/// call at a time.
class OfflineSegmentationProcessor {
 public:
  using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

  /// Speakers of each powerset class: {}, {0}, {1}, {2}, {0,1}, {0,2},
  /// {1,2}, {0,1,2}. A seven-class model never picks the last one.
  static const std::vector<std::vector<int>>& powerset();

  OfflineSegmentationProcessor();

  /// Runs the whole recording. `chunkHandler` is called on this thread
  /// after each decoded window, in order, until it answers `stop`.
  /// Throws `OfflineDiarizationError` (`noSpeechDetected` for an empty
  /// source, `processingFailed` for an output it cannot read),
  /// `platform::CancellationError` when `stop` is requested (checked before
  /// each batch and each prediction), and the source's and model's errors
  /// unchanged.
  SegmentationOutput process(const AudioSampleSource& audioSource, const platform::ml::Model& segmentationModel,
                             const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {},
                             std::stop_token stop = {},
                             SegmentationRetention retention = SegmentationRetention::everything) const;

  ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

  /// Writes "[Profiling] " + `message` as one line to standard error; a
  /// failed write is logged as a warning.
  static void emitProfileLog(const std::string& message);

 private:
  AppLogger logger_;
  platform::system::Signposter signposter_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonavek

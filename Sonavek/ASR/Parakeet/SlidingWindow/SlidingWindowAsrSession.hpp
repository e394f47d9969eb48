#pragma once

#include "Sonavek/ASR/Parakeet/AsrModels.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonavek/Shared/Audio/AudioSource.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Streaming/StreamingModelVariant.hpp"

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace sonavek {

class SlidingWindowAsrManager;
class StreamingAsrManager;

/// Several live recognition streams at once, one per audio source, on one
/// batch model set: the v3 set (int8 encoder) is loaded on first need and
/// handed to every sliding-window recogniser the session creates. Beside
/// those it keeps a streaming engine of any variant per source, each loading
/// its own models.
///
/// An actor: the maps are guarded by a lock that is never held across a
/// load, a start or a call into a recogniser. A request for a source whose
/// recogniser (or engine, or the model set) is still being made waits for
/// that one and receives it, so nothing is made twice. `cleanup()` owns what
/// it finds; a recogniser still being made while it runs is handed to its
/// caller and not registered.
class SlidingWindowAsrSession {
 public:
  /// Logs "Created new SlidingWindowAsrSession".
  SlidingWindowAsrSession();
  ~SlidingWindowAsrSession();
  SlidingWindowAsrSession(const SlidingWindowAsrSession&) = delete;
  SlidingWindowAsrSession& operator=(const SlidingWindowAsrSession&) = delete;

  /// Finds or downloads the v3 set into the model cache and loads it, once.
  void loadModels();
  /// The source's recogniser: the existing one (with a warning; `config` is
  /// not applied), or a new one on the shared set, started for the source.
  std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
  std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
  /// Forgets the source's recogniser without stopping it.
  void removeStream(AudioSource source);
  std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

  /// The source's engine: the existing one whatever its variant (with a
  /// warning), or the variant's new recogniser, loaded through the
  /// streaming interface.
  std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
  std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
  /// Forgets the source's engine without resetting it.
  void removeEngine(AudioSource source);

  /// Cancels every stream, resets every engine (errors ignored), empties
  /// both maps and drops the model set.
  void cleanup();

  bool modelsLoaded() const;

 private:
  std::shared_ptr<const AsrModels> sharedModels();

  AppLogger logger_{"SlidingWindowSession"};
  mutable std::mutex m_;
  std::shared_ptr<const AsrModels> loadedModels_;
  std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
  // What is being made right now, for requests that arrive meanwhile.
  std::optional<std::shared_future<std::shared_ptr<const AsrModels>>> modelsLoading_;
  std::map<AudioSource, std::shared_future<std::shared_ptr<SlidingWindowAsrManager>>> pendingStreams_;
  std::map<AudioSource, std::shared_future<std::shared_ptr<StreamingAsrManager>>> pendingEngines_;
  /// Advanced by `cleanup()`: work begun before it registers nothing.
  uint64_t generation_ = 0;
};

}  // namespace sonavek

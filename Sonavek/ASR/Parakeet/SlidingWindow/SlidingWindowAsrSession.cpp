/*
 * Keeps at most one sliding-window recogniser and one streaming engine per audio source, with the
 * batch model set loaded once and shared by every recogniser. Each create path follows the same
 * steps. Under the lock it returns the registered object, or waits on the shared future of a
 * request already building one, or stores its own future. It then builds outside the lock,
 * registers the result only if `generation_` is unchanged, and fulfils its promise with the object
 * or the exception. `cleanup()` empties the maps and advances the generation, so builds already
 * under way finish for their callers but are not registered.
 */
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonavek/Streaming/StreamingAsrManager.hpp"

#include <exception>
#include <string>
#include <vector>

namespace sonavek {

namespace {

// Any source other than the microphone is logged as "system".
std::string sessionSourceName(AudioSource source) {
  return source == AudioSource::microphone ? "microphone" : "system";
}

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() { logger_.info("Created new SlidingWindowAsrSession"); }

SlidingWindowAsrSession::~SlidingWindowAsrSession() = default;

void SlidingWindowAsrSession::loadModels() { sharedModels(); }

// Concurrent callers share one download and load through `modelsLoading_`. A failed load rethrows
// its exception to the caller and to every waiter through the shared future.
std::shared_ptr<const AsrModels> SlidingWindowAsrSession::sharedModels() {
  std::promise<std::shared_ptr<const AsrModels>> promise;
  uint64_t generation = 0;
  {
    std::unique_lock lock(m_);
    if (loadedModels_) {
      logger_.info("Models already loaded, skipping initialization");
      return loadedModels_;
    }
    if (modelsLoading_) {
      // A load is under way: its set (or its error) is ours too.
      const auto loading = *modelsLoading_;
      // The lock is released before waiting because the loading thread must take `m_` to publish
      // its result; waiting while holding it would deadlock.
      lock.unlock();
      return loading.get();
    }
    modelsLoading_ = promise.get_future().share();
    // If `cleanup()` runs during the load, `generation_` moves (say from 0 to 1). The set is then
    // still returned to this caller and its waiters but is not stored in `loadedModels_`.
    generation = generation_;
  }
  try {
    logger_.info("Loading ASR models for session...");
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8);
    auto models = std::make_shared<const AsrModels>(
        AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
    {
      std::lock_guard lock(m_);
      if (generation == generation_) {
        modelsLoading_.reset();
        loadedModels_ = models;
      }
    }
    logger_.info("ASR models loaded successfully");
    promise.set_value(models);
    return models;
  } catch (...) {
    {
      std::lock_guard lock(m_);
      if (generation == generation_) modelsLoading_.reset();
    }
    // Waiters receive the same exception that is rethrown below.
    promise.set_exception(std::current_exception());
    throw;
  }
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
  const std::string name = sessionSourceName(source);
  // Logs the warning on both paths that hand back an existing or pending stream.
  const auto existing = [&] {
    logger_.warning("Stream already exists for source: " + name + ". Returning existing stream.");
  };
  std::promise<std::shared_ptr<SlidingWindowAsrManager>> promise;
  uint64_t generation = 0;
  std::shared_ptr<const AsrModels> models;
  {
    std::unique_lock lock(m_);
    if (const auto it = streams_.find(source); it != streams_.end()) {
      existing();
      return it->second;
    }
    if (const auto it = pendingStreams_.find(source); it != pendingStreams_.end()) {
      // The first request for the source is still making its recogniser.
      const auto pending = it->second;
      lock.unlock();
      // If the first request failed, `get()` rethrows its exception here, and no warning is
      // logged.
      auto stream = pending.get();
      existing();
      return stream;
    }
    pendingStreams_[source] = promise.get_future().share();
    generation = generation_;
    models = loadedModels_;
  }
  try {
    // `sharedModels()` takes `m_` itself, so it is called with the lock released; it may wait on a
    // load or start one.
    if (!models) models = sharedModels();
    if (!models) throw SlidingWindowAsrError::modelsNotLoaded();
    logger_.info("Creating new stream for source: " + name);
    auto stream = std::make_shared<SlidingWindowAsrManager>(config);
    stream->loadModels(*models);
    // The stream is started before it is registered, so a stream whose start throws never enters
    // `streams_`.
    stream->startStreaming(source);
    {
      std::lock_guard lock(m_);
      // A stream built across a `cleanup()` is returned to its caller but left out of the map, so
      // the next `createStream` for the source builds a new one.
      if (generation == generation_) {
        pendingStreams_.erase(source);
        streams_[source] = stream;
      }
    }
    promise.set_value(stream);
    return stream;
  } catch (...) {
    {
      std::lock_guard lock(m_);
      if (generation == generation_) pendingStreams_.erase(source);
    }
    promise.set_exception(std::current_exception());
    throw;
  }
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
  std::lock_guard lock(m_);
  const auto it = streams_.find(source);
  // A stream that is still being built is not visible here and gives nullptr.
  return it == streams_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
  std::lock_guard lock(m_);
  if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + sessionSourceName(source));
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
  std::lock_guard lock(m_);
  return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
  const std::string name = sessionSourceName(source);
  const auto existing = [&] {
    logger_.warning("Engine already exists for source: " + name + ". Returning existing engine.");
  };
  std::promise<std::shared_ptr<StreamingAsrManager>> promise;
  uint64_t generation = 0;
  {
    std::unique_lock lock(m_);
    if (const auto it = engines_.find(source); it != engines_.end()) {
      existing();
      return it->second;
    }
    if (const auto it = pendingEngines_.find(source); it != pendingEngines_.end()) {
      const auto pending = it->second;
      lock.unlock();
      auto engine = pending.get();
      existing();
      return engine;
    }
    pendingEngines_[source] = promise.get_future().share();
    generation = generation_;
  }
  try {
    logger_.info("Creating " + std::string(StreamingModelVariants::displayName(variant)) + " engine for source: " + name);
    std::shared_ptr<StreamingAsrManager> engine = StreamingModelVariants::createManager(variant);
    // If loading throws, the pending entry is erased and every waiter receives the error.
    engine->loadModels();
    {
      std::lock_guard lock(m_);
      if (generation == generation_) {
        pendingEngines_.erase(source);
        engines_[source] = engine;
      }
    }
    promise.set_value(engine);
    return engine;
  } catch (...) {
    {
      std::lock_guard lock(m_);
      if (generation == generation_) pendingEngines_.erase(source);
    }
    promise.set_exception(std::current_exception());
    throw;
  }
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
  std::lock_guard lock(m_);
  const auto it = engines_.find(source);
  return it == engines_.end() ? nullptr : it->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
  std::lock_guard lock(m_);
  if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + sessionSourceName(source));
}

void SlidingWindowAsrSession::cleanup() {
  logger_.info("Cleaning up SlidingWindowAsrSession...");
  std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams;
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines;
  {
    // Taken in one step: whatever registers later belongs to the next round.
    std::lock_guard lock(m_);
    // The swap lets the streams be cancelled and the engines reset after the lock is released,
    // because those calls go into the recognisers.
    streams.swap(streams_);
    engines.swap(engines_);
    loadedModels_.reset();
    // A load still in progress finishes for its own waiters, but the next `sharedModels()` call
    // starts a new one.
    modelsLoading_.reset();
    pendingStreams_.clear();
    pendingEngines_.clear();
    ++generation_;
  }
  for (const auto& [source, stream] : streams) {
    stream->cancel();
    logger_.info("Cancelled stream for source: " + sessionSourceName(source));
  }
  for (const auto& [source, engine] : engines) {
    // Errors are swallowed so that one failing engine does not stop the rest from being reset.
    try {
      engine->reset();
    } catch (...) {
      // An engine that cannot reset is released all the same.
    }
    logger_.info("Reset engine for source: " + sessionSourceName(source));
  }
  logger_.info("SlidingWindowAsrSession cleanup complete");
}

bool SlidingWindowAsrSession::modelsLoaded() const {
  std::lock_guard lock(m_);
  // This is false while a load is only pending.
  return loadedModels_ != nullptr;
}

}  // namespace sonavek

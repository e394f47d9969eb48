/*
 * Routes transcription requests by source. A buffer or a small file is resampled into memory and
 * passed to the sample overload. That overload opens a progress session only for audio longer than
 * one model window, and closes or fails the session on every exit. When streaming is enabled and a
 * file's estimated length at the recognition rate exceeds the threshold, the file goes instead to
 * the disk-backed path. That path feeds a chunk processor from a page-releasing view of a
 * disk-backed source and cleans the source up on success and on error.
 */
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRConstants.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Sonavek/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "Sonavek/Shared/Audio/AudioSourceFactory.hpp"
#include "Sonavek/Shared/Audio/PageReleasingSampleSource.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Error.hpp"

#include <algorithm>
#include <cmath>

namespace sonavek {

namespace {

using platform::throwIfCancelled;

// The fewest samples a transcription accepts: 0.3 s at `sampleRate`, truncated.
int64_t minimumSamples(int sampleRate) { return static_cast<int64_t>(double(sampleRate) * 0.3); }

}  // namespace

ASRResult AsrManager::transcribe(const platform::audio::PCMBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  return transcribe(samples, decoderState, language, stop);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  if (config_.streamingEnabled) {
    int64_t estimate = 0;
    {
      // Opened only to estimate the length at the recognition rate.
      platform::audio::AudioFileReader file(url);
      const double fileRate = file.processingFormat().sampleRate;
      // Example: an 8,000 Hz file of 100,000 frames with a 16,000 Hz config gives an estimate of
      // 200,000 samples.
      estimate = static_cast<int64_t>(std::ceil(double(config_.sampleRate) / fileRate * double(file.length())));
    }
    if (estimate > config_.streamingThreshold) return transcribeDiskBacked(url, decoderState, language, stop);
  }
  // Cancellation is checked before the full in-memory resample begins.
  throwIfCancelled(stop);
  std::vector<float> samples = audioConverter_.resampleAudioFile(url);
  return transcribe(samples, decoderState, language, stop);
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language, std::stop_token stop) {
  // Only audio longer than one model window is chunked and reports progress; shorter audio opens
  // no session.
  const bool chunked = samples.size() > static_cast<size_t>(ASRConstants::maxModelSamples);
  if (chunked) progressEmitter_->ensureSession();
  try {
    ASRResult result = transcribeWithState(samples, decoderState, language, stop);
    if (chunked) progressEmitter_->finishSession();
    return result;
  } catch (...) {
    // The session fails with the same exception that is rethrown, so progress readers see the
    // error.
    if (chunked) progressEmitter_->failSession(std::current_exception());
    throw;
  }
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& /*decoderState*/,
                                           std::optional<Language> language, std::stop_token stop) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const auto startTime = std::chrono::steady_clock::now();

  AudioSourceFactory factory;
  auto made = factory.makeDiskBackedSource(url, config_.sampleRate);
  auto source = std::make_shared<DiskBackedAudioSampleSource>(std::move(made.source));
  const int64_t n = source->sampleCount();
  // Audio shorter than 0.3 s is rejected, and its temporary source is cleaned up first.
  if (n < minimumSamples(config_.sampleRate)) {
    source->cleanup();
    throw ASRError::invalidAudioData();
  }
  const bool withSession = n > ASRConstants::maxModelSamples;
  if (withSession) progressEmitter_->ensureSession();
  try {
    // The source is wrapped in a page-releasing view for the chunk processor; cleanup runs after
    // the result or the error and before the session is closed.
    ASRResult result = runChunked(std::make_shared<PageReleasingSampleSource>(source), n, startTime, language, stop);
    source->cleanup();
    if (withSession) progressEmitter_->finishSession();
    return result;
  } catch (...) {
    source->cleanup();
    if (withSession) progressEmitter_->failSession(std::current_exception());
    throw;
  }
}

ASRResult AsrManager::runChunked(std::shared_ptr<const AudioSampleSource> source, int64_t totalSamples,
                                 std::chrono::steady_clock::time_point startTime, std::optional<Language> language,
                                 std::stop_token stop) {
  ChunkProcessor processor;
  processor.sampleSource = std::move(source);
  processor.totalSamples = totalSamples;
  // Every chunked run from this path uses the same chunking settings: a 2 s overlap, 1,280 samples
  // of mel context and no warm-up prefix frames.
  processor.overlapSeconds = 2.0;
  processor.melContextSamples = 1280;
  processor.noMelWarmupPrefixFrames = 0;
  return processor.process(*this, startTime, progressReporter(), language, stop);
}

}  // namespace sonavek

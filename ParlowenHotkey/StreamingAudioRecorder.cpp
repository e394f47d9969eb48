/*
 * Records one run from the shared capture engine into a full WAV clip and rolling chunk files. The
 * main thread's `start` installs a tap, prepares the engine once per process, starts it, and then
 * opens the files. Each tap callback on the audio thread meters and copies the buffer, then queues
 * a write on the serial queue. The write converts to 16 kHz mono samples under `fileWriteLock_`
 * and feeds both writers. Samples that arrive before the files exist are held and written first.
 * `stop` removes the tap, drains the queue synchronously and closes both files.
 */
#include "ParlowenHotkey/StreamingAudioRecorder.hpp"

#include "ParlowenHotkeyCore/MonoPCM16Downsampler.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/System/SystemLog.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;
using platform::audio::PCMBuffer;
using platform::audio::SampleType;

namespace parlowen {

namespace {

/// Engines prepared once already; the engine is process-wide, so preparing
/// it again on every recording would only slow the microphone's start.
std::mutex preparedMutex;
// Weak pointers, so the registry never keeps an engine alive. Expired entries are purged on each
// call.
std::vector<std::weak_ptr<platform::audio::CaptureEngine>> preparedEngines;

// Returns whether `engine` was already recorded. With `mark` true, it also records the engine when
// absent. Two pointers share an owner when neither orders before the other.
bool markPrepared(const std::shared_ptr<platform::audio::CaptureEngine>& engine, bool mark) {
  std::lock_guard lock(preparedMutex);
  std::erase_if(preparedEngines, [](const auto& w) { return w.expired(); });
  for (const auto& w : preparedEngines) {
    if (!w.owner_before(engine) && !engine.owner_before(w)) return true;
  }
  if (mark) preparedEngines.push_back(engine);
  return false;
}

double millisecondsSince(platform::Clock& clock, platform::SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(clock.monotonicNow() - start).count();
}

// A non-owning view: the channel pointers are borrowed from `buffer` and only valid while it
// lives.
MonoPCM16Downsampler::Buffer viewOf(const PCMBuffer& buffer) {
  MonoPCM16Downsampler::Buffer view;
  const auto& format = buffer.format();
  switch (format.sampleType) {
    case SampleType::float32: view.format = MonoPCM16Downsampler::Buffer::SampleFormat::float32; break;
    case SampleType::int16: view.format = MonoPCM16Downsampler::Buffer::SampleFormat::int16; break;
    default: view.format = MonoPCM16Downsampler::Buffer::SampleFormat::other; break;
  }
  view.sampleRate = format.sampleRate;
  view.frameCount = buffer.frameLength();
  view.channelCount = format.channelCount;
  view.interleaved = format.interleaved;
  for (uint32_t b = 0; b < buffer.bufferCount(); ++b) view.channelData.push_back(buffer.channelData(b));
  return view;
}

}  // namespace

StreamingAudioRecorder::StreamingAudioRecorder(fs::path audioURL, fs::path chunkDirectory, Settings settings,
                                               std::shared_ptr<platform::audio::AudioCapture> capture,
                                               std::shared_ptr<platform::app::WorkQueues> queues,
                                               platform::Clock& clock)
    : audioURL_(std::move(audioURL)),
      chunkDirectory_(std::move(chunkDirectory)),
      settings_(settings),
      capture_(std::move(capture)),
      fileWriteQueue_(queues->makeSerialQueue(writeQueueLabel)),
      clock_(clock) {}

StreamingAudioRecorder::~StreamingAudioRecorder() = default;

bool StreamingAudioRecorder::sharedEnginePrepared(const std::shared_ptr<platform::audio::CaptureEngine>& engine) {
  return markPrepared(engine, false);
}

bool StreamingAudioRecorder::start() {
  const auto startedAt = clock_.monotonicNow();
  engine_ = capture_->sharedEngine();
  const auto format = engine_->inputFormat();
  // Returns before any tap or file exists, so nothing needs undoing.
  if (!format.isUsable()) {
    captureStartupMs_ = 0;
    logMicLive(millisecondsSince(clock_, startedAt));
    return false;
  }
  inputSampleRate_ = format.sampleRate;
  inputChannelCount_ = format.channelCount;
  inputCommonFormat_ = std::to_string(static_cast<uint32_t>(format.commonFormat));
  {
    std::lock_guard lock(fileWriteLock_);
    // Set before the tap exists, so the first buffers are already accepted. They wait in
    // `pendingSamples_` until the files open.
    acceptingBuffers_ = true;
  }

  std::weak_ptr<StreamingAudioRecorder> weak = weak_from_this();
  if (weak.expired()) throw std::logic_error("StreamingAudioRecorder must be owned by a shared_ptr");
  // The tap's buffer is used only inside the callback. The queued write works on its own copy,
  // kept alive by the shared pointer the closure holds.
  engine_->installTap(tapBufferFrames, [weak](const PCMBuffer& buffer, platform::SteadyClock::time_point) {
    const auto self = weak.lock();
    if (!self) return;
    auto copy = self->handleTap(buffer);
    if (!copy) return;
    auto queued = std::make_shared<PCMBuffer>(std::move(*copy));
    self->fileWriteQueue_->async([weak, queued] {
      if (const auto recorder = weak.lock()) recorder->write(*queued);
    });
  });
  tapInstalled_ = true;

  // Undoes the tap (and a running engine) so that the next recorder can
  // install its own; the microphone is not left live for nobody.
  const auto fail = [&](bool engineRunning) {
    {
      std::lock_guard lock(fileWriteLock_);
      acceptingBuffers_ = false;
      fullWAVWriter_.reset();
      currentChunkWriter_.reset();
    }
    engine_->removeTap();
    tapInstalled_ = false;
    if (engineRunning) engine_->stop();
    logMicLive(millisecondsSince(clock_, startedAt));
  };

  // Preparing happens only the first time a given engine is seen in the process.
  if (!markPrepared(engine_, false)) {
    engine_->prepare();
    markPrepared(engine_, true);
  }
  try {
    engine_->start();
  } catch (...) {
    captureStartupMs_ = 0;
    fail(false);
    throw;
  }
  // Measures the time up to a running engine, before the files exist.
  captureStartupMs_ = millisecondsSince(clock_, startedAt);
  try {
    fs::create_directories(chunkDirectory_);
    std::lock_guard lock(fileWriteLock_);
    fullWAVWriter_ = std::make_unique<MonoPCM16WAVWriter>(audioURL_, static_cast<uint32_t>(outputSampleRate));
    startNextChunkFile();
  } catch (...) {
    // The engine is already running here, so `fail` stops it as well as removing the tap.
    fail(true);
    throw;
  }
  logMicLive(millisecondsSince(clock_, startedAt));
  return true;
}

void StreamingAudioRecorder::logMicLive(double totalMs) const {
  char line[128];
  std::snprintf(line, sizeof line, "PW mic live after %.0fms (total start %.0fms)", captureStartupMs_.load(), totalMs);
  platform::system::SystemLog("com.parlowen.local", "StreamingAudioRecorder")
      .emit(platform::system::LogType::defaultType, line);
}

void StreamingAudioRecorder::stop() {
  // Removing the tap first means no new writes are queued after the drain below.
  if (engine_ && tapInstalled_) engine_->removeTap();
  tapInstalled_ = false;
  // `sync` runs after every write already queued, so each one finishes before the writers close.
  // The chunk closes before the full clip.
  fileWriteQueue_->sync([this] {
    std::lock_guard lock(fileWriteLock_);
    acceptingBuffers_ = false;
    for (auto* writer : {&currentChunkWriter_, &fullWAVWriter_}) {
      if (!*writer) continue;
      try {
        (*writer)->close();
      } catch (...) {
        // A clip that cannot be finished is left as it is; the counters
        // already tell what went wrong while writing.
      }
      writer->reset();
    }
    // Held samples of a run whose files never opened are not written.
    resampleCursor_ = 0;
  });
  if (engine_) engine_->stop();
}

std::optional<PCMBuffer> StreamingAudioRecorder::handleTap(const PCMBuffer& buffer) {
  if (const auto level = meterLevel(buffer)) latestNormalizedLevel_.store(*level, std::memory_order_relaxed);
  return copyBuffer(buffer);
}

// For example, an RMS of 0.01 is −40 dB, giving (−40+55)/45 ≈ 0.333. Level 1 is reached at −10 dB.
// The 1e-8 floor on the mean square (−80 dB) clamps to 0.
std::optional<double> StreamingAudioRecorder::meterLevel(const PCMBuffer& buffer) {
  const float* data = buffer.floatChannelData(0);
  const uint32_t frames = buffer.frameLength();
  if (data == nullptr || frames == 0) return std::nullopt;
  const size_t stride = buffer.stride();
  double sum = 0;
  for (uint32_t i = 0; i < frames; ++i) {
    // Reads the first channel's samples `stride` apart, which covers interleaved data.
    const double v = data[i * stride];
    sum += v * v;
  }
  const double rms = std::sqrt(std::max(sum / frames, 1e-8));
  const double level = (20.0 * std::log10(rms) + 55.0) / 45.0;
  return std::clamp(level, 0.0, 1.0);
}

std::optional<PCMBuffer> StreamingAudioRecorder::copyBuffer(const PCMBuffer& buffer) {
  const auto& format = buffer.format();
  const auto type = format.sampleType;
  if (type != SampleType::float32 && type != SampleType::int16 && type != SampleType::int32) return std::nullopt;
  const uint32_t frames = buffer.frameLength();
  if (frames == 0) return std::nullopt;
  std::optional<PCMBuffer> copy;
  try {
    copy = PCMBuffer::make(format, frames);
  } catch (...) {
    return std::nullopt;
  }
  if (!copy) return std::nullopt;
  copy->setFrameLength(frames);
  // The copy is taken per buffer as frames × stride × sample size, with stride standing in for
  // interleaved channels.
  const size_t bytes = size_t(frames) * buffer.stride() * platform::audio::bytesPerSample(type);
  for (uint32_t b = 0; b < buffer.bufferCount(); ++b) {
    std::memcpy(copy->channelData(b), buffer.channelData(b), bytes);
  }
  return copy;
}

// For example, with target 30, lookaround 5, min 10 and max 45, the earliest close is max(10, 25)
// = 25 s. At 26 s a level at or below the threshold closes the chunk, and at 45 s it closes
// regardless. Without silence chunking, it closes at 30 s, which is 480,000 samples.
bool StreamingAudioRecorder::shouldCloseCurrentChunk(int64_t chunkSamples, double level) const {
  const double seconds = static_cast<double>(chunkSamples) / outputSampleRate;
  if (!settings_.silenceChunkingEnabled) return seconds >= settings_.targetChunkSeconds;
  if (seconds >= settings_.maxChunkSeconds) return true;
  const double earliest =
      std::max(settings_.minChunkSeconds, settings_.targetChunkSeconds - settings_.silenceLookaroundSeconds);
  return seconds >= earliest && level <= settings_.silenceLevelThreshold;
}

std::string StreamingAudioRecorder::chunkFileName(int index) {
  char name[32];
  // Indexes from 1000 on print four digits, such as "chunk-1000.wav".
  std::snprintf(name, sizeof name, "chunk-%03d.wav", index);
  return name;
}

void StreamingAudioRecorder::startNextChunkFile() {
  const fs::path url = chunkDirectory_ / chunkFileName(chunkIndex_);
  // The index advances before the open. A failed open skips that number, and only opened files
  // enter `chunkURLs_`.
  ++chunkIndex_;
  currentChunkWriter_ = std::make_unique<MonoPCM16WAVWriter>(url, static_cast<uint32_t>(outputSampleRate));
  chunkURLs_.push_back(url);
}

void StreamingAudioRecorder::write(const PCMBuffer& buffer) {
  std::lock_guard lock(fileWriteLock_);
  if (!acceptingBuffers_) return;
  // `resampleCursor_` carries the resampling position from one buffer to the next, so buffer edges
  // do not shift the output.
  std::vector<int16_t> samples = MonoPCM16Downsampler::samples(viewOf(buffer), outputSampleRate, resampleCursor_);
  if (samples.empty()) return;
  if (!fullWAVWriter_) {
    // The files open right after the engine runs; what comes before is kept,
    // up to about five seconds, and written first.
    if (pendingSamples_.size() < pendingSampleCap) {
      pendingSamples_.insert(pendingSamples_.end(), samples.begin(), samples.end());
    }
    return;
  }
  if (!pendingSamples_.empty()) {
    samples.insert(samples.begin(), pendingSamples_.begin(), pendingSamples_.end());
    pendingSamples_.clear();
    pendingSamples_.shrink_to_fit();
  }
  try {
    fullWAVWriter_->write(samples);
    // A chunk change that failed half-way left no chunk open: open it now.
    if (!currentChunkWriter_) startNextChunkFile();
    currentChunkWriter_->write(samples);
    currentChunkFrames_ += static_cast<int64_t>(samples.size());
    // Uses the most recently metered level, which may come from a later buffer than this one.
    if (shouldCloseCurrentChunk(currentChunkFrames_, latestNormalizedLevel())) {
      // Moved out and the counter reset before `close`, so a failing close leaves no chunk open,
      // and the next write reopens one.
      const auto closing = std::move(currentChunkWriter_);
      currentChunkFrames_ = 0;
      closing->close();
      startNextChunkFile();
    }
  } catch (const std::exception& e) {
    // The samples of a failed write are not retried. Only the count and the last message remain.
    ++writeErrorCount_;
    lastWriteError_ = platform::describeException(e);
  }
}

double StreamingAudioRecorder::captureStartupMs() const { return captureStartupMs_.load(); }

std::vector<fs::path> StreamingAudioRecorder::chunkURLs() const {
  std::lock_guard lock(fileWriteLock_);
  return chunkURLs_;
}

int StreamingAudioRecorder::writeErrorCount() const {
  std::lock_guard lock(fileWriteLock_);
  return writeErrorCount_;
}

std::optional<std::string> StreamingAudioRecorder::lastWriteError() const {
  std::lock_guard lock(fileWriteLock_);
  return lastWriteError_;
}

double StreamingAudioRecorder::inputSampleRate() const { return inputSampleRate_.load(); }
uint32_t StreamingAudioRecorder::inputChannelCount() const { return inputChannelCount_.load(); }
// Not atomic: written only in `start`, before any reader is expected.
std::string StreamingAudioRecorder::inputCommonFormat() const { return inputCommonFormat_; }

}  // namespace parlowen

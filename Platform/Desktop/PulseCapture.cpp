/*
 * Captures PulseAudio's default source as 32-bit float and hands it to a tap in fixed-size,
 * de-interleaved buffers. PulseCaptureEngine opens a PulseConnection on demand and reads the
 * source's format. Each start builds a Run that holds the stream, the tap and a staging vector. On
 * the loop's thread, onRead appends the samples and deliver cuts them into buffers. Engine fields
 * are guarded by m_, while Run fields changed from other threads are changed under the
 * connection's loop lock. PulseAudioCapture hands out one shared engine, created on first use, or
 * a new engine per call.
 */
#include "Platform/Desktop/PulseCapture.hpp"

#include "Platform/Core/Clock.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Desktop/PulseConnection.hpp"

#include <pulse/pulseaudio.h>

#include <thread>
#include <vector>

namespace platform::desktop {

using platform::audio::CaptureFormat;
using platform::audio::PCMBuffer;

/// One run from start to stop. Its fields are touched with the loop locked.
struct PulseCaptureEngine::Run {
  pa_threaded_mainloop* loop = nullptr;
  pa_stream* stream = nullptr;
  CaptureFormat format;
  // Replaced by the engine's tapFrames_ at start and by installTap while the run lasts.
  uint32_t frames = 4096;
  platform::audio::TapBlock tap;
  std::vector<float> staging;  ///< interleaved samples not yet handed over
  // Cleared by stopLocked under the loop lock; deliver and onRead check it again after each
  // handover.
  bool active = true;

  // Only whole blocks of frames × channels samples go out. For example, 4096 frames in stereo make
  // blocks of 8192 floats, so 20000 staged floats give two buffers (offset 16384) and leave 3616
  // floats for the next read.
  void deliver() {
    const uint32_t channels = format.channelCount;
    const size_t block = static_cast<size_t>(frames) * channels;
    size_t offset = 0;
    // The run is checked before each block, so a run marked inactive hands over nothing more and
    // its leftover samples are dropped.
    while (active && staging.size() - offset >= block) {
      if (tap) {
        // Sample i of channel c sits at offset + i × channels + c in the interleaved staging data.
        PCMBuffer buffer(*format.pcmFormat(), frames);
        buffer.setFrameLength(frames);
        for (uint32_t c = 0; c < channels; ++c) {
          float* out = buffer.floatChannelData(c);
          const float* in = staging.data() + offset + c;
          for (uint32_t i = 0; i < frames; ++i) out[i] = in[static_cast<size_t>(i) * channels];
        }
        const auto tapNow = tap;  // the tap may replace itself
        // The timestamp is the monotonic time of the handover, not of the recording.
        tapNow(buffer, platform::Clock::system().monotonicNow());
      }
      offset += block;
    }
    if (!active) staging.clear();
    else staging.erase(staging.begin(), staging.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  // Empties everything the stream holds, one fragment per peek. A fragment's length is in bytes,
  // so dividing by sizeof(float) gives the sample count. A failed peek or an empty one ends the
  // loop.
  static void onRead(pa_stream* s, size_t, void* data) {
    auto* run = static_cast<Run*>(data);
    for (;;) {
      const void* bytes = nullptr;
      size_t length = 0;
      if (pa_stream_peek(s, &bytes, &length) < 0 || length == 0) return;
      if (bytes) {
        const auto* samples = static_cast<const float*>(bytes);
        run->staging.insert(run->staging.end(), samples, samples + length / sizeof(float));
      } else {
        // A hole in the record: silence of that length.
        run->staging.insert(run->staging.end(), length / sizeof(float), 0.0f);
      }
      // Each fragment that was peeked must be dropped, or the next peek would return the same
      // data.
      pa_stream_drop(s);
      if (run->active) run->deliver();
      if (!run->active) return;
    }
  }

  // Only wakes the wait in start, which then reads the new state itself.
  static void onState(pa_stream*, void* data) { pa_threaded_mainloop_signal(static_cast<Run*>(data)->loop, 0); }
};

PulseCaptureEngine::PulseCaptureEngine(std::string clientName) : clientName_(std::move(clientName)) {}

PulseCaptureEngine::~PulseCaptureEngine() {
  std::lock_guard lock(m_);
  stopLocked();
  connection_.reset();
}

// The caller holds m_. connection_ is set only after the format has been read, so a failure there
// destroys the new connection and leaves connection_ null.
void PulseCaptureEngine::connect() {
  if (connection_) return;
  auto connection = std::make_unique<PulseConnection>(clientName_);
  format_ = connection->defaultSourceFormat();
  connection_ = std::move(connection);
}

// Returns a cached usable format without touching the server. A connection failure yields an empty
// format instead of an exception.
CaptureFormat PulseCaptureEngine::inputFormat() {
  std::lock_guard lock(m_);
  if (format_.isUsable()) return format_;
  try {
    connect();
  } catch (const platform::Error&) {
    return {};
  }
  return format_;
}

void PulseCaptureEngine::prepare() {
  std::lock_guard lock(m_);
  try {
    connect();
  } catch (const platform::Error&) {
    // The start that follows reports the failure.
  }
}

void PulseCaptureEngine::start() {
  std::lock_guard lock(m_);
  if (run_) return;
  try {
    connect();
    // The default source may have changed since the last run.
    format_ = connection_->defaultSourceFormat();
    // The channel count must fit the uint8_t field of the sample spec and the server's limit.
    if (!format_.isUsable() || format_.channelCount > PA_CHANNELS_MAX)
      throw platform::SystemError("PulseAudioError", PA_ERR_NOTSUPPORTED, "The audio input offers no usable format");
    auto run = std::make_shared<Run>();
    run->loop = connection_->loop();
    run->format = format_;
    // The run starts with the tap and frame count installed so far.
    run->frames = tapFrames_;
    run->tap = tap_;
    // The loop lock is held from stream creation until the stream is ready. Callbacks cannot act
    // on the run until pa_threaded_mainloop_wait releases the lock.
    PulseConnection::Lock pa(*connection_);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(format_.sampleRate),
                        static_cast<uint8_t>(format_.channelCount)};
    pa_stream* stream = pa_stream_new(connection_->context(), "Dictation", &spec, nullptr);
    if (!stream) connection_->fail("Could not open the audio input");
    run->stream = stream;
    // The Run's raw address is the callbacks' data. stopLocked removes the callbacks before run_
    // lets go of the Run.
    pa_stream_set_state_callback(stream, Run::onState, run.get());
    pa_stream_set_read_callback(stream, Run::onRead, run.get());
    pa_buffer_attr attr;
    // -1 lets the server choose. fragsize asks for fragments of one tap buffer, so 4096 frames × 8
    // bytes (stereo float) gives 32768 bytes.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(run->frames * pa_frame_size(&spec));
    if (pa_stream_connect_record(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      pa_stream_unref(stream);
      connection_->fail("Could not start the audio input");
    }
    for (;;) {
      const auto state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        connection_->fail("Could not start the audio input");
      }
      // Releases the loop lock until onState signals, then rechecks the state.
      pa_threaded_mainloop_wait(run->loop);
    }
    // run_ is set only once the stream is ready, so isRunning stays false through a failed start.
    run_ = std::move(run);
  } catch (...) {
    // Nothing stays connected and no thread keeps running after a failed start.
    connection_.reset();
    format_ = {};
    throw;
  }
}

// The caller holds m_. When there is no connection, the run only needs to be released.
void PulseCaptureEngine::stopLocked() {
  if (!run_ || !connection_) {
    run_.reset();
    return;
  }
  {
    PulseConnection::Lock pa(*connection_);
    // Taking the loop lock first means no onRead on the loop's thread is halfway through while the
    // run is shut down.
    run_->active = false;
    run_->staging.clear();
    pa_stream_set_read_callback(run_->stream, nullptr, nullptr);
    pa_stream_set_state_callback(run_->stream, nullptr, nullptr);
    pa_stream_disconnect(run_->stream);
    pa_stream_unref(run_->stream);
    run_->stream = nullptr;
  }
  run_.reset();
}

void PulseCaptureEngine::stop() {
  std::lock_guard lock(m_);
  stopLocked();
}

bool PulseCaptureEngine::isRunning() const {
  std::lock_guard lock(m_);
  return run_ != nullptr;
}

bool PulseCaptureEngine::isConnected() const {
  std::lock_guard lock(m_);
  return connection_ != nullptr;
}

void PulseCaptureEngine::installTap(uint32_t bufferFrames, platform::audio::TapBlock block) {
  std::lock_guard lock(m_);
  // A request for zero frames falls back to 4096.
  tapFrames_ = bufferFrames > 0 ? bufferFrames : 4096;
  tap_ = std::move(block);
  if (run_ && connection_) {
    // A running run gets the new tap and size together, under the loop lock, so onRead never sees
    // one without the other.
    PulseConnection::Lock pa(*connection_);
    run_->tap = tap_;
    run_->frames = tapFrames_;
  }
}

void PulseCaptureEngine::removeTap() {
  std::lock_guard lock(m_);
  tap_ = nullptr;
  if (run_ && connection_) {
    PulseConnection::Lock pa(*connection_);
    run_->tap = nullptr;
  }
}

PulseAudioCapture::PulseAudioCapture(std::string clientName) : clientName_(std::move(clientName)) {}

// Every caller gets the same engine, created on first use under m_.
std::shared_ptr<platform::audio::CaptureEngine> PulseAudioCapture::sharedEngine() {
  std::lock_guard lock(m_);
  if (!shared_) shared_ = std::make_shared<PulseCaptureEngine>(clientName_);
  return shared_;
}

std::shared_ptr<platform::audio::CaptureEngine> PulseAudioCapture::makeEngine() {
  return std::make_shared<PulseCaptureEngine>(clientName_);
}

// Each recorder gets a fresh engine rather than the shared one.
std::unique_ptr<platform::audio::FileRecorder> PulseAudioCapture::makeFileRecorder(const std::filesystem::path& file) {
  return std::make_unique<platform::audio::EngineFileRecorder>(makeEngine(), file);
}

// Always answers true, on a detached thread, so the completion may run after this call has
// returned.
void PulseAudioCapture::request(std::function<void(bool)> completion) {
  std::thread([completion = std::move(completion)] {
    if (completion) completion(true);
  }).detach();
}

}  // namespace platform::desktop

/*
 * Loads named sound files fully into memory as interleaved float samples and plays each on its own
 * PulseAudio playback stream. All streams use one connection. ConnectionSource opens that
 * connection on demand and keeps it once it is open. named looks in the folder for each extension
 * in turn and decodes the first regular file it finds. A PulseSound holds at most one stream: play
 * and rewind stop the old stream, write the whole sample data to a new one and start a drain.
 */
#include "Platform/Desktop/PulseSounds.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Desktop/PulseConnection.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <vector>

namespace platform::desktop {

struct PulseSounds::ConnectionSource {
  std::string clientName;
  std::mutex m;
  std::shared_ptr<PulseConnection> connection;

  /// None when the server cannot be reached.
  std::shared_ptr<PulseConnection> get() {
    std::lock_guard lock(m);
    // A failed attempt leaves connection null, so the next call tries again.
    if (!connection) {
      try {
        connection = std::make_shared<PulseConnection>(clientName);
      } catch (const platform::Error&) {
        return nullptr;
      }
    }
    return connection;
  }
};

namespace {

struct SoundData {
  double rate = 0;
  uint32_t channels = 0;
  std::vector<float> interleaved;
};

// Reads 8192-frame chunks until a read yields no frames and interleaves them, with frame i of
// channel c at at + i × channels + c. A stereo chunk of 8192 frames adds 16384 floats. Reader
// errors go to the caller.
std::shared_ptr<SoundData> loadSound(const std::filesystem::path& file) {
  platform::audio::AudioFileReader reader(file);
  const auto& format = reader.processingFormat();
  auto data = std::make_shared<SoundData>();
  data->rate = format.sampleRate;
  data->channels = format.channelCount;
  platform::audio::PCMBuffer buffer(format, 8192);
  for (;;) {
    reader.read(buffer);
    const uint32_t n = buffer.frameLength();
    if (n == 0) break;
    const size_t at = data->interleaved.size();
    data->interleaved.resize(at + static_cast<size_t>(n) * data->channels);
    for (uint32_t c = 0; c < data->channels; ++c) {
      const float* in = buffer.floatChannelData(c);
      for (uint32_t i = 0; i < n; ++i) data->interleaved[at + static_cast<size_t>(i) * data->channels + c] = in[i];
    }
  }
  return data;
}

class PulseSound final : public platform::audio::Sound {
 public:
  // Holding the source keeps the shared connection reachable even after PulseSounds is gone.
  PulseSound(std::shared_ptr<SoundData> data, std::shared_ptr<PulseSounds::ConnectionSource> source)
      : data_(std::move(data)), source_(std::move(source)) {}
  ~PulseSound() override { stop(); }

  void setVolume(float volume) override {
    std::lock_guard lock(m_);
    // The volume is used when a stream is created, so a sound that is already playing keeps its
    // old volume until it is played again.
    volume_ = std::clamp(volume, 0.0f, 1.0f);
  }
  float volume() const override {
    std::lock_guard lock(m_);
    return volume_;
  }
  void stop() override {
    std::lock_guard lock(m_);
    stopLocked();
  }
  void rewind() override {
    std::lock_guard lock(m_);
    // A sound that plays starts over; one that does not already starts at the beginning.
    if (stream_) startLocked();
  }
  bool play() override {
    std::lock_guard lock(m_);
    return startLocked();
  }

 private:
  void stopLocked() {
    if (!stream_) return;
    PulseConnection::Lock pa(*connection_);
    // The callback is removed before disconnecting, so the loop no longer signals for this stream.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  bool startLocked() {
    // Playing again restarts the sound instead of laying a second stream over it.
    stopLocked();
    // Without samples, or with a channel count that the uint8_t spec field and the server cannot
    // take, nothing is played.
    if (data_->interleaved.empty() || data_->channels == 0 || data_->channels > PA_CHANNELS_MAX) return false;
    // The sound keeps the connection alive for as long as its stream exists.
    connection_ = source_->get();
    if (!connection_) return false;
    PulseConnection::Lock pa(*connection_);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(data_->rate), static_cast<uint8_t>(data_->channels)};
    pa_stream* stream = pa_stream_new(connection_->context(), "Sound", &spec, nullptr);
    if (!stream) return false;
    // The callback's data is the loop itself, which it signals so the wait below rereads the
    // state.
    pa_stream_set_state_callback(
        stream, [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        connection_->loop());
    pa_cvolume volume;
    // The linear 0…1 volume is mapped to a software volume and set alike on every channel.
    pa_cvolume_set(&volume, spec.channels, pa_sw_volume_from_linear(volume_));
    if (pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, &volume, nullptr) < 0) {
      pa_stream_unref(stream);
      return false;
    }
    for (;;) {
      const auto state = pa_stream_get_state(stream);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        return false;
      }
      pa_threaded_mainloop_wait(connection_->loop());
    }
    // Short sounds fit the server's queue whole.
    if (pa_stream_write(stream, data_->interleaved.data(), data_->interleaved.size() * sizeof(float), nullptr, 0,
                        PA_SEEK_RELATIVE) < 0) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      return false;
    }
    // The drain is started but not awaited, so play returns while the sound is still sounding. The
    // stream stays held until the next stop, restart or destruction.
    if (pa_operation* drain = pa_stream_drain(stream, nullptr, nullptr)) pa_operation_unref(drain);
    stream_ = stream;
    return true;
  }

  std::shared_ptr<SoundData> data_;
  std::shared_ptr<PulseSounds::ConnectionSource> source_;
  mutable std::mutex m_;
  float volume_ = 1.0f;
  std::shared_ptr<PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
};

}  // namespace

PulseSounds::PulseSounds(std::filesystem::path folder, std::string clientName, std::function<void()> beep)
    : folder_(std::move(folder)), beep_(std::move(beep)), source_(std::make_shared<ConnectionSource>()) {
  source_->clientName = std::move(clientName);
}

PulseSounds::~PulseSounds() = default;

// Each call decodes the file anew into a separate sound. It returns null for rejected names,
// missing files or files that fail to load.
std::shared_ptr<platform::audio::Sound> PulseSounds::named(const std::string& name) {
  // A name is a file name in the folder, never a path.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return nullptr;
  // The extensions are tried in this order, so "Ding.wav" is chosen over "Ding.ogg".
  for (const char* extension : {".wav", ".ogg", ".flac", ".aiff"}) {
    const auto file = folder_ / (name + extension);
    std::error_code ec;
    // The error_code form makes an unreadable path count as absent instead of throwing.
    if (!std::filesystem::is_regular_file(file, ec)) continue;
    try {
      return std::make_shared<PulseSound>(loadSound(file), source_);
    } catch (const platform::Error&) {
      return nullptr;
    }
  }
  return nullptr;
}

void PulseSounds::beep() {
  // Without a callback the beep makes no sound.
  if (beep_) beep_();
}

}  // namespace platform::desktop

#pragma once

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Clock.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::audio {

/// The common-format codes a capture input reports (written into records as
/// decimal numbers).
enum class CommonFormat : uint32_t { other = 0, float32 = 1, float64 = 2, int16 = 3, int32 = 4 };
CommonFormat commonFormatOf(SampleType type);

/// The input's format: rate, channels, sample format. A rate not above 0 or
/// no channels means the input offers no usable format.
struct CaptureFormat {
  double sampleRate = 0;
  uint32_t channelCount = 0;
  CommonFormat commonFormat = CommonFormat::float32;
  bool interleaved = false;

  bool isUsable() const { return sampleRate > 0 && channelCount > 0 && commonFormat != CommonFormat::other; }
  /// The buffers' layout; none when not usable.
  std::optional<AudioFormat> pcmFormat() const;
  bool operator==(const CaptureFormat&) const = default;
};

/// Receives each captured buffer on the engine's audio thread; the buffer is
/// valid during the call only.
using TapBlock = std::function<void(const PCMBuffer& buffer, platform::SteadyClock::time_point when)>;

/// A capture engine on the default input. One tap at a time on its input.
class CaptureEngine {
 public:
  virtual ~CaptureEngine() = default;
  virtual CaptureFormat inputFormat() = 0;
  virtual void prepare() = 0;
  /// Starts capture; throws a `platform::Error` when it cannot.
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
  /// Delivers buffers of `bufferFrames` frames in the input's own format.
  /// A second tap replaces the first.
  virtual void installTap(uint32_t bufferFrames, TapBlock block) = 0;
  virtual void removeTap() = 0;
};

/// A recorder to a 16 kHz mono 16-bit WAV file with level metering.
class FileRecorder {
 public:
  virtual ~FileRecorder() = default;
  virtual const std::filesystem::path& url() const = 0;
  virtual bool prepareToRecord() = 0;
  /// Starts recording; false when it cannot.
  virtual bool record() = 0;
  /// Stops and closes the file.
  virtual void stop() = 0;
  virtual bool isRecording() const = 0;
  virtual void setMeteringEnabled(bool enabled) = 0;
  /// Takes the level of what was recorded since the last update.
  virtual void updateMeters() = 0;
  /// The average power of `channel` in dB at the last update (0 is full
  /// scale; `FileRecorder::powerFloor` for silence or no metering).
  virtual float averagePower(uint32_t channel) = 0;
  static constexpr float powerFloor = -160.0f;
};

enum class MicrophoneAuthorization { notDetermined, authorized, denied, restricted };

/// Access to the microphone.
class MicrophoneAccess {
 public:
  virtual ~MicrophoneAccess() = default;
  virtual MicrophoneAuthorization status() = 0;
  /// Asks the user; the answer arrives on another thread.
  virtual void request(std::function<void(bool granted)> completion) = 0;
};

/// Capture for the application: the process-wide engine, fresh engines,
/// file recorders and the microphone permission.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  /// One engine for the life of the process.
  virtual std::shared_ptr<CaptureEngine> sharedEngine() = 0;
  virtual std::shared_ptr<CaptureEngine> makeEngine() = 0;
  /// A recorder for `file`; throws a `platform::Error` when it cannot be made.
  virtual std::unique_ptr<FileRecorder> makeFileRecorder(const std::filesystem::path& file) = 0;
  virtual MicrophoneAccess& microphone() = 0;
};

/// A named sound of the desktop.
class Sound {
 public:
  virtual ~Sound() = default;
  virtual void setVolume(float volume) = 0;
  virtual float volume() const = 0;
  virtual void stop() = 0;
  /// Back to the start.
  virtual void rewind() = 0;
  virtual bool play() = 0;
};

class Sounds {
 public:
  virtual ~Sounds() = default;
  /// The sound with `name`, none when the desktop has no such sound.
  virtual std::shared_ptr<Sound> named(const std::string& name) = 0;
  /// The desktop's alert sound.
  virtual void beep() = 0;
};

/// A file recorder on a capture engine of its own: each buffer is turned
/// into 16 kHz mono (channels averaged), written as 16-bit PCM WAV and
/// metered. Works with any engine, the fake ones included.
class EngineFileRecorder final : public FileRecorder {
 public:
  EngineFileRecorder(std::shared_ptr<CaptureEngine> engine, std::filesystem::path file);
  ~EngineFileRecorder() override;

  const std::filesystem::path& url() const override { return file_; }
  bool prepareToRecord() override;
  bool record() override;
  void stop() override;
  bool isRecording() const override;
  void setMeteringEnabled(bool enabled) override;
  void updateMeters() override;
  float averagePower(uint32_t channel) override;
  /// Frames written to the file so far.
  int64_t framesWritten() const;

 private:
  struct State;
  std::shared_ptr<CaptureEngine> engine_;
  std::filesystem::path file_;
  std::shared_ptr<State> state_;
};

}  // namespace platform::audio

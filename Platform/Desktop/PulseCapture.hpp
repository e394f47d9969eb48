#pragma once

#include "Platform/Audio/Capture.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace platform::desktop {

class PulseConnection;

/// A capture engine on PulseAudio's default source, at the source's own rate
/// and channel count in 32-bit float (non-interleaved buffers). `prepare`
/// connects and reads the source's format; the tap gets buffers of the
/// requested frame count on the connection's thread. A start that fails
/// leaves nothing connected; after `stop` no buffer of that run arrives.
class PulseCaptureEngine final : public platform::audio::CaptureEngine {
 public:
  explicit PulseCaptureEngine(std::string clientName);
  ~PulseCaptureEngine() override;

  platform::audio::CaptureFormat inputFormat() override;
  void prepare() override;
  void start() override;
  void stop() override;
  bool isRunning() const override;
  void installTap(uint32_t bufferFrames, platform::audio::TapBlock block) override;
  void removeTap() override;

  /// Whether a connection to the server is open (for tests of failures).
  bool isConnected() const;

  struct Run;

 private:
  void connect();
  void stopLocked();

  std::string clientName_;
  mutable std::mutex m_;
  std::unique_ptr<PulseConnection> connection_;
  platform::audio::CaptureFormat format_;
  std::shared_ptr<Run> run_;
  uint32_t tapFrames_ = 4096;
  platform::audio::TapBlock tap_;
};

/// Capture for the application on PulseAudio. The microphone counts as
/// authorised: the desktop asks no permission of its own.
class PulseAudioCapture final : public platform::audio::AudioCapture, public platform::audio::MicrophoneAccess {
 public:
  explicit PulseAudioCapture(std::string clientName);
  std::shared_ptr<platform::audio::CaptureEngine> sharedEngine() override;
  std::shared_ptr<platform::audio::CaptureEngine> makeEngine() override;
  std::unique_ptr<platform::audio::FileRecorder> makeFileRecorder(const std::filesystem::path& file) override;
  platform::audio::MicrophoneAccess& microphone() override { return *this; }
  platform::audio::MicrophoneAuthorization status() override {
    return platform::audio::MicrophoneAuthorization::authorized;
  }
  /// Answers "granted" on a thread of its own.
  void request(std::function<void(bool)> completion) override;

 private:
  std::string clientName_;
  std::mutex m_;
  std::shared_ptr<platform::audio::CaptureEngine> shared_;
};

}  // namespace platform::desktop

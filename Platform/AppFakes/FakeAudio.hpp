#pragma once

#include "Platform/Audio/Capture.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

/// Scripted audio: capture sources, the microphone's answers and recorded sounds.
namespace platform::app::fake {

/// What a fake input offers and plays: its format, and interleaved float
/// frames at that format's rate and channel count (delivered as the
/// format's sample type and layout).
struct CaptureScript {
  platform::audio::CaptureFormat format;
  /// Frame i, channel c of the source (values −1…1); past `frames` the source is silent.
  std::function<float(int64_t frame, uint32_t channel)> sample;
  int64_t frames = 0;
  bool startFails = false;

  /// Silence, `seconds` long.
  static CaptureScript silence(double rate = 48000, uint32_t channels = 1, double seconds = 1);
  /// A sine of `frequency` Hz at `amplitude` (1 = full scale) on every channel.
  static CaptureScript sine(double frequency, double amplitude, double rate = 48000, uint32_t channels = 1,
                            double seconds = 1);
  /// The audio of a file (such as rendered tone-language words), resampled
  /// to the format's rate and spread over its channels.
  static CaptureScript file(const std::filesystem::path& path, platform::audio::CaptureFormat as);
  /// An input without a usable format (no rate, no channels).
  static CaptureScript noUsableFormat();
  /// Delivered as `type` (interleaved or not) instead of float32.
  CaptureScript as(platform::audio::CommonFormat type, bool interleaved) const;
  CaptureScript failingStart() const;
};

/// A capture engine that plays its script on an audio thread of its own:
/// nothing is delivered until the test asks (`deliver`, `deliverAll`), and
/// each buffer reaches the tap on that thread, as on a real engine.
class FakeCaptureEngine final : public platform::audio::CaptureEngine {
 public:
  explicit FakeCaptureEngine(CaptureScript script);
  ~FakeCaptureEngine() override;

  platform::audio::CaptureFormat inputFormat() override { return script_.format; }
  void prepare() override;
  void start() override;
  void stop() override;
  bool isRunning() const override;
  void installTap(uint32_t bufferFrames, platform::audio::TapBlock block) override;
  void removeTap() override;

  /// Plays `buffers` more buffers of the tap's size; returns once they were delivered.
  void deliver(size_t buffers);
  /// Plays the rest of the script (the last buffer may be short).
  void deliverAll();
  int64_t framesDelivered() const;
  int prepares() const;
  int starts() const;

 private:
  void audioThread();
  bool produce(platform::audio::PCMBuffer& buffer);
  CaptureScript script_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  platform::audio::TapBlock tap_;
  uint32_t tapFrames_ = 4096;
  bool running_ = false;
  bool quit_ = false;
  bool inTap_ = false;
  size_t requested_ = 0;  // buffers still to play; SIZE_MAX: to the end
  int64_t position_ = 0;
  int prepares_ = 0;
  int starts_ = 0;
  std::thread thread_;
};

class FakeMicrophone final : public platform::audio::MicrophoneAccess {
 public:
  ~FakeMicrophone() override;
  platform::audio::MicrophoneAuthorization status() override;
  /// Answers `answer` on a thread of its own and sets the status to match.
  void request(std::function<void(bool)> completion) override;
  void setStatus(platform::audio::MicrophoneAuthorization status);
  bool answer = true;
  int requests() const;
  /// Waits until every answer was delivered.
  void joinAnswers();

 private:
  mutable std::mutex m_;
  platform::audio::MicrophoneAuthorization status_ = platform::audio::MicrophoneAuthorization::notDetermined;
  int requests_ = 0;
  std::vector<std::thread> answers_;
};

/// Capture from scripts: the shared engine and fresh engines play `script`;
/// file recorders record from fresh engines of their own.
class FakeCapture final : public platform::audio::AudioCapture {
 public:
  explicit FakeCapture(CaptureScript script = CaptureScript::silence());
  std::shared_ptr<platform::audio::CaptureEngine> sharedEngine() override;
  std::shared_ptr<platform::audio::CaptureEngine> makeEngine() override;
  std::unique_ptr<platform::audio::FileRecorder> makeFileRecorder(const std::filesystem::path& file) override;
  platform::audio::MicrophoneAccess& microphone() override { return microphone_; }

  /// The script later engines play.
  void setScript(CaptureScript script);
  std::shared_ptr<FakeCaptureEngine> shared();
  /// The engine made last (by `makeEngine` or for a file recorder).
  std::shared_ptr<FakeCaptureEngine> lastEngine() const;
  FakeMicrophone& fakeMicrophone() { return microphone_; }

 private:
  mutable std::mutex m_;
  CaptureScript script_;
  std::shared_ptr<FakeCaptureEngine> shared_;
  std::shared_ptr<FakeCaptureEngine> last_;
  FakeMicrophone microphone_;
};

/// Named sounds that exist when listed; plays and beeps are recorded.
class FakeSounds final : public platform::audio::Sounds {
 public:
  explicit FakeSounds(std::vector<std::string> available = {}) : available(std::move(available)) {}
  std::shared_ptr<platform::audio::Sound> named(const std::string& name) override;
  void beep() override { ++beeps; }

  struct Play {
    std::string name;
    float volume;
  };
  std::vector<std::string> available;
  std::vector<Play> plays;
  int beeps = 0;
};

}  // namespace platform::app::fake

/*
 * Provides test doubles for audio capture, microphone permission and sound playback. A capture
 * script holds a format and a function giving each sample; a fake engine copies its script and, on
 * a background thread, fills tap buffers from it only when a test calls deliver or deliverAll,
 * which block until the requested buffers are handed over. All engine state sits under one mutex
 * and condition variable shared by callers and the audio thread, and the tap runs with the lock
 * released. The other fakes record calls for tests to inspect.
 */
#include "Platform/AppFakes/FakeAudio.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/FormatConverter.hpp"
#include "Platform/Core/Error.hpp"

#include <climits>
#include <cmath>
#include <numbers>

namespace platform::app::fake {

using namespace platform::audio;

namespace {
// Marks a request to deliver until the script runs out rather than a fixed number of buffers.
constexpr size_t kToTheEnd = SIZE_MAX;
}

// ---- scripts

CaptureScript CaptureScript::silence(double rate, uint32_t channels, double seconds) {
  CaptureScript s;
  s.format = {rate, channels, CommonFormat::float32, false};
  s.sample = [](int64_t, uint32_t) { return 0.0f; };
  s.frames = static_cast<int64_t>(std::llround(seconds * rate));
  return s;
}

CaptureScript CaptureScript::sine(double frequency, double amplitude, double rate, uint32_t channels, double seconds) {
  CaptureScript s;
  s.format = {rate, channels, CommonFormat::float32, false};
  s.sample = [=](int64_t i, uint32_t) {
    // Every channel gets the same sample, computed from the frame index so the wave continues
    // across buffers.
    return static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  };
  s.frames = static_cast<int64_t>(std::llround(seconds * rate));
  return s;
}

CaptureScript CaptureScript::file(const std::filesystem::path& path, CaptureFormat as) {
  // Converts the whole file up front into interleaved float frames at the requested rate and
  // channel count.
  AudioFileReader reader(path);
  const AudioFormat target = AudioFormat::standard(as.sampleRate, as.channelCount);
  auto converter = FormatConverter::make(reader.processingFormat(), target);
  if (!converter) throw std::invalid_argument("unusable capture format for a file script");
  PCMBuffer input(reader.processingFormat(), 4096);
  PCMBuffer output(target, 4096);
  auto frames = std::make_shared<std::vector<float>>();
  for (;;) {
    std::optional<platform::SystemError> error;
    // The callback refills the same input buffer from the reader and reports end of stream when a
    // read yields no frames.
    const auto status = converter->convert(output, error, [&](uint32_t, ConverterInputStatus& st) -> const PCMBuffer* {
      reader.read(input);
      if (input.frameLength() == 0) {
        st = ConverterInputStatus::endOfStream;
        return nullptr;
      }
      st = ConverterInputStatus::haveData;
      return &input;
    });
    if (status == ConverterOutputStatus::error && error) throw *error;
    for (uint32_t i = 0; i < output.frameLength(); ++i)
      for (uint32_t c = 0; c < as.channelCount; ++c) frames->push_back(output.floatChannelData(c)[i]);
    if (status != ConverterOutputStatus::haveData) break;
  }
  CaptureScript s;
  s.format = as;
  const uint32_t channels = as.channelCount;
  s.frames = static_cast<int64_t>(frames->size() / channels);
  // The vector is shared by every copy of the script; frame i of channel c sits at i times
  // channels plus c.
  s.sample = [frames, channels](int64_t i, uint32_t c) { return (*frames)[static_cast<size_t>(i) * channels + c]; };
  return s;
}

CaptureScript CaptureScript::noUsableFormat() {
  CaptureScript s;
  s.format = {0, 0, CommonFormat::float32, false};
  s.sample = [](int64_t, uint32_t) { return 0.0f; };
  return s;
}

CaptureScript CaptureScript::as(CommonFormat type, bool interleaved) const {
  CaptureScript s = *this;
  s.format.commonFormat = type;
  s.format.interleaved = interleaved;
  return s;
}

CaptureScript CaptureScript::failingStart() const {
  CaptureScript s = *this;
  s.startFails = true;
  return s;
}

// ---- engine

FakeCaptureEngine::FakeCaptureEngine(CaptureScript script) : script_(std::move(script)) {
  // The thread starts at once but waits until frames are requested while the engine runs with a
  // tap.
  thread_ = std::thread([this] { audioThread(); });
}

FakeCaptureEngine::~FakeCaptureEngine() {
  {
    std::lock_guard lock(m_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void FakeCaptureEngine::prepare() {
  std::lock_guard lock(m_);
  ++prepares_;
}

void FakeCaptureEngine::start() {
  std::lock_guard lock(m_);
  ++starts_;
  // The start count rises even when starting throws.
  if (script_.startFails || !script_.format.isUsable()) {
    throw platform::SystemError(std::string(platform::domain::posix), 5 /* EIO */, "The audio engine could not start.");
  }
  running_ = true;
}

void FakeCaptureEngine::stop() {
  std::unique_lock lock(m_);
  running_ = false;
  // Clearing the request releases a caller blocked in deliver.
  requested_ = 0;
  // Waits for a tap call in progress to finish, except on the audio thread itself, where a tap
  // that stops the engine would otherwise wait on itself forever.
  if (std::this_thread::get_id() != thread_.get_id()) cv_.wait(lock, [&] { return !inTap_; });
  cv_.notify_all();
}

bool FakeCaptureEngine::isRunning() const {
  std::lock_guard lock(m_);
  return running_;
}

void FakeCaptureEngine::installTap(uint32_t bufferFrames, TapBlock block) {
  std::unique_lock lock(m_);
  if (std::this_thread::get_id() != thread_.get_id()) cv_.wait(lock, [&] { return !inTap_; });
  tap_ = std::move(block);
  // A zero buffer size falls back to 4096 frames.
  tapFrames_ = bufferFrames > 0 ? bufferFrames : 4096;
}

void FakeCaptureEngine::removeTap() {
  std::unique_lock lock(m_);
  if (std::this_thread::get_id() != thread_.get_id()) cv_.wait(lock, [&] { return !inTap_; });
  tap_ = nullptr;
  requested_ = 0;
  cv_.notify_all();
}

void FakeCaptureEngine::deliver(size_t buffers) {
  std::unique_lock lock(m_);
  if (!running_ || !tap_) return;
  requested_ = buffers;
  cv_.notify_all();
  // Blocks until the audio thread has delivered each buffer, or stop or removeTap clears the
  // request.
  cv_.wait(lock, [&] { return requested_ == 0; });
}

void FakeCaptureEngine::deliverAll() {
  std::unique_lock lock(m_);
  // Also returns at once when the script is used up, since no frames would be produced.
  if (!running_ || !tap_ || position_ >= script_.frames) return;
  requested_ = kToTheEnd;
  cv_.notify_all();
  cv_.wait(lock, [&] { return requested_ == 0; });
}

int64_t FakeCaptureEngine::framesDelivered() const {
  std::lock_guard lock(m_);
  return position_;
}

int FakeCaptureEngine::prepares() const {
  std::lock_guard lock(m_);
  return prepares_;
}

int FakeCaptureEngine::starts() const {
  std::lock_guard lock(m_);
  return starts_;
}

bool FakeCaptureEngine::produce(PCMBuffer& buffer) {
  // Called with the lock held; fills from the current position.
  uint32_t n = buffer.frameCapacity();
  // Only deliverAll trims the last buffer to the frames left; a counted delivery keeps full
  // buffers and pads past the end with silence. Example: 1000 frames left, capacity 4096:
  // deliverAll gives 1000, deliver gives 4096 with 3096 zeros.
  if (requested_ == kToTheEnd) n = static_cast<uint32_t>(std::min<int64_t>(n, script_.frames - position_));
  buffer.setFrameLength(n);
  const auto& f = buffer.format();
  const uint32_t channels = f.channelCount;
  for (uint32_t c = 0; c < channels; ++c) {
    for (uint32_t i = 0; i < n; ++i) {
      const int64_t frame = position_ + i;
      const float v = frame < script_.frames ? std::clamp(script_.sample(frame, c), -1.0f, 1.0f) : 0.0f;
      // Interleaved data sits in one buffer with channels side by side; planar data has one buffer
      // per channel indexed by frame.
      const size_t index = f.interleaved ? static_cast<size_t>(i) * channels + c : i;
      void* base = buffer.channelData(f.interleaved ? 0 : c);
      switch (f.sampleType) {
        case SampleType::float32: static_cast<float*>(base)[index] = v; break;
        case SampleType::float64: static_cast<double*>(base)[index] = v; break;
        case SampleType::int16:
          // Samples were clamped to -1..1 above, so scaling by the largest positive value stays in
          // range.
          static_cast<int16_t*>(base)[index] = static_cast<int16_t>(std::lround(v * 32767.0f));
          break;
        case SampleType::int32:
          static_cast<int32_t*>(base)[index] = static_cast<int32_t>(std::llround(static_cast<double>(v) * 2147483647.0));
          break;
      }
    }
  }
  position_ += n;
  // False only when a zero-frame buffer was made, which ends a deliverAll.
  return n > 0;
}

void FakeCaptureEngine::audioThread() {
  std::unique_lock lock(m_);
  std::optional<PCMBuffer> buffer;
  for (;;) {
    cv_.wait(lock, [&] { return quit_ || (requested_ > 0 && running_ && tap_); });
    if (quit_) return;
    const auto format = script_.format.pcmFormat();
    // With no PCM format the request is dropped, so the waiting caller returns without any buffer.
    if (!format) {
      requested_ = 0;
      cv_.notify_all();
      continue;
    }
    // The buffer is reused and rebuilt only when the tap's buffer size changed.
    if (!buffer || buffer->frameCapacity() != tapFrames_) buffer.emplace(*format, tapFrames_);
    if (!produce(*buffer)) {
      requested_ = 0;
      cv_.notify_all();
      continue;
    }
    // Copying the tap lets it be replaced while this call runs outside the lock; inTap_ makes
    // installTap, removeTap and stop wait until it returns.
    auto tap = tap_;
    inTap_ = true;
    lock.unlock();
    tap(*buffer, platform::SteadyClock::now());
    lock.lock();
    inTap_ = false;
    // A deliverAll request ends once the script is used up; a counted one drops by one per buffer
    // unless stop or removeTap cleared it during the tap.
    if (requested_ == kToTheEnd) {
      if (position_ >= script_.frames) requested_ = 0;
    } else if (requested_ > 0) {
      --requested_;
    }
    cv_.notify_all();
  }
}

// ---- microphone

FakeMicrophone::~FakeMicrophone() { joinAnswers(); }

MicrophoneAuthorization FakeMicrophone::status() {
  std::lock_guard lock(m_);
  return status_;
}

void FakeMicrophone::setStatus(MicrophoneAuthorization status) {
  std::lock_guard lock(m_);
  status_ = status;
}

void FakeMicrophone::request(std::function<void(bool)> completion) {
  std::lock_guard lock(m_);
  ++requests_;
  // The answer is read at request time, so changing it later does not affect requests already
  // made.
  const bool granted = answer;
  // Each request answers on a thread of its own, which updates the status before calling the
  // completion.
  answers_.emplace_back([this, granted, completion = std::move(completion)] {
    setStatus(granted ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied);
    if (completion) completion(granted);
  });
}

int FakeMicrophone::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

void FakeMicrophone::joinAnswers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_);
    // Threads are taken under the lock but joined outside it, since an answer thread locks the
    // same mutex in setStatus.
    threads.swap(answers_);
  }
  for (auto& t : threads) t.join();
}

// ---- capture

FakeCapture::FakeCapture(CaptureScript script) : script_(std::move(script)) {}

std::shared_ptr<CaptureEngine> FakeCapture::sharedEngine() { return shared(); }

std::shared_ptr<FakeCaptureEngine> FakeCapture::shared() {
  std::lock_guard lock(m_);
  // One engine is created lazily from the current script and returned on every later call.
  if (!shared_) shared_ = std::make_shared<FakeCaptureEngine>(script_);
  return shared_;
}

std::shared_ptr<CaptureEngine> FakeCapture::makeEngine() {
  std::lock_guard lock(m_);
  // Every call builds a fresh engine from the current script and remembers it for lastEngine.
  last_ = std::make_shared<FakeCaptureEngine>(script_);
  return last_;
}

std::unique_ptr<FileRecorder> FakeCapture::makeFileRecorder(const std::filesystem::path& file) {
  return std::make_unique<EngineFileRecorder>(makeEngine(), file);
}

void FakeCapture::setScript(CaptureScript script) {
  std::lock_guard lock(m_);
  script_ = std::move(script);
}

std::shared_ptr<FakeCaptureEngine> FakeCapture::lastEngine() const {
  std::lock_guard lock(m_);
  return last_;
}

// ---- sounds

namespace {
class RecordedSound final : public Sound {
 public:
  RecordedSound(FakeSounds& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
  void setVolume(float v) override { volume_ = v; }
  float volume() const override { return volume_; }
  void stop() override {}
  void rewind() override {}
  bool play() override {
    // Records the name and the volume at the time of play; the sound holds a reference to its
    // owner, so the owner must outlive it.
    owner_.plays.push_back({name_, volume_});
    return true;
  }

 private:
  FakeSounds& owner_;
  std::string name_;
  float volume_ = 1;
};
}  // namespace

std::shared_ptr<Sound> FakeSounds::named(const std::string& name) {
  // Names not in available yield no sound.
  if (std::find(available.begin(), available.end(), name) == available.end()) return nullptr;
  return std::make_shared<RecordedSound>(*this, name);
}

}  // namespace platform::app::fake

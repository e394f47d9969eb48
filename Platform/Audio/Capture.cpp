/*
 * Records from a capture engine into a 16 kHz mono 16-bit WAV file and meters what it writes.
 * `record` sets up a converter, an output buffer and a writer in the shared `State`, installs a
 * tap that passes each engine buffer through `drain` under the state's mutex, and then starts the
 * engine. `stop` removes the tap, stops the engine, flushes the converter and closes the file. The
 * tap holds only a `weak_ptr`, so a tap that fires after the recorder is gone does nothing.
 * Metering adds up the squares of the written samples until `updateMeters` turns the sum into a
 * power in dB.
 */
#include "Platform/Audio/Capture.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/FormatConverter.hpp"

#include <cmath>
#include <mutex>

namespace platform::audio {

CommonFormat commonFormatOf(SampleType type) {
  switch (type) {
    case SampleType::float32: return CommonFormat::float32;
    case SampleType::float64: return CommonFormat::float64;
    case SampleType::int16: return CommonFormat::int16;
    case SampleType::int32: return CommonFormat::int32;
  }
  return CommonFormat::other;
}

std::optional<AudioFormat> CaptureFormat::pcmFormat() const {
  // An unusable capture format, or `CommonFormat::other`, has no PCM form.
  if (!isUsable()) return std::nullopt;
  SampleType type = SampleType::float32;
  switch (commonFormat) {
    case CommonFormat::float32: type = SampleType::float32; break;
    case CommonFormat::float64: type = SampleType::float64; break;
    case CommonFormat::int16: type = SampleType::int16; break;
    case CommonFormat::int32: type = SampleType::int32; break;
    case CommonFormat::other: return std::nullopt;
  }
  return AudioFormat{sampleRate, channelCount, type, interleaved};
}

namespace {
constexpr double kRecorderRate = 16000;
constexpr uint32_t kTapFrames = 4096;
}  // namespace

struct EngineFileRecorder::State {
  std::mutex m;
  std::unique_ptr<AudioFileWriter> writer;
  std::unique_ptr<FormatConverter> converter;
  std::optional<PCMBuffer> output;
  bool recording = false;
  bool metering = false;
  double sumSquares = 0;  // since the last meter update
  int64_t count = 0;
  float power = FileRecorder::powerFloor;
  int64_t frames = 0;

  /// Converts and writes the output frames pending in the converter.
  void drain(const PCMBuffer* input, bool end) {
    // `given` makes sure the input goes to the converter only once per drain; later requests
    // report no data now, or end of stream on the final flush, so the converter gives out whatever
    // it still holds.
    bool given = false;
    for (;;) {
      std::optional<platform::SystemError> error;
      const auto status = converter->convert(*output, error, [&](uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
        if (input && !given) {
          given = true;
          s = ConverterInputStatus::haveData;
          return input;
        }
        s = end ? ConverterInputStatus::endOfStream : ConverterInputStatus::noDataNow;
        return nullptr;
      });
      const uint32_t n = output->frameLength();
      if (n > 0) {
        const float* mono = output->floatChannelData(0);
        // The output is mono, so channel 0 already has the interleaved layout that `write`
        // expects.
        writer->write(mono, n);
        frames += n;
        if (metering) {
          for (uint32_t i = 0; i < n; ++i) {
            // Meter what the file holds: samples as 16-bit PCM keeps them.
            const double q = std::round(std::clamp(static_cast<double>(mono[i]), -1.0, 1.0) * 32767.0) / 32767.0;
            sumSquares += q * q;
          }
          count += n;
        }
      }
      // The loop goes on while the converter reports more output; any other status ends this
      // drain.
      if (status != ConverterOutputStatus::haveData) return;
    }
  }
};

EngineFileRecorder::EngineFileRecorder(std::shared_ptr<CaptureEngine> engine, std::filesystem::path file)
    : engine_(std::move(engine)), file_(std::move(file)), state_(std::make_shared<State>()) {}

EngineFileRecorder::~EngineFileRecorder() { stop(); }

bool EngineFileRecorder::prepareToRecord() {
  const auto format = engine_->inputFormat().pcmFormat();
  if (!format) return false;
  {
    std::lock_guard lock(state_->m);
    // The converter and output buffer are made once and kept across recordings; the writer is made
    // again after `stop` has reset it.
    if (!state_->converter) {
      state_->converter = FormatConverter::make(*format, AudioFormat::standard(kRecorderRate, 1));
      if (!state_->converter) return false;
      state_->output.emplace(AudioFormat::standard(kRecorderRate, 1), kTapFrames);
    }
    if (!state_->writer) {
      try {
        state_->writer = std::make_unique<AudioFileWriter>(file_, AudioFileType::wav, AudioFileEncoding::pcm16,
                                                           kRecorderRate, 1);
      } catch (const std::exception&) {
        // A file that cannot be created makes the call return false instead of throwing.
        return false;
      }
    }
  }
  // Not under the state's lock: an engine may hold its own lock while its
  // audio thread runs the tap, which takes the state's lock; preparing (a
  // PulseAudio connection) takes the engine's lock.
  engine_->prepare();
  return true;
}

bool EngineFileRecorder::record() {
  if (!prepareToRecord()) return false;
  {
    std::lock_guard lock(state_->m);
    // A second `record` while recording returns true without installing the tap again.
    if (state_->recording) return true;
    state_->recording = true;
  }
  std::weak_ptr<State> weak = state_;
  engine_->installTap(kTapFrames, [weak](const PCMBuffer& buffer, platform::SteadyClock::time_point) {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard lock(s->m);
    // `stop` clears `recording` under this same lock, so a tap that races with `stop` writes
    // nothing afterwards.
    if (!s->recording || !s->writer) return;
    try {
      s->drain(&buffer, false);
    } catch (const std::exception&) {
      // A failed write loses this buffer; recording goes on.
    }
  });
  try {
    engine_->start();
  } catch (const std::exception&) {
    // If the engine fails to start, the tap is removed and `recording` is cleared; the writer
    // stays open until `stop` or destruction.
    engine_->removeTap();
    std::lock_guard lock(state_->m);
    state_->recording = false;
    return false;
  }
  return true;
}

void EngineFileRecorder::stop() {
  {
    std::lock_guard lock(state_->m);
    if (!state_->recording && !state_->writer) return;
  }
  engine_->removeTap();
  engine_->stop();
  std::lock_guard lock(state_->m);
  if (state_->recording && state_->writer) {
    try {
      // The final drain, with `end` set, writes out the frames still held in the converter before
      // the file closes.
      state_->drain(nullptr, true);
    } catch (const std::exception&) {
    }
  }
  state_->recording = false;
  if (state_->writer) {
    try {
      state_->writer->close();
    } catch (const std::exception&) {
    }
    // Resetting the writer lets `stop` return early next time, and makes the next `record` create
    // a new one.
    state_->writer.reset();
  }
}

bool EngineFileRecorder::isRecording() const {
  std::lock_guard lock(state_->m);
  return state_->recording;
}

void EngineFileRecorder::setMeteringEnabled(bool enabled) {
  std::lock_guard lock(state_->m);
  state_->metering = enabled;
}

void EngineFileRecorder::updateMeters() {
  std::lock_guard lock(state_->m);
  if (!state_->metering || state_->count == 0) {
    state_->power = FileRecorder::powerFloor;
  } else {
    const double meanSquare = state_->sumSquares / static_cast<double>(state_->count);
    // A mean square of 0.01 gives −20 dB; silence, or anything below the floor, reports
    // `powerFloor`, and the sums reset so each update covers only the samples written since the
    // last one.
    const double db = meanSquare > 0 ? 10.0 * std::log10(meanSquare) : FileRecorder::powerFloor;
    state_->power = static_cast<float>(std::max<double>(db, FileRecorder::powerFloor));
  }
  state_->sumSquares = 0;
  state_->count = 0;
}

float EngineFileRecorder::averagePower(uint32_t channel) {
  std::lock_guard lock(state_->m);
  // Only channel 0 is metered; any other channel reports the floor.
  return channel == 0 ? state_->power : FileRecorder::powerFloor;
}

int64_t EngineFileRecorder::framesWritten() const {
  std::lock_guard lock(state_->m);
  return state_->frames;
}

}  // namespace platform::audio

// The streaming recorder's costs, on 48 kHz stereo float input:
//   - the write path (conversion to 16 kHz mono 16-bit, then the full clip
//     and the chunk writer) in audio seconds per wall second, beside
//     libsndfile writing the same 16 kHz samples once;
//   - the audio thread's work per 4096-frame buffer (metering and the copy),
//     which must stay under 1 % of the buffer's duration.
// Each figure is the best of several runs; peak memory is the process's.
//
// Usage: bench_app_recorder [--runs N] [--seconds S]

#include "bench/Progress.hpp"
#include "ParlowenHotkey/StreamingAudioRecorder.hpp"
#include "ParlowenHotkeyCore/MonoPCM16Downsampler.hpp"
#include "ParlowenHotkeyCore/MonoPCM16WAVWriter.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using parlowen::StreamingAudioRecorder;
using platform::audio::AudioFormat;
using platform::audio::PCMBuffer;

namespace {

constexpr uint32_t kFrames = StreamingAudioRecorder::tapBufferFrames;
constexpr double kRate = 48000;

long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double best(int runs, const std::function<void()>& body) {
  double bestSeconds = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    body();
    bestSeconds = std::min(bestSeconds, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return bestSeconds;
}

/// Speech-like input: two tones with a slow swell, different on each channel.
std::vector<PCMBuffer> makeInput(double seconds) {
  const auto total = static_cast<int64_t>(seconds * kRate);
  std::vector<PCMBuffer> buffers;
  for (int64_t start = 0; start < total; start += kFrames) {
    const auto frames = static_cast<uint32_t>(std::min<int64_t>(kFrames, total - start));
    PCMBuffer buffer(AudioFormat::standard(kRate, 2), kFrames);
    buffer.setFrameLength(frames);
    for (uint32_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(start + i) / kRate;
      const double swell = 0.3 + 0.2 * std::sin(2 * M_PI * 0.7 * t);
      buffer.floatChannelData(0)[i] = static_cast<float>(swell * std::sin(2 * M_PI * 220 * t));
      buffer.floatChannelData(1)[i] = static_cast<float>(swell * std::sin(2 * M_PI * 330 * t));
    }
    buffers.push_back(std::move(buffer));
  }
  return buffers;
}

parlowen::MonoPCM16Downsampler::Buffer view(const PCMBuffer& b) {
  parlowen::MonoPCM16Downsampler::Buffer v;
  v.format = parlowen::MonoPCM16Downsampler::Buffer::SampleFormat::float32;
  v.sampleRate = kRate;
  v.frameCount = b.frameLength();
  v.channelCount = 2;
  v.interleaved = false;
  v.channelData = {b.channelData(0), b.channelData(1)};
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  double seconds = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1.0, std::atof(argv[i + 1]));
  }
  benchprogress::begin();
  const fs::path dir = fs::temp_directory_path() / ("bench-recorder-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  benchprogress::note("making %.0f s of input", seconds);
  const auto input = makeInput(seconds);
  benchprogress::note("the write path, best of %d", runs);

  // The write path as the serial queue runs it: convert, write the full
  // clip, write the chunk, change chunks every 30 s.
  std::vector<int16_t> all;
  const double ours = best(runs, [&] {
    double cursor = 0;
    parlowen::MonoPCM16WAVWriter full(dir / "full.wav", 16000);
    int chunk = 0;
    auto chunkWriter = std::make_unique<parlowen::MonoPCM16WAVWriter>(dir / StreamingAudioRecorder::chunkFileName(chunk), 16000);
    int64_t chunkSamples = 0;
    all.clear();
    for (const auto& buffer : input) {
      const auto samples = parlowen::MonoPCM16Downsampler::samples(view(buffer), 16000, cursor);
      full.write(samples);
      chunkWriter->write(samples);
      chunkSamples += static_cast<int64_t>(samples.size());
      if (chunkSamples >= 30 * 16000) {
        chunkWriter->close();
        chunkWriter = std::make_unique<parlowen::MonoPCM16WAVWriter>(dir / StreamingAudioRecorder::chunkFileName(++chunk), 16000);
        chunkSamples = 0;
      }
      all.insert(all.end(), samples.begin(), samples.end());
    }
    chunkWriter->close();
    full.close();
  });

  benchprogress::note("libsndfile, best of %d", runs);
  // The peer: libsndfile writing the same 16 kHz samples, once.
  const double peer = best(runs, [&] {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open((dir / "peer.wav").c_str(), SFM_WRITE, &info);
    if (!f) {
      std::fprintf(stderr, "libsndfile: %s\n", sf_strerror(nullptr));
      std::exit(1);
    }
    for (size_t at = 0; at < all.size(); at += 1365) {
      const auto n = static_cast<sf_count_t>(std::min<size_t>(1365, all.size() - at));
      sf_write_short(f, all.data() + at, n);
    }
    sf_close(f);
  });

  benchprogress::note("the audio thread, best of %d", runs);
  // The audio thread: meter and copy each buffer.
  double sink = 0;
  const double tap = best(runs, [&] {
    for (const auto& buffer : input) {
      if (const auto level = StreamingAudioRecorder::meterLevel(buffer)) sink += *level;
      const auto copy = StreamingAudioRecorder::copyBuffer(buffer);
      sink += copy ? copy->frameLength() : 0;
    }
  });
  const double perBufferUs = tap / static_cast<double>(input.size()) * 1e6;
  const double bufferUs = kFrames / kRate * 1e6;

  std::printf("input: %.0f s of 48 kHz stereo float in %zu buffers of %u frames (best of %d)\n", seconds,
              input.size(), kFrames, runs);
  std::printf("write path (convert + full clip + chunks): %8.0f audio s / wall s\n", seconds / ours);
  std::printf("libsndfile, 16 kHz samples once (peer):     %8.0f audio s / wall s\n", seconds / peer);
  std::printf("audio thread per buffer: %.1f us of %.0f us = %.3f %% (limit 1 %%) %s\n", perBufferUs, bufferUs,
              100 * perBufferUs / bufferUs, perBufferUs < bufferUs / 100 ? "ok" : "OVER");
  std::printf("peak memory: %ld KiB\n", peakResidentKiB());
  if (sink < 0) std::puts("");
  std::error_code ec;
  fs::remove_all(dir, ec);
  benchprogress::note("done");
  return 0;
}

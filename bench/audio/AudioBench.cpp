// Throughput of the audio input road, in audio seconds per wall second:
//   - a 10-minute 44.1 kHz stereo file converted to 16 kHz mono, in memory
//     and disk-backed, beside sox doing the same conversion in the same run;
//   - the log-mel spectrogram of 60 s of 16 kHz audio.
// Each figure is the best of several runs. Peak memory is the process's
// (ours) or the child's (sox) high-water mark.
//
// Usage: bench_audio [--runs N] [--minutes M] [--sox PATH]

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"
#include "Sonavek/Shared/Audio/AudioSourceFactory.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

/// Best wall time of `runs` calls, in seconds.
double best(int runs, const std::function<void()>& body) {
  double bestSeconds = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    body();
    bestSeconds = std::min(bestSeconds, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return bestSeconds;
}

struct ChildRun {
  double seconds = 0;
  long peakKiB = -1;
  bool ok = false;
};

/// Runs a program (no shell) and times it; the peak memory is the child's.
ChildRun runChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ChildRun out;
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return out;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return out;
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.peakKiB = usage.ru_maxrss;
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

ChildRun bestChild(int runs, const std::vector<std::string>& argv) {
  ChildRun bestRun;
  bestRun.seconds = 1e300;
  for (int r = 0; r < runs; ++r) {
    const ChildRun run = runChild(argv);
    if (!run.ok) return run;
    if (run.seconds < bestRun.seconds) bestRun = run;
  }
  return bestRun;
}

void row(const char* what, double audioSeconds, double wallSeconds, long peakKiB) {
  std::printf("%-44s %8.3f s  %9.1f x real time  peak %6.1f MiB\n", what, wallSeconds, audioSeconds / wallSeconds,
              peakKiB / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  double minutes = 10;
  std::string sox = "sox";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--minutes")) minutes = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--sox")) sox = argv[i + 1];
  }

  const fs::path dir = platform::paths::temporaryDirectory() / ("audio-bench-" + platform::uuidString());
  fs::create_directories(dir);
  const fs::path input = dir / "input-44k1-stereo.wav";
  const double audioSeconds = minutes * 60;
  {
    // Speech-like content: a few tones under a slow envelope, plus noise.
    const auto frames = static_cast<size_t>(audioSeconds * 44100);
    platform::audio::AudioFileWriter writer(input, platform::audio::AudioFileType::wav,
                                            platform::audio::AudioFileEncoding::pcm16, 44100, 2);
    std::vector<float> block(2 * 44100);
    uint32_t seed = 12345;
    for (size_t at = 0; at < frames; at += 44100) {
      const size_t n = std::min<size_t>(44100, frames - at);
      for (size_t i = 0; i < n; ++i) {
        const double t = double(at + i) / 44100;
        seed = seed * 1664525u + 1013904223u;
        const double noise = (seed >> 8) / double(1 << 24) - 0.5;
        const double v = (0.3 + 0.2 * std::sin(2 * M_PI * 3 * t)) *
                             (0.5 * std::sin(2 * M_PI * 220 * t) + 0.3 * std::sin(2 * M_PI * 1250 * t)) +
                         0.02 * noise;
        block[2 * i] = static_cast<float>(v);
        block[2 * i + 1] = static_cast<float>(0.8 * v);
      }
      writer.write(block.data(), n);
    }
    writer.close();
  }
  std::printf("input: %.0f s of 44.1 kHz stereo 16-bit WAV (%.1f MiB); best of %d runs\n\n", audioSeconds,
              fs::file_size(input) / 1048576.0, runs);

  std::printf("Conversion to 16 kHz mono 32-bit float\n");
  // sox runs first, while this process is small: a spawned child's peak
  // memory counts the parent's pages it started from.
  const std::string soxOut = (dir / "sox-out.raw").string();
  double soxHigh = 0;
  bool haveSox = true;
  for (const auto& [label, quality] : {std::pair{"sox rate -h (high quality, its default)", "-h"},
                                       std::pair{"sox rate -v (very high quality)", "-v"}}) {
    const ChildRun run =
        bestChild(runs, {sox, input.string(), "-t", "f32", "-c", "1", soxOut, "rate", quality, "16000"});
    if (!run.ok) {
      std::printf("%-44s (not run: %s not found or failed)\n", label, sox.c_str());
      haveSox = false;
      break;
    }
    row(label, audioSeconds, run.seconds, run.peakKiB);
    if (std::string(quality) == "-h") soxHigh = run.seconds;
  }
  size_t samples = 0;
  const double inMemory = best(runs, [&] { samples = sonavek::AudioConverter().resampleAudioFile(input).size(); });
  row("AudioConverter.resampleAudioFile (memory)", audioSeconds, inMemory, peakResidentKiB());

  const double diskBacked = best(runs, [&] {
    auto result = sonavek::AudioSourceFactory().makeDiskBackedSource(input, 16000);
    samples = static_cast<size_t>(result.source.sampleCount());
    result.source.cleanup();
  });
  row("AudioSourceFactory.makeDiskBackedSource (disk)", audioSeconds, diskBacked, peakResidentKiB());

  if (haveSox) {
    std::printf("ratio to sox -h (higher is faster): memory %.2f, disk %.2f\n", soxHigh / inMemory,
                soxHigh / diskBacked);
  }
  std::printf("output samples: %zu\n\n", samples);

  std::printf("Log-mel spectrogram of 60 s at 16 kHz (128 bands, nFFT 512, window 400, hop 160)\n");
  const auto audio60 = sonavek::AudioConverter().resampleAudioFile(input);
  const std::vector<float> minute(audio60.begin(), audio60.begin() + std::min<size_t>(audio60.size(), 16000 * 60));
  const double melSeconds = minute.size() / 16000.0;
  sonavek::AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.960464477539063e-08f,
                                   sonavek::AudioMelSpectrogram::LogFloorMode::additive, false);
  const double flat = best(runs, [&] { (void)mel.computeFlat(minute, 0); });
  row("computeFlat (band-major)", melSeconds, flat, peakResidentKiB());
  const double transposed = best(runs, [&] { (void)mel.computeFlatTransposed(minute, 0); });
  row("computeFlatTransposed (frame-major)", melSeconds, transposed, peakResidentKiB());
  const double nested = best(runs, [&] { (void)mel.compute(minute); });
  row("compute (nested)", melSeconds, nested, peakResidentKiB());

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

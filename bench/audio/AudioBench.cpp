// Throughput and memory of the audio input road, in audio seconds per wall
// second:
//   - a 10-minute 44.1 kHz stereo file converted to 16 kHz mono, in memory
//     and disk-backed, beside a plain libsndfile + libsoxr loop doing the
//     same work in this process (and beside sox, for reference);
//   - the log-mel spectrogram of 60 s of 16 kHz audio: AudioMelSpectrogram
//     and the model runtime's log-mel operation (the one transcription uses).
// Each time is the best of several runs. Memory is what one conversion adds
// to the process at its peak (its high-water mark reset before each run),
// or the child's peak for sox.
//
// Usage: bench_audio [--runs N] [--minutes M] [--sox PATH]

#include "bench/Progress.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"
#include "Sonavek/Shared/Audio/AudioSourceFactory.hpp"
#include "Platform/ML/Model.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include <sndfile.h>
#include <soxr.h>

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

// Declared here because posix_spawnp below needs the current environment to pass to the child, so
// sox sees the same PATH and variables as this process.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the number after the first line of /proc/self/status that starts with `key` (the key
// includes its colon); std::stol skips the padding and stops at the " kB" unit, so the value is in
// KiB. It returns -1 when no line matches or the file cannot be read.
long statusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

struct Run {
  // Starts huge so the first run's time always replaces it through std::min.
  double seconds = 1e300;  ///< best wall time
  long addedKiB = 0;       ///< largest rise of the resident set over its level before the call
};

/// Best wall time of `runs` calls, and the most memory one call added.
Run best(int runs, const std::function<void()>& body) {
  Run out;
  for (int r = 0; r < runs; ++r) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark to the current level
    const long before = statusKiB("VmRSS:");
    const auto t0 = Clock::now();
    body();
    out.seconds = std::min(out.seconds, std::chrono::duration<double>(Clock::now() - t0).count());
    // VmHWM is the highest resident level since the reset above, so this catches memory freed
    // again before the call returns; subtracting VmRSS from before leaves only what the call
    // added.
    out.addedKiB = std::max(out.addedKiB, statusKiB("VmHWM:") - before);
  }
  return out;
}

/// The plain loop: libsndfile reads a second at a time, the channels are
/// averaged, and one libsoxr resampler streams into the result.
std::vector<float> plainLoop(const fs::path& path, double targetRate, bool veryHigh) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  const size_t channels = static_cast<size_t>(info.channels);
  // For the bench's 44.1 kHz input this is 16000 / 44100, about 0.3628 output samples per input
  // frame.
  const double ratio = targetRate / info.samplerate;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(veryHigh ? SOXR_VHQ : SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  // One channel only, because the channels are averaged into mono before resampling; the runtime
  // spec asks libsoxr for a single thread.
  soxr_t soxr = soxr_create(info.samplerate, targetRate, 1, nullptr, &io, &quality, &runtime);
  std::vector<float> out;
  // Sized for the whole output up front, so the inserts below do not reallocate: 600 s of 44.1 kHz
  // input gives 26,460,000 frames, times 0.3628 is 9,600,000 samples, plus 64 spare.
  out.reserve(static_cast<size_t>(std::ceil(double(info.frames) * ratio)) + 64);
  const size_t chunk = static_cast<size_t>(info.samplerate);
  // Buffers for one second of input; the resampled buffer holds one second of output plus slack
  // (16000 + 64 at 44.1 kHz), so most calls drain in one pass.
  std::vector<float> interleaved(chunk * channels), mono(chunk), resampled(static_cast<size_t>(chunk * ratio) + 64);
  for (;;) {
    const sf_count_t n = sf_readf_float(file, interleaved.data(), static_cast<sf_count_t>(chunk));
    for (sf_count_t i = 0; i < n; ++i) {
      float v = 0;
      for (size_t c = 0; c < channels; ++c) v += interleaved[size_t(i) * channels + c];
      mono[size_t(i)] = v / static_cast<float>(channels);
    }
    size_t done = 0;
    // A read of zero or fewer frames means the end of the file (or an error), and a null input
    // tells libsoxr to flush the samples it still holds.
    const float* in = n > 0 ? mono.data() : nullptr;  // null: flush
    // Feeds the current chunk until libsoxr has taken all of it; `used` counts the input frames
    // consumed by each call and `done` the output samples written.
    for (size_t fed = 0;;) {
      size_t used = 0;
      soxr_process(soxr, in ? in + fed : nullptr, n > 0 ? size_t(n) - fed : 0, &used, resampled.data(),
                   resampled.size(), &done);
      out.insert(out.end(), resampled.begin(), resampled.begin() + static_cast<ptrdiff_t>(done));
      fed += used;
      // With input, the loop ends only once every frame is consumed and the last call did not fill
      // the output buffer, since a full buffer may mean more output is waiting. When flushing, it
      // repeats until a call yields nothing.
      if (n > 0 ? fed >= size_t(n) && done < resampled.size() : done == 0) break;
    }
    // Only the flush pass ends the outer loop, so the tail always reaches `out` before the
    // resampler is deleted.
    if (n <= 0) break;
  }
  soxr_delete(soxr);
  sf_close(file);
  return out;
}

struct ChildRun {
  double seconds = 0;
  // A failed spawn or wait returns these defaults, so the caller sees ok false and no peak.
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
  // posix_spawnp searches PATH, so a bare "sox" works; no shell is involved, so the arguments need
  // no quoting.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return out;
  int status = 0;
  struct rusage usage {};
  // wait4 returns the child's own resource usage; on Linux ru_maxrss is in KiB, which matches the
  // in-process figures.
  if (wait4(pid, &status, 0, &usage) != pid) return out;
  // The time includes the spawn itself, not just the conversion.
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
    // The first failing run is returned as is, so a missing or broken program stops the repeats at
    // once.
    if (!run.ok) return run;
    if (run.seconds < bestRun.seconds) bestRun = run;
  }
  return bestRun;
}

void row(const char* what, double audioSeconds, double wallSeconds, long peakKiB) {
  // Speed is audio seconds over wall seconds: 600 s of audio converted in 2 s prints 300.0 x real
  // time.
  std::printf("%-48s %8.3f s  %9.1f x real time  memory %6.1f MiB\n", what, wallSeconds, audioSeconds / wallSeconds,
              peakKiB / 1024.0);
}

/// A one-operation model: the runtime's log-mel front end with the
/// transcription settings, over `samples` of audio.
std::shared_ptr<platform::ml::Model> logMelModel(const fs::path& dir, int64_t samples) {
  namespace ml = platform::ml;
  fixtures::ModelBuilder b("LogMelBench");
  // The audio input is fixed at exactly `samples` long, so the model must be built for the buffer
  // it will be given.
  b.input("audio", ml::ArrayDataType::float32, {1, samples}).input("length", ml::ArrayDataType::int32, {1});
  // These settings are the ones in the printed heading (16 kHz, 512-point FFT, 400-sample window,
  // 160-sample hop, 128 bands, 0.97 pre-emphasis) and the ones given to AudioMelSpectrogram below,
  // so the two timings do the same work.
  b.op("log_mel", {"audio", "length"}, {"mel"},
       fixtures::Attributes{{"sampleRate", int64_t{16000}}, {"nFFT", int64_t{512}}, {"winLength", int64_t{400}},
                            {"hopLength", int64_t{160}},    {"nMels", int64_t{128}}, {"preemphasis", 0.97}});
  b.output("mel", ml::ArrayDataType::float32, {});
  return ml::Model::load(b.writeCompiled(dir));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  double minutes = 10;
  std::string sox = "sox";
  // Flags are read in pairs; unknown flags are ignored, and a trailing flag without a value is
  // never read. A runs value below 1 (or one atoi cannot parse) becomes 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--minutes")) minutes = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--sox")) sox = argv[i + 1];
  }

  benchprogress::begin();
  // A fresh uuid-named directory, so concurrent runs do not overwrite each other's input and
  // outputs.
  const fs::path dir = platform::paths::temporaryDirectory() / ("audio-bench-" + platform::uuidString());
  fs::create_directories(dir);
  benchprogress::note("writing %.0f minutes of 44.1 kHz stereo input", minutes);
  const fs::path input = dir / "input-44k1-stereo.wav";
  const double audioSeconds = minutes * 60;
  {
    // Speech-like content: a few tones under a slow envelope, plus noise.
    const auto frames = static_cast<size_t>(audioSeconds * 44100);
    platform::audio::AudioFileWriter writer(input, platform::audio::AudioFileType::wav,
                                            platform::audio::AudioFileEncoding::pcm16, 44100, 2);
    // One second of interleaved stereo; the last block is written with only its `n` valid frames.
    std::vector<float> block(2 * 44100);
    uint32_t seed = 12345;
    for (size_t at = 0; at < frames; at += 44100) {
      const size_t n = std::min<size_t>(44100, frames - at);
      for (size_t i = 0; i < n; ++i) {
        const double t = double(at + i) / 44100;
        // A linear congruential generator with a fixed seed, so every run writes the same noise;
        // its top 24 bits are scaled below to the range [-0.5, 0.5).
        seed = seed * 1664525u + 1013904223u;
        const double noise = (seed >> 8) / double(1 << 24) - 0.5;
        // A 3 Hz envelope between 0.1 and 0.5 multiplies tones at 220 Hz and 1250 Hz, and the
        // noise adds at most 0.01 either way.
        const double v = (0.3 + 0.2 * std::sin(2 * M_PI * 3 * t)) *
                             (0.5 * std::sin(2 * M_PI * 220 * t) + 0.3 * std::sin(2 * M_PI * 1250 * t)) +
                         0.02 * noise;
        block[2 * i] = static_cast<float>(v);
        // The right channel is 0.8 of the left, so the channels differ and the mono average is 0.9
        // of the left.
        block[2 * i + 1] = static_cast<float>(0.8 * v);
      }
      writer.write(block.data(), n);
    }
    writer.close();
  }
  std::printf("input: %.0f s of 44.1 kHz stereo 16-bit WAV (%.1f MiB); best of %d runs\n\n", audioSeconds,
              fs::file_size(input) / 1048576.0, runs);

  // 32-bit float at 16 kHz is 64,000 bytes per second; 600 s gives 38,400,000 bytes, about 36.6
  // MiB.
  std::printf("Conversion to 16 kHz mono 32-bit float (output %.1f MiB)\n", audioSeconds * 16000 * 4 / 1048576.0);
  // sox runs first, while this process is small: a spawned child's peak
  // memory counts the parent's pages it started from.
  const std::string soxOut = (dir / "sox-out.raw").string();
  // If the first sox quality fails, the break skips the second, since the same program would fail
  // again.
  for (const auto& [label, quality] : {std::pair{"sox rate -h (high quality)", "-h"},
                                       std::pair{"sox rate -v (very high quality)", "-v"}}) {
    benchprogress::note("%s, best of %d", label, runs);
    const ChildRun run =
        bestChild(runs, {sox, input.string(), "-t", "f32", "-c", "1", soxOut, "rate", quality, "16000"});
    if (!run.ok) {
      std::printf("%-48s (not run: %s not found or failed)\n", label, sox.c_str());
      break;
    }
    row(label, audioSeconds, run.seconds, run.peakKiB);
  }
  // Each conversion below overwrites this, so the disk-backed count, the last one taken, sets the
  // output size used in the memory ratios.
  size_t samples = 0;
  benchprogress::note("plain loop, high quality, best of %d", runs);
  const Run loopHigh = best(runs, [&] { samples = plainLoop(input, 16000, false).size(); });
  row("plain libsndfile+libsoxr loop, high quality", audioSeconds, loopHigh.seconds, loopHigh.addedKiB);
  benchprogress::note("plain loop, very high quality, best of %d", runs);
  const Run loopVeryHigh = best(runs, [&] { samples = plainLoop(input, 16000, true).size(); });
  row("plain libsndfile+libsoxr loop, very high quality", audioSeconds, loopVeryHigh.seconds, loopVeryHigh.addedKiB);
  benchprogress::note("AudioConverter in memory, best of %d", runs);
  const Run inMemory = best(runs, [&] { samples = sonavek::AudioConverter().resampleAudioFile(input).size(); });
  row("AudioConverter.resampleAudioFile (memory)", audioSeconds, inMemory.seconds, inMemory.addedKiB);
  benchprogress::note("disk-backed source, best of %d", runs);
  const Run diskBacked = best(runs, [&] {
    auto result = sonavek::AudioSourceFactory().makeDiskBackedSource(input, 16000);
    samples = static_cast<size_t>(result.source.sampleCount());
    // cleanup() runs inside the timed body, so its cost is part of each disk-backed run.
    result.source.cleanup();
  });
  row("AudioSourceFactory.makeDiskBackedSource (disk)", audioSeconds, diskBacked.seconds, diskBacked.addedKiB);
  // Four bytes per float sample, in KiB to match the addedKiB figures.
  const double outputKiB = double(samples) * 4 / 1024;
  // Each road is set against the plain loop at the quality named in the printout: the memory road
  // against very high, the disk road against high.
  std::printf("time over the plain loop at the same quality (lower is better): memory road %.2fx (very high), "
              "disk road %.2fx (high)\n",
              inMemory.seconds / loopVeryHigh.seconds, diskBacked.seconds / loopHigh.seconds);
  std::printf("memory over the output's size: memory road %.2fx, plain loop %.2fx\n", inMemory.addedKiB / outputKiB,
              loopVeryHigh.addedKiB / outputKiB);
  std::printf("output samples: %zu\n\n", samples);

  std::printf("Log-mel spectrogram of 60 s at 16 kHz (128 bands, nFFT 512, window 400, hop 160)\n");
  benchprogress::note("converting the input for the spectrograms");
  // The whole input is converted again here, outside any timing, and only its first 60 s (or all
  // of it if shorter) is kept.
  const auto audio60 = sonavek::AudioConverter().resampleAudioFile(input);
  const std::vector<float> minute(audio60.begin(), audio60.begin() + std::min<size_t>(audio60.size(), 16000 * 60));
  // The speeds below use this length, which is under 60 s when the input is shorter than a minute.
  const double melSeconds = minute.size() / 16000.0;
  sonavek::AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.960464477539063e-08f,
                                   sonavek::AudioMelSpectrogram::LogFloorMode::additive, false);
  benchprogress::note("log-mel computeFlat, best of %d", runs);
  // The result is discarded; only the time and the memory the call adds are measured.
  const Run flat = best(runs, [&] { (void)mel.computeFlat(minute, 0); });
  row("AudioMelSpectrogram computeFlat (band-major)", melSeconds, flat.seconds, flat.addedKiB);
  benchprogress::note("log-mel computeFlatTransposed, best of %d", runs);
  const Run transposed = best(runs, [&] { (void)mel.computeFlatTransposed(minute, 0); });
  row("AudioMelSpectrogram computeFlatTransposed", melSeconds, transposed.seconds, transposed.addedKiB);
  benchprogress::note("log-mel compute, best of %d", runs);
  const Run nested = best(runs, [&] { (void)mel.compute(minute); });
  row("AudioMelSpectrogram compute (nested)", melSeconds, nested.seconds, nested.addedKiB);
  {
    namespace ml = platform::ml;
    const auto n = static_cast<int64_t>(minute.size());
    benchprogress::note("log_mel operation: building the model");
    // Built for exactly this many samples, so the `audio` array below matches the model's fixed
    // input shape.
    auto model = logMelModel(dir / "models", n);
    ml::MultiArray audio({1, n}, ml::ArrayDataType::float32), length({1}, ml::ArrayDataType::int32);
    audio.assign(minute);
    // The length input gives the full sample count, so the operation covers the same minute as
    // computeFlat.
    length.setValue(0, static_cast<double>(n));
    const auto features = ml::DictionaryFeatureProvider::fromArrays({{"audio", audio}, {"length", length}});
    benchprogress::note("log_mel operation, best of %d", runs);
    const Run op = best(runs, [&] { (void)model->prediction(features); });
    row("model runtime log_mel operation", melSeconds, op.seconds, op.addedKiB);
    // A ratio above 1 means the runtime operation is slower than computeFlat on the same minute.
    std::printf("log_mel operation over computeFlat: %.2fx\n", op.seconds / flat.seconds);
  }

  // The error_code overload keeps a failed removal of the temporary directory from throwing at the
  // end.
  std::error_code ec;
  fs::remove_all(dir, ec);
  benchprogress::note("done");
  return 0;
}

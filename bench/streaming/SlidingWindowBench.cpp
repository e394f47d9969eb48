// Whole-program timing of SlidingWindowAsrManager on rendered tone-language
// audio (the v3 fixture set, default settings).
//
// Every length runs in a fresh child process, so each reports its own peak
// resident memory. The child streams the recording in 0.1 s buffers, keeping
// at most one window (15 s) of audio ahead of what the recogniser has
// received, as a live source that is faster than real time would; each
// window's processing time comes from the recogniser's own "Chunk" log
// line. Output: one table row per length with the median and slowest window
// against the 11 s each window advances, the time from the last buffer to
// finish()'s return, the peak resident memory in total and above the memory
// held once the models were loaded, and whether the transcript was exact.

#include "bench/Progress.hpp"
#include "Sonavek/ASR/Parakeet/AsrModels.hpp"
#include "Sonavek/ASR/Parakeet/ParakeetVocabulary.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Executor.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/System/Host.hpp"
#include "Platform/System/SystemLog.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tone = fixtures::parakeet;

namespace {

std::vector<std::string> words(double seconds) {
  const double perWord = double(tone::burstFrames + tone::gapFrames) * 0.08;
  const auto count = static_cast<size_t>((seconds - 0.32) / perWord);
  const std::vector<std::string> vocabulary{"zero", "one", "two",   "three", "four", "five", "six",
                                            "seven", "eight", "nine", "yes", "no"};
  std::mt19937 rng(7);
  std::vector<std::string> out;
  while (out.size() < count) out.push_back(vocabulary[rng() % vocabulary.size()]);
  return out;
}

std::string joined(const std::vector<std::string>& w) {
  std::string s;
  for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

double mb(uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

/// Collects the processing time of every window from the "Chunk" lines.
class WindowTimes : public platform::system::LogSink {
 public:
  bool isEnabled(platform::system::LogType) const override { return true; }
  void emit(const std::string&, const std::string& category, platform::system::LogType,
            std::string_view message) override {
    if (category != "SlidingWindowASR" || message.rfind("Chunk ", 0) != 0) return;
    const auto at = message.rfind("time: ");
    if (at == std::string_view::npos) return;
    std::lock_guard lock(m_);
    seconds_.push_back(std::stod(std::string(message.substr(at + 6))));
  }
  std::vector<double> seconds() const {
    std::lock_guard lock(m_);
    return seconds_;
  }

 private:
  mutable std::mutex m_;
  std::vector<double> seconds_;
};

// Child: stream one length, print
// "<audio s> <windows> <median window s> <slowest window s> <finish s> <peak MB> <base MB> <ok>".
int runOne(const std::filesystem::path& modelFolder, double seconds) {
  const tone::Layout layout = tone::layout(tone::Version::v3);
  sonavek::AsrModels models;
  models.preprocessor = platform::ml::Model::load(modelFolder / layout.preprocessorFile);
  models.encoder = platform::ml::Model::load(modelFolder / layout.encoderFiles[0]);
  models.decoder = platform::ml::Model::load(modelFolder / layout.decoderFile);
  models.joint = platform::ml::Model::load(modelFolder / layout.jointFile);
  models.vocabulary = *sonavek::ParakeetVocabulary::parse(tone::vocabularyJson(tone::Version::v3));
  models.version = sonavek::AsrModelVersion::v3;

  const auto spoken = words(seconds);
  const std::vector<float> samples = tone::renderWords(spoken);
  auto times = std::make_shared<WindowTimes>();
  platform::system::SystemLog::setSink(times);

  sonavek::SlidingWindowAsrManager manager;
  manager.loadModels(models);
  platform::Executor::shared().drain();
  const uint64_t base = platform::system::residentMemoryBytes().value_or(0);
  manager.startStreaming();
  const size_t tenth = 1600;
  const auto format = platform::audio::AudioFormat::standard(16000, 1);
  for (size_t at = 0; at < samples.size(); at += tenth) {
    // Keep at most one window of audio queued ahead of the recogniser.
    while (int64_t(at) - (manager.bufferStartIndex() + int64_t(manager.bufferedSampleCount())) > 240000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const size_t n = std::min(tenth, samples.size() - at);
    platform::audio::PCMBuffer buffer(format, uint32_t(n));
    buffer.setFrameLength(uint32_t(n));
    std::copy(samples.begin() + std::ptrdiff_t(at), samples.begin() + std::ptrdiff_t(at + n), buffer.floatChannelData(0));
    manager.streamAudio(buffer);
  }
  const auto lastBuffer = std::chrono::steady_clock::now();
  const std::string text = manager.finish();
  const double finishSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - lastBuffer).count();
  const uint64_t peak = platform::system::peakResidentMemoryBytes().value_or(0);
  std::vector<double> windows = times->seconds();
  std::sort(windows.begin(), windows.end());
  const double median = windows.empty() ? 0 : windows[windows.size() / 2];
  const double slowest = windows.empty() ? 0 : windows.back();
  std::printf("%.1f %zu %.4f %.4f %.4f %.1f %.1f %d\n", double(samples.size()) / 16000.0, windows.size(), median,
              slowest, finishSeconds, mb(peak), mb(base), text == joined(spoken) ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--one") return runOne(argv[2], std::stod(argv[3]));

  benchprogress::begin();
  const auto dir = platform::paths::temporaryDirectory() / ("bench-sliding-window-" + platform::uuidString());
  const auto modelFolder = dir / "models";
  benchprogress::note("writing the v3 fixture set");
  tone::writeModelSet(modelFolder, tone::Version::v3);

  std::printf("| audio | windows | median window ms | slowest window ms | advance / slowest window | "
              "last buffer to finish() ms | peak RSS (MB) | above models (MB) | exact |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (double seconds : {60.0, 300.0, 600.0}) {
    const std::string command =
        std::string(argv[0]) + " --one '" + modelFolder.string() + "' " + std::to_string(seconds);
    benchprogress::note("rendering and streaming %.0f s in a process of its own", seconds);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return 1;
    double audio = 0, median = 0, slowest = 0, finish = 0, peak = 0, base = 0;
    size_t windows = 0;
    int exact = 0;
    const int n = std::fscanf(pipe, "%lf %zu %lf %lf %lf %lf %lf %d", &audio, &windows, &median, &slowest, &finish,
                              &peak, &base, &exact);
    pclose(pipe);
    if (n != 8) {
      std::fprintf(stderr, "run failed: %s\n", command.c_str());
      return 1;
    }
    std::printf("| %.0f s | %zu | %.1f | %.1f | %.0fx | %.1f | %.1f | %.1f | %s |\n", audio, windows, median * 1000,
                slowest * 1000, slowest > 0 ? 11.0 / slowest : 0.0, finish * 1000, peak, peak - base,
                exact ? "yes" : "NO");
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  benchprogress::note("done");
  return 0;
}

// Timing of the Parakeet Unified recognisers on the Unified fixture set.
//
// Streaming: for each window geometry (chunks of 1040, 560, 160 and 560 ms),
// 60 s of rendered words are fed one chunk at a time and every window is
// timed (each call of processBufferedAudio decodes one). The encoder sees
// (left + chunk + right) / chunk times the audio; the aim is every window
// in under a fifth of its chunk. Output: median, 99th-percentile and
// slowest window against the chunk, and whether the text came out exact.
//
// Batch: 60 s and 10 minutes, each in a fresh child process so that it
// reports its own peak memory: audio seconds per wall second of
// `transcribe`, the peak resident memory and the part of it above the
// loaded models, and exactness.
//
// Run: build/bench/streaming/bench_unified

#include "bench/Progress.hpp"
#include "Sonavek/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonavek/Unified/UnifiedAsrManager.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/UnifiedFixture.hpp"

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/System/Host.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace tone = fixtures::parakeet;
namespace uni = fixtures::unified;
using Clock = std::chrono::steady_clock;

namespace {

sonavek::UnifiedConfig geometry(int64_t chunk, int64_t right) { return {70, chunk, right, 16000, 1280, 128, 2, 640, 1024, 10}; }

/// Words for `seconds` of audio, drawn with a fixed seed, at most two alike in a row.
std::vector<std::string> words(double seconds) {
  std::mt19937 rng(17);
  std::uniform_int_distribution<size_t> pick(0, tone::toneWords().size() - 1);
  std::vector<std::string> out;
  const double perSlot = double(tone::burstFrames + tone::gapFrames) * 0.08;
  while (double(out.size() + 1) * perSlot < seconds) {
    const std::string w = tone::toneWords()[pick(rng)].text;
    if (out.size() >= 2 && out[out.size() - 1] == w && out[out.size() - 2] == w) continue;
    out.push_back(w);
  }
  return out;
}

std::string joined(const std::vector<std::string>& spoken) {
  std::string text;
  for (const auto& w : spoken) {
    const std::string piece = tone::toneWords()[*tone::wordIndex(w)].piece;
    const std::string mark = "\xE2\x96\x81";
    text += piece.rfind(mark, 0) == 0 ? " " + piece.substr(mark.size()) : piece;
  }
  return text.empty() ? text : text.substr(1);
}

double mb(uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

int runBatch(const std::filesystem::path& models, double seconds) {
  const auto spoken = words(seconds);
  const std::vector<float> samples = uni::renderWords(spoken);
  sonavek::UnifiedAsrManager manager(std::nullopt, geometry(13, 13), sonavek::UnifiedEncoderPrecision::int8);
  manager.loadModelsFrom(models);
  const uint64_t base = platform::system::residentMemoryBytes().value_or(0);
  const auto start = Clock::now();
  const std::string text = manager.transcribe(samples);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t peak = platform::system::peakResidentMemoryBytes().value_or(0);
  std::printf("%.1f %.4f %.1f %.1f %d\n", double(samples.size()) / 16000.0, wall, mb(peak), mb(base),
              text == joined(spoken) ? 1 : 0);
  return 0;
}

void streamingRows(const std::filesystem::path& models) {
  benchprogress::note("rendering 60 s of words");
  const auto spoken = words(60.0);
  const std::vector<float> samples = uni::renderWords(spoken);
  std::printf("| geometry | chunk ms | windows | median ms | p99 ms | slowest ms | chunk / slowest | exact |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const auto& [chunk, right] : std::vector<std::pair<int64_t, int64_t>>{{13, 13}, {7, 7}, {2, 2}, {7, 1}}) {
    const auto config = geometry(chunk, right);
    benchprogress::note("%s: loading and streaming 60 s", config.contextSuffix().c_str());
    sonavek::StreamingUnifiedAsrManager manager(std::nullopt, config, sonavek::UnifiedEncoderPrecision::int8);
    manager.loadModelsFrom(models);
    const auto format = platform::audio::AudioFormat::standard(16000, 1);
    std::vector<double> times;
    const size_t step = static_cast<size_t>(config.chunkSamples());
    for (size_t at = 0; at < samples.size(); at += step) {
      const size_t n = std::min(step, samples.size() - at);
      platform::audio::PCMBuffer buffer(format, uint32_t(n));
      buffer.setFrameLength(uint32_t(n));
      std::copy(samples.begin() + std::ptrdiff_t(at), samples.begin() + std::ptrdiff_t(at + n),
                buffer.floatChannelData(0));
      manager.appendAudio(buffer);
      const int64_t before = manager.processedChunks();
      const auto t0 = Clock::now();
      manager.processBufferedAudio();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const int64_t windows = manager.processedChunks() - before;
      for (int64_t k = 0; k < windows; ++k) times.push_back(ms / double(windows));
    }
    const bool exact = manager.finish() == joined(spoken);
    std::sort(times.begin(), times.end());
    const double chunkMs = double(config.chunkSamples()) * 1000.0 / 16000.0;
    const double median = times.empty() ? 0 : times[times.size() / 2];
    const double p99 = times.empty() ? 0 : times[std::min(times.size() - 1, times.size() * 99 / 100)];
    const double slowest = times.empty() ? 0 : times.back();
    std::printf("| %s | %.0f | %zu | %.2f | %.2f | %.2f | %.0fx | %s |\n", config.contextSuffix().c_str(), chunkMs,
                times.size(), median, p99, slowest, slowest > 0 ? chunkMs / slowest : 0.0, exact ? "yes" : "NO");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--batch") return runBatch(argv[2], std::stod(argv[3]));

  benchprogress::begin();
  const auto dir = platform::paths::temporaryDirectory() / ("bench-unified-" + platform::uuidString());
  const auto models = dir / "models";
  benchprogress::note("writing the unified fixture set");
  uni::writeModelSet(models);
  streamingRows(models);

  std::printf("\n| batch audio | wall s | audio s / wall s | peak RSS (MB) | above models (MB) | exact |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (double seconds : {60.0, 600.0}) {
    const std::string command = std::string(argv[0]) + " --batch '" + models.string() + "' " + std::to_string(seconds);
    benchprogress::note("rendering and transcribing %.0f s at once in a process of its own", seconds);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return 1;
    double audio = 0, wall = 0, peak = 0, base = 0;
    int exact = 0;
    const int n = std::fscanf(pipe, "%lf %lf %lf %lf %d", &audio, &wall, &peak, &base, &exact);
    pclose(pipe);
    if (n != 5) {
      std::fprintf(stderr, "run failed: %s\n", command.c_str());
      return 1;
    }
    std::printf("| %.0f s | %.2f | %.0f | %.1f | %.1f | %s |\n", audio, wall, wall > 0 ? audio / wall : 0.0, peak,
                peak - base, exact ? "yes" : "NO");
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  benchprogress::note("done");
  return 0;
}

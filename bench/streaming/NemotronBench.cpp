// Timing of the English Nemotron recogniser on its fixture sets.
//
// For each chunk size (560, 1120, 2240 ms) and each decoding path (the fused
// decoder_joint and the separate decoder + joint), 60 s of rendered words
// are fed one chunk at a time and every chunk is timed; then half a chunk of
// silence is fed and finish() is timed (it decodes that rest padded to a
// chunk). Both
// the small geometry the fixture's metadata.json declares and the
// recogniser's defaults (no metadata.json: 24-layer caches, 1024-wide
// encoder frames, 2 × 640 decoder state) are measured. The aim: each chunk
// in under a tenth of its duration.
//
// Run: build/bench/streaming/bench_nemotron

#include "Sonavek/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "tools/FixtureModels/NemotronFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Environment.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace tone = fixtures::parakeet;
namespace nemo = fixtures::nemotron;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> benchWords(double seconds) {
  std::mt19937 rng(23);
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

std::string benchText(const std::vector<std::string>& spoken) {
  std::string text;
  const std::string mark = "\xE2\x96\x81";
  for (const auto& w : spoken) {
    const std::string piece = tone::toneWords()[*tone::wordIndex(w)].piece;
    text += piece.rfind(mark, 0) == 0 ? " " + piece.substr(mark.size()) : piece;
  }
  return text.empty() ? text : text.substr(1);
}

platform::audio::PCMBuffer benchBuffer(const float* samples, size_t n) {
  platform::audio::PCMBuffer buffer(platform::audio::AudioFormat::standard(16000, 1), uint32_t(n));
  buffer.setFrameLength(uint32_t(n));
  std::copy(samples, samples + n, buffer.floatChannelData(0));
  return buffer;
}

void row(const std::filesystem::path& folder, int ms, const char* geometry, const char* path,
         const std::vector<std::string>& spoken, std::vector<float> samples) {
  platform::ml::ModelConfiguration cpu;
  cpu.computeUnits = platform::ml::ComputeUnits::cpuOnly;
  sonavek::StreamingNemotronAsrManager manager(cpu, sonavek::NemotronChunkSizes::fromRawValue(ms));
  manager.loadModelsFrom(folder);
  const size_t step = static_cast<size_t>(manager.config().chunkSamples());
  // Whole chunks, then half a chunk of silence for finish() to pad and decode.
  samples.resize((samples.size() + step - 1) / step * step + step / 2, 0.0f);
  std::vector<double> times;
  size_t at = 0;
  for (; at + step <= samples.size(); at += step) {
    manager.appendAudio(benchBuffer(samples.data() + at, step));
    const auto t0 = Clock::now();
    manager.processBufferedAudio();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const size_t rest = samples.size() - at;
  if (rest > 0) manager.appendAudio(benchBuffer(samples.data() + at, rest));
  const auto t0 = Clock::now();
  const std::string text = manager.finish();
  const double finishMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const bool exact = text == benchText(spoken);
  std::sort(times.begin(), times.end());
  const double median = times.empty() ? 0 : times[times.size() / 2];
  const double slowest = times.empty() ? 0 : times.back();
  std::printf("| %d | %s | %s | %zu | %.2f | %.2f | %.0fx | %.2f | %s |\n", ms, geometry, path, times.size(), median,
              slowest, slowest > 0 ? double(ms) / slowest : 0.0, finishMs, exact ? "yes" : "NO");
  std::fflush(stdout);
}

}  // namespace

int main() {
  const auto dir = platform::paths::temporaryDirectory() / ("bench-nemotron-" + platform::uuidString());
  std::printf("| chunk ms | geometry | decoding | chunks | median ms | slowest ms | chunk / slowest | finish ms | exact |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const int ms : {560, 1120, 2240}) {
    const auto spoken = benchWords(60.0);
    const std::vector<float> samples = tone::renderWords(spoken);
    for (const bool metadata : {true, false}) {
      for (const bool fused : {true, false}) {
        nemo::Variant v;
        v.withMetadata = metadata;
        v.fused = fused;
        const auto folder = dir / (std::to_string(ms) + (metadata ? "-small" : "-default") + (fused ? "-fused" : "-separate"));
        nemo::writeModelSet(folder, ms, v);
        row(folder, ms, metadata ? "small" : "default", fused ? "fused" : "separate", spoken, samples);
        std::filesystem::remove_all(folder);
      }
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}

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

#include "bench/Progress.hpp"
#include "Sonavek/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "bench/streaming/ToneBench.hpp"
#include "tools/FixtureModels/NemotronFixture.hpp"

#include "Platform/Core/Environment.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tone = fixtures::parakeet;
namespace nemo = fixtures::nemotron;

namespace {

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
    manager.appendAudio(tonebench::buffer(samples.data() + at, step));
    const auto t0 = tonebench::Clock::now();
    manager.processBufferedAudio();
    times.push_back(tonebench::millisSince(t0));
  }
  const size_t rest = samples.size() - at;
  if (rest > 0) manager.appendAudio(tonebench::buffer(samples.data() + at, rest));
  const auto t0 = tonebench::Clock::now();
  const std::string text = manager.finish();
  const double finishMs = tonebench::millisSince(t0);
  const bool exact = text == tonebench::text(spoken);
  const size_t chunks = times.size();
  const auto [median, slowest] = tonebench::spread(times);
  std::printf("| %d | %s | %s | %zu | %.2f | %.2f | %.0fx | %.2f | %s |\n", ms, geometry, path, chunks, median,
              slowest, slowest > 0 ? double(ms) / slowest : 0.0, finishMs, exact ? "yes" : "NO");
  std::fflush(stdout);
}

}  // namespace

int main() {
  benchprogress::begin();
  const auto dir = platform::paths::temporaryDirectory() / ("bench-nemotron-" + platform::uuidString());
  std::printf("| chunk ms | geometry | decoding | chunks | median ms | slowest ms | chunk / slowest | finish ms | exact |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const int ms : {560, 1120, 2240}) {
    benchprogress::note("rendering 60 s of words");
    const auto spoken = tonebench::words(60.0, 23);
    const std::vector<float> samples = tone::renderWords(spoken);
    for (const bool metadata : {true, false}) {
      for (const bool fused : {true, false}) {
        nemo::Variant v;
        v.withMetadata = metadata;
        v.fused = fused;
        const auto folder = dir / (std::to_string(ms) + (metadata ? "-small" : "-default") + (fused ? "-fused" : "-separate"));
        benchprogress::note("%d ms, %s geometry, %s decoding: writing the set, loading, feeding 60 s", ms,
                            metadata ? "small" : "default", fused ? "fused" : "separate");
        nemo::writeModelSet(folder, ms, v);
        row(folder, ms, metadata ? "small" : "default", fused ? "fused" : "separate", spoken, samples);
        std::filesystem::remove_all(folder);
      }
    }
  }
  std::filesystem::remove_all(dir);
  benchprogress::note("done");
  return 0;
}

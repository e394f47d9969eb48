// Timing of VadManager on the voice-activity fixture model (one thread).
//
// 1. Per chunk: 2000 chunks of rendered tone words, each timed alone; the
//    median and the 99th percentile against the chunk's 256 ms.
// 2. Segmentation: 10 minutes of utterances separated by pauses, segmented
//    whole with segmentSpeech; audio seconds per wall second (best of 3).
// Then the peak resident memory of the process.
#include "bench/Progress.hpp"
#include "Sonavek/VAD/VadManager.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/VadFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::vector<std::string>> utterancesFor(double seconds) {
  const std::vector<std::string> vocabulary{"zero", "one", "two", "three", "four", "five", "six", "yes", "no"};
  std::mt19937 rng(11);
  std::vector<std::vector<std::string>> out;
  // An utterance of 2-8 words lasts about 1-4 s, a pause of 3 slots about 2 s.
  double total = 0;
  while (total < seconds) {
    std::vector<std::string> u(2 + rng() % 7);
    for (auto& w : u) w = vocabulary[rng() % vocabulary.size()];
    total += 0.32 + 0.48 * static_cast<double>(u.size()) + 1.44;
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace

int main() {
  benchprogress::begin();
  using clock = std::chrono::steady_clock;
  const auto dir = platform::paths::temporaryDirectory() / ("bench-vad-" + platform::uuidString());
  benchprogress::note("writing and loading the voice activity fixture model");
  const auto model = platform::ml::Model::load(fixtures::vad::writeModel(dir));
  sonavek::VadManager vad(sonavek::VadConfig(), model);

  benchprogress::note("rendering 10 minutes of utterances");
  const auto ten = fixtures::vad::renderUtterances(utterancesFor(600.0), 3);
  const std::span<const float> audio(ten.samples);
  const double audioSeconds = static_cast<double>(audio.size()) / 16000.0;

  // Per chunk.
  benchprogress::note("2000 chunks, each timed alone");
  std::vector<double> ms;
  sonavek::VadState state = sonavek::VadState::initial();
  for (size_t i = 0; i < 2000; ++i) {
    const size_t at = (i * 4096) % (audio.size() - 4096);
    const auto start = clock::now();
    auto result = vad.processChunk(audio.subspan(at, 4096), state);
    ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - start).count());
    state = std::move(result.outputState);
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[ms.size() * 99 / 100];
  std::printf("per chunk (4096 samples = 256 ms): median %.3f ms (%.0fx real time), p99 %.3f ms\n", median,
              256.0 / median, p99);

  // Segmentation of ten minutes.
  double best = 1e30;
  size_t segments = 0;
  for (int run = 0; run < 3; ++run) {
    benchprogress::note("segmenting 10 minutes, run %d of 3", run + 1);
    const auto start = clock::now();
    segments = vad.segmentSpeech(audio).size();
    best = std::min(best, std::chrono::duration<double>(clock::now() - start).count());
  }
  std::printf("segmentation of %.0f s (%zu utterances, %zu segments): %.3f s, %.0f audio s per wall s\n",
              audioSeconds, ten.speech.size(), segments, best, audioSeconds / best);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  benchprogress::note("done");
  return 0;
}

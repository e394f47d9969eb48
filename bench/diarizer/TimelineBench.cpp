// Time per chunk of DiarizerTimeline as it grows over one hour of audio.
//
// Four speaker slots at 0.08 s frames; every chunk carries 1 s of finalized
// frames (12 and 13 frames alternately, 12.5 on average) and 1 s of
// tentative frames, as a streaming diarizer hands them over. Speakers take
// turns of 1-8 s with some overlap and noisy probabilities, so segments open,
// bridge and close all the time. Each run is a fresh child process, so each
// reports its own memory.
//
// Output per run (no limit, and maxStoredFrames = 10 minutes): for each
// 10-minute stretch of the hour, the median and the 99th percentile of the
// time per chunk, then the resident memory the timeline added and the
// segments it holds. Flat rows mean no chunk walks the earlier frames.
//
// Usage: bench_diarizer_timeline [--minutes M]

#include "bench/Progress.hpp"
#include "Platform/System/Host.hpp"
#include "Sonavek/Diarizer/Core/DiarizerTimeline.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace sonavek;
using BenchClock = std::chrono::steady_clock;

namespace {

constexpr int64_t kSlots = 4;

// Per-slot turn-taking: each slot alternates speech and silence of random
// length; probabilities are 0.85 ± noise while speaking, 0.1 ± noise else.
struct Talker {
  std::mt19937 rng;
  std::vector<int> remaining = std::vector<int>(kSlots, 0);
  std::vector<bool> speaking = std::vector<bool>(kSlots, false);

  explicit Talker(unsigned seed) : rng(seed) {}

  void frame(std::vector<float>& out) {
    std::uniform_int_distribution<int> turn(12, 100);  // 1-8 s
    std::uniform_real_distribution<float> noise(-0.12f, 0.12f);
    for (int64_t s = 0; s < kSlots; ++s) {
      if (remaining[s]-- <= 0) {
        speaking[s] = !speaking[s] && (rng() % 3 == 0);
        remaining[s] = turn(rng);
      }
      out.push_back(std::clamp((speaking[s] ? 0.85f : 0.1f) + noise(rng), 0.0f, 1.0f));
    }
  }
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * double(v.size())))];
}

// A chunk count (1 s each) as minutes: whole minutes plainly, else with one
// decimal, so that stretches shorter than a minute keep distinct bounds.
std::string minutesText(int chunks) {
  char text[32];
  if (chunks % 60 == 0) {
    std::snprintf(text, sizeof text, "%d", chunks / 60);
  } else {
    std::snprintf(text, sizeof text, "%.1f", chunks / 60.0);
  }
  return text;
}

int run(int minutes, std::optional<int64_t> maxStoredFrames) {
  auto config = DiarizerTimelineConfig::sortformerDefault();
  config.maxStoredFrames = maxStoredFrames;
  config.minFramesOff = 3;
  config.onsetPadFrames = 1;
  config.offsetPadFrames = 1;
  config.minFramesOn = 2;

  const uint64_t before = platform::system::residentMemoryBytes().value_or(0);
  DiarizerTimeline timeline(config);
  Talker talker(42);
  const int chunks = minutes * 60;
  std::vector<double> micros;
  micros.reserve(size_t(chunks));
  std::vector<float> finalized, tentative;
  Talker lookahead(7);

  for (int chunk = 0; chunk < chunks; ++chunk) {
    finalized.clear();
    tentative.clear();
    const int frames = chunk % 2 == 0 ? 12 : 13;
    for (int f = 0; f < frames; ++f) talker.frame(finalized);
    for (int f = 0; f < 13; ++f) lookahead.frame(tentative);
    const auto start = BenchClock::now();
    const auto update = timeline.addPredictions(finalized, tentative);
    const auto end = BenchClock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    if (update.chunkResult.finalizedFrameCount() != frames) return 1;
  }
  const uint64_t after = platform::system::residentMemoryBytes().value_or(0);

  int64_t segments = 0;
  for (const auto& [slot, speaker] : timeline.speakers()) segments += speaker->segmentCount();
  std::printf("%s\n", maxStoredFrames ? ("maxStoredFrames = " + std::to_string(*maxStoredFrames)).c_str()
                                      : "no storage limit");
  std::printf("  %-12s %12s %12s\n", "minutes", "median us", "p99 us");
  const int bucket = std::max(1, chunks / 6);
  for (int b = 0; b * bucket < chunks; ++b) {
    const auto from = micros.begin() + b * bucket;
    const auto to = micros.begin() + std::min(chunks, (b + 1) * bucket);
    const std::vector<double> part(from, to);
    const std::string stretch = minutesText(b * bucket) + "-" + minutesText(std::min(chunks, (b + 1) * bucket));
    std::printf("  %-12s %12.2f %12.2f\n", stretch.c_str(), percentile(part, 0.5), percentile(part, 0.99));
  }
  std::printf("  frames %lld, stored finalized values %zu, segments %lld, resident memory added %.1f MiB\n",
              static_cast<long long>(timeline.numFinalizedFrames()), timeline.finalizedPredictions().size(),
              static_cast<long long>(segments), double(after - std::min(after, before)) / (1024.0 * 1024.0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::max(1, std::atoi(argv[i + 1]));
  }
  benchprogress::begin();
  const std::vector<std::optional<int64_t>> limits = {std::nullopt, int64_t(7500)};
  for (const auto& limit : limits) {
    benchprogress::note("%d minutes of chunks, %s (a process of its own)", minutes,
                        limit ? "storage limited" : "no storage limit");
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      const int rc = run(minutes, limit);
      std::fflush(stdout);
      _exit(rc);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "run failed\n");
      return 1;
    }
  }
  benchprogress::note("done");
  return 0;
}

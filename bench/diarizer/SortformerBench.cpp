// The Sortformer diarizers on the speakers fixture family: 1 and 10 minutes
// of rendered speakers streamed in 20 ms and 1 s pieces, the same audio
// through the whole-recording run and through the offline diarizer, as audio
// seconds per wall second. Each run happens in a child process of its own so
// that its peak resident memory is its own; the parent prints the table.
//
// Run: build/bench/diarizer/bench_sortformer

#include "Sonavek/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerModels.hpp"
#include "tools/FixtureModels/SortformerFixture.hpp"
#include "tools/FixtureModels/SortformerOfflineFixture.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/System/Host.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace sp = fixtures::speakers;

double sbMb(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

/// Turns of four speakers (bands 0-3) over `seconds`, a few overlapping.
std::vector<float> sbAudio(double seconds) {
  std::vector<sp::Turn> turns;
  int speaker = 0;
  for (double t = 0.3; t + 1.0 < seconds; t += 3.1) {
    turns.push_back({speaker, t, std::min(seconds - 0.1, t + 3.3)});
    speaker = (speaker + 1) % 4;
  }
  auto audio = sp::renderTurns(turns);
  audio.resize(static_cast<size_t>(seconds * sp::sampleRate), 0.0f);
  return audio;
}

/// Child: one run of `mode` over `seconds` of audio; prints "seconds peakMB baseMB".
int sbChild(const std::string& mode, double seconds, const fs::path& folder) {
  const auto audio = sbAudio(seconds);
  const uint64_t base = platform::system::peakResidentMemoryBytes().value_or(0);
  double elapsed = 0;
  if (mode == "offline") {
    sonavek::OfflineSortformerDiarizer diarizer;
    diarizer.initialize(folder / "v3" / "fp16" / "SortformerOffline_v2.1.mlmodelc", platform::ml::ComputeUnits::cpuOnly);
    const auto start = std::chrono::steady_clock::now();
    const auto timeline = diarizer.processComplete(audio);
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (timeline->numFinalizedFrames() == 0) return 1;
  } else {
    sonavek::SortformerDiarizer diarizer;
    platform::ml::ModelConfiguration configuration;
    configuration.computeUnits = platform::ml::ComputeUnits::cpuOnly;
    diarizer.initialize(sonavek::SortformerModels(
        diarizer.config(), platform::ml::Model::load(folder / "v3" / "fp16" / "Sortformer_v2.1.mlmodelc", configuration),
        0));
    const auto start = std::chrono::steady_clock::now();
    if (mode == "complete") {
      diarizer.processComplete(audio, std::nullopt, std::nullopt, true, {});
    } else {
      const size_t piece = mode == "stream-20ms" ? 320 : 16000;
      for (size_t at = 0; at < audio.size(); at += piece) {
        const size_t n = std::min(piece, audio.size() - at);
        diarizer.process(std::span<const float>(audio.data() + at, n));
      }
      diarizer.finalizeSession();
    }
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (diarizer.numFramesProcessed() == 0) return 1;
  }
  const uint64_t peak = platform::system::peakResidentMemoryBytes().value_or(0);
  std::printf("%.6f %.2f %.2f\n", elapsed, sbMb(peak), sbMb(base));
  return 0;
}

struct SbRun {
  double seconds = 0, peak = 0, base = 0;
};

SbRun sbRunChild(const std::string& self, const std::string& mode, double seconds, const fs::path& folder) {
  const std::string command =
      "'" + self + "' --child " + mode + " " + std::to_string(seconds) + " '" + folder.string() + "'";
  SbRun run;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf %lf %lf", &run.seconds, &run.peak, &run.base) != 3) run = {};
    ::pclose(pipe);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    // Loggers write to standard error; the figures are on standard output.
    return sbChild(argv[2], std::atof(argv[3]), argv[4]);
  }
  const fs::path folder = platform::paths::temporaryDirectory() / ("sortformer-bench-" + platform::uuidString());
  fixtures::sortformer::writeModel(folder);
  fixtures::sortformerOffline::writeOfflineModel(folder);

  const char* modes[] = {"complete", "stream-20ms", "stream-1s", "offline"};
  std::printf("| audio | run | audio s per wall s | time / whole-recording time | peak MB (above start) |\n"
              "|---|---|---|---|---|\n");
  for (double seconds : {60.0, 600.0}) {
    double whole = 0;
    for (const char* mode : modes) {
      // Median of three runs.
      std::vector<SbRun> runs;
      for (int r = 0; r < 3; ++r) runs.push_back(sbRunChild(argv[0], mode, seconds, folder));
      std::sort(runs.begin(), runs.end(), [](const SbRun& a, const SbRun& b) { return a.seconds < b.seconds; });
      const SbRun m = runs[1];
      if (std::strcmp(mode, "complete") == 0) whole = m.seconds;
      std::printf("| %.0f min | %s | %.1f | %.2f | %.1f (%.1f) |\n", seconds / 60, mode,
                  m.seconds > 0 ? seconds / m.seconds : 0.0, whole > 0 ? m.seconds / whole : 0.0, m.peak,
                  m.peak - m.base);
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}

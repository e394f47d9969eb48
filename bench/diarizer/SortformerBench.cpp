// The Sortformer diarizers on the speakers fixture family: 1 and 10 minutes
// of rendered speakers streamed in 20 ms and 1 s pieces, the same audio
// through the whole-recording run and through the offline diarizer, as audio
// seconds per wall second. Each run happens in a child process of its own so
// that its peak resident memory is its own; the parent prints the table.
//
// Run: build/bench/diarizer/bench_sortformer

#include "bench/diarizer/DiarizerBenchSupport.hpp"

#include "Sonavek/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerModels.hpp"
#include "tools/FixtureModels/SortformerFixture.hpp"
#include "tools/FixtureModels/SortformerOfflineFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"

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
namespace db = diarizerbench;

/// Child: one run of `mode` over `seconds` of audio; prints "seconds peakMB baseMB".
int sbChild(const std::string& mode, double seconds, const fs::path& folder) {
  const auto audio = db::fourSpeakerAudio(seconds);
  const double base = db::startMemoryMeasurement();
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
  db::printChildRun({elapsed, db::peakMebibytes(), base, {}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    return sbChild(argv[2], std::atof(argv[3]), argv[4]);
  }
  benchprogress::begin();
  benchprogress::note("writing the Sortformer fixture models");
  const fs::path folder = platform::paths::temporaryDirectory() / ("sortformer-bench-" + platform::uuidString());
  fixtures::sortformer::writeModel(folder);
  fixtures::sortformerOffline::writeOfflineModel(folder);

  const char* modes[] = {"complete", "stream-20ms", "stream-1s", "offline"};
  std::printf("| audio | run | audio s per wall s | time / whole-recording time | peak MB (above start) |\n"
              "|---|---|---|---|---|\n");
  for (double seconds : {60.0, 600.0}) {
    double whole = 0;
    for (const char* mode : modes) {
      const db::ChildRun m = db::medianChildRun(argv[0], {mode, std::to_string(seconds), folder.string()});
      if (std::strcmp(mode, "complete") == 0) whole = m.seconds;
      std::printf("| %.0f min | %s | %.1f | %.2f | %.1f (%.1f) |\n", seconds / 60, mode,
                  m.seconds > 0 ? seconds / m.seconds : 0.0, whole > 0 ? m.seconds / whole : 0.0, m.peak,
                  m.peak - m.base);
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  benchprogress::note("done");
  return 0;
}

// Making N ready multilingual Nemotron recognisers (N = 1, 4, 8) on the
// fixture variant: every recogniser loading the folder itself (compiling its
// packages the first time, warming up) against one shared preload adopted N
// times. Each configuration runs in a child process of its own so that its
// peak resident memory is its own; the parent prints the table.
//
// Run: build/bench/streaming/bench_nemotron_multilingual [--package]

#include "Sonavek/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "tools/FixtureModels/NemotronMultilingualFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/System/Host.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sonavek::StreamingNemotronMultilingualAsrManager;

double nmbMb(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

/// Child: makes `n` recognisers one way and prints "seconds peakMB baseMB".
int nmbChild(const std::string& mode, int n, const fs::path& folder) {
  const uint64_t base = platform::system::peakResidentMemoryBytes().value_or(0);
  std::vector<std::unique_ptr<StreamingNemotronMultilingualAsrManager>> recognisers;
  const auto start = std::chrono::steady_clock::now();
  if (mode == "load") {
    for (int i = 0; i < n; ++i) {
      recognisers.push_back(std::make_unique<StreamingNemotronMultilingualAsrManager>());
      recognisers.back()->loadModels(folder);
    }
  } else {
    const auto set = StreamingNemotronMultilingualAsrManager::preloadShared(folder);
    for (int i = 0; i < n; ++i) {
      recognisers.push_back(std::make_unique<StreamingNemotronMultilingualAsrManager>());
      recognisers.back()->loadFromShared(set);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t peak = platform::system::peakResidentMemoryBytes().value_or(0);
  std::printf("%.6f %.2f %.2f\n", seconds, nmbMb(peak), nmbMb(base));
  return 0;
}

struct NmbRun {
  double seconds = 0, peak = 0, base = 0;
};

NmbRun nmbRunChild(const std::string& self, const std::string& mode, int n, const fs::path& folder) {
  const std::string command = "'" + self + "' --child " + mode + " " + std::to_string(n) + " '" + folder.string() + "'";
  NmbRun run;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf %lf %lf", &run.seconds, &run.peak, &run.base) != 3) run = {};
    ::pclose(pipe);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    // Loggers write to standard error; the table is on standard output.
    return nmbChild(argv[2], std::atoi(argv[3]), argv[4]);
  }
  const bool package = argc > 1 && std::strcmp(argv[1], "--package") == 0;
  namespace nmf = fixtures::nemotron_multilingual;
  const fs::path folder = platform::paths::temporaryDirectory() / ("nml-bench-" + platform::uuidString());
  nmf::SetOptions options;
  options.models = {"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"};
  options.package = package;
  nmf::writeModelSet(folder, options);

  std::printf("| recognisers | load each: s | adopt one preload: s | adopt / load | load: peak MB (above start) | "
              "adopt: peak MB (above start) |\n|---|---|---|---|---|---|\n");
  for (int n : {1, 4, 8}) {
    // Median of three runs of each.
    std::vector<NmbRun> loads, adopts;
    for (int r = 0; r < 3; ++r) {
      loads.push_back(nmbRunChild(argv[0], "load", n, folder));
      adopts.push_back(nmbRunChild(argv[0], "adopt", n, folder));
    }
    const auto median = [](std::vector<NmbRun> v) {
      std::sort(v.begin(), v.end(), [](const NmbRun& a, const NmbRun& b) { return a.seconds < b.seconds; });
      return v[1];
    };
    const NmbRun l = median(loads), a = median(adopts);
    std::printf("| %d | %.4f | %.4f | %.3f | %.1f (%.1f) | %.1f (%.1f) |\n", n, l.seconds, a.seconds,
                l.seconds > 0 ? a.seconds / l.seconds : 0.0, l.peak, l.peak - l.base, a.peak, a.peak - a.base);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}

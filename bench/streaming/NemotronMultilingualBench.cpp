// Making N ready multilingual Nemotron recognisers (N = 1, 4, 8) on the
// fixture variant: every recogniser loading the folder itself (compiling its
// packages the first time, warming up) against one shared preload adopted N
// times. Each configuration runs in a child process of its own so that its
// peak resident memory is its own; the parent prints the table.
//
// Run: build/bench/streaming/bench_nemotron_multilingual [--package]

#include "bench/Progress.hpp"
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
  auto start = std::chrono::steady_clock::now();
  double preload = 0;
  if (mode == "load") {
    for (int i = 0; i < n; ++i) {
      recognisers.push_back(std::make_unique<StreamingNemotronMultilingualAsrManager>());
      recognisers.back()->loadModels(folder);
    }
  } else {
    const auto set = StreamingNemotronMultilingualAsrManager::preloadShared(folder);
    preload = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      recognisers.push_back(std::make_unique<StreamingNemotronMultilingualAsrManager>());
      recognisers.back()->loadFromShared(set);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t peak = platform::system::peakResidentMemoryBytes().value_or(0);
  std::printf("%.6f %.6f %.2f %.2f\n", preload, seconds, nmbMb(peak), nmbMb(base));
  return 0;
}

struct NmbRun {
  double preload = 0, seconds = 0, peak = 0, base = 0;
};

NmbRun nmbRunChild(const std::string& self, const std::string& mode, int n, const fs::path& folder) {
  const std::string command = "'" + self + "' --child " + mode + " " + std::to_string(n) + " '" + folder.string() + "'";
  NmbRun run;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf %lf %lf %lf", &run.preload, &run.seconds, &run.peak, &run.base) != 4) run = {};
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
  benchprogress::begin();
  const bool package = argc > 1 && std::strcmp(argv[1], "--package") == 0;
  namespace nmf = fixtures::nemotron_multilingual;
  const fs::path folder = platform::paths::temporaryDirectory() / ("nml-bench-" + platform::uuidString());
  nmf::SetOptions options;
  options.models = {"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"};
  options.package = package;
  benchprogress::note("writing the multilingual Nemotron fixture set");
  nmf::writeModelSet(folder, options);

  std::printf("| recognisers | loading: ms per recogniser | preload: ms | adopting: ms per recogniser | "
              "adopt / load | loading: peak MB (above start) | preload + adopting: peak MB (above start) |\n"
              "|---|---|---|---|---|---|---|\n");
  for (int n : {1, 4, 8}) {
    // Median of five runs of each.
    std::vector<NmbRun> loads, adopts;
    for (int r = 0; r < 5; ++r) {
      benchprogress::note("%d recogniser%s: loading and adopting, run %d of 5 (a process each)", n, n == 1 ? "" : "s",
                          r + 1);
      loads.push_back(nmbRunChild(argv[0], "load", n, folder));
      adopts.push_back(nmbRunChild(argv[0], "adopt", n, folder));
    }
    const auto median = [](std::vector<NmbRun> v) {
      std::sort(v.begin(), v.end(), [](const NmbRun& a, const NmbRun& b) { return a.seconds < b.seconds; });
      return v[v.size() / 2];
    };
    const NmbRun l = median(loads), a = median(adopts);
    const double loadEach = 1000 * l.seconds / n, adoptEach = 1000 * a.seconds / n;
    std::printf("| %d | %.2f | %.2f | %.3f | %.3f | %.1f (%.1f) | %.1f (%.1f) |\n", n, loadEach, 1000 * a.preload,
                adoptEach, loadEach > 0 ? adoptEach / loadEach : 0.0, l.peak, l.peak - l.base, a.peak, a.peak - a.base);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  benchprogress::note("done");
  return 0;
}

#pragma once

// What the streaming diarizer benchmarks share: the rendered recording, the
// memory figures and the child processes that keep each run's memory its own.

#include "bench/Progress.hpp"

#include "Platform/System/Host.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace diarizerbench {

inline double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

/// Turns of four speakers (bands 0-3 of the speakers fixture) over
/// `seconds` at 16 kHz, each 3.3 s long and starting 3.1 s after the last,
/// so consecutive turns overlap a little.
inline std::vector<float> fourSpeakerAudio(double seconds) {
  namespace sp = fixtures::speakers;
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

/// Resets this process's peak resident memory to its current level (so
/// that what rendering the recording allocated and freed does not hide the
/// run's own peak) and returns that level in MiB.
inline double startMemoryMeasurement() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return mebibytes(platform::system::residentMemoryBytes().value_or(0));
}

inline double peakMebibytes() { return mebibytes(platform::system::peakResidentMemoryBytes().value_or(0)); }

/// A child's figures: its wall time, peak and starting memory (MiB), and
/// whatever else it printed after them on the same line.
struct ChildRun {
  double seconds = 0, peak = 0, base = 0;
  std::vector<double> extra;
};

/// Prints a child's figures as `runChild` reads them. Loggers write to
/// standard error; the figures are on standard output.
inline void printChildRun(const ChildRun& run) {
  std::printf("%.6f %.2f %.2f", run.seconds, run.peak, run.base);
  for (double v : run.extra) std::printf(" %.9g", v);
  std::printf("\n");
}

/// Runs `self --child <args>` and reads its figures (all zero if it failed).
/// `args` starts with the run's name and its audio seconds.
inline ChildRun runChild(const std::string& self, const std::vector<std::string>& args) {
  std::string command = "'" + self + "' --child";
  for (const auto& a : args) command += " '" + a + "'";
  ChildRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char line[4096];
  std::vector<double> values;
  if (std::fgets(line, sizeof line, pipe)) {
    char* at = line;
    for (;;) {
      char* end = nullptr;
      const double v = std::strtod(at, &end);
      if (end == at) break;
      values.push_back(v);
      at = end;
    }
  }
  const int status = ::pclose(pipe);
  if (status != 0 || values.size() < 3) return run;
  run.seconds = values[0];
  run.peak = values[1];
  run.base = values[2];
  run.extra.assign(values.begin() + 3, values.end());
  return run;
}

/// The run of median wall time among `times` runs of the same child.
inline ChildRun medianChildRun(const std::string& self, const std::vector<std::string>& args, int times = 3) {
  std::vector<ChildRun> runs;
  for (int r = 0; r < times; ++r) {
    benchprogress::note("%s over %.0f s, run %d of %d (a process each)", args.at(0).c_str(), std::atof(args.at(1).c_str()),
                        r + 1, times);
    runs.push_back(runChild(self, args));
  }
  std::sort(runs.begin(), runs.end(), [](const ChildRun& a, const ChildRun& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

}  // namespace diarizerbench

// The sidecar on a Parakeet TDT v2 set of the real recogniser's size
// (random weights, int8 encoder; `fixture-models parakeet-real-size`):
//
//   1. start to "READY", a fresh process each time, with a warm page cache;
//      without a warm-up file and with a 1 s one (as the application starts
//      it); the resident memory at "READY";
//   2. the wall time of requests of 10 s, 60 s and 10 min of audio (noise
//      shaped like syllables), on one running sidecar;
//   3. the sidecar's peak resident memory (VmHWM) over all of it.
//
// Needs XDG_DATA_HOME pointing at a folder of its own: the set is written
// where the sidecar reads it on the first run and kept for the next
// (bench/sidecar/real_size.sh).
//
//   bench_sidecar_real_size [STARTS] [RUNS] [SECONDS...]

#include "bench/Progress.hpp"
#include "tests/support/ChildProcess.hpp"

#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/ParakeetRealSizeFixture.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace parakeet = fixtures::parakeet;
using Clock = std::chrono::steady_clock;
using testsupport::ChildProcess;

namespace {

const std::string kSidecar = QUORRIN_PATH;
constexpr auto kLongest = std::chrono::minutes(30);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

/// `samples` of noise whose loudness rises and falls four times a second,
/// like syllables (the weights are random, so what is said does not matter;
/// audio that changes from frame to frame makes the joint's decisions
/// change too, as speech does).
fs::path writeAudio(const fs::path& folder, const std::string& name, size_t samples) {
  std::vector<float> audio(samples);
  uint32_t state = 12345;
  for (size_t i = 0; i < samples; ++i) {
    state = state * 1664525u + 1013904223u;
    const float white = static_cast<float>(state >> 8) * 0x1p-24f * 2.0f - 1.0f;
    const float envelope = 0.55f + 0.45f * std::sin(2.0f * 3.14159265f * 4.0f * static_cast<float>(i) / 16000.0f);
    audio[i] = 0.2f * envelope * white;
  }
  const auto path = folder / (name + ".wav");
  parakeet::writeWav(path, audio);
  return path;
}

/// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); printed as MB of 10^6 bytes.
long statusKilobytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == field + ":") {
      status >> value;
      return value;
    }
    std::getline(status, key);
  }
  return -1;
}

/// Reads every file of `folder` once, so that the page cache holds it;
/// returns the bytes read.
uint64_t warmPageCache(const fs::path& folder) {
  uint64_t total = 0;
  std::vector<char> buffer(1 << 22);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
      total += static_cast<uint64_t>(in.gcount());
  }
  return total;
}

double numberField(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\":");
  return at == std::string::npos ? -1.0 : std::atof(line.c_str() + at + key.size() + 3);
}

size_t wordsInText(const std::string& line) {
  const auto at = line.find("\"text\":\"");
  if (at == std::string::npos) return 0;
  size_t words = 0;
  bool inWord = false;
  for (size_t i = at + 8; i < line.size() && line[i] != '"'; ++i) {
    const bool space = line[i] == ' ';
    if (!space && !inWord) ++words;
    inWord = !space;
  }
  return words;
}

struct Start {
  double ready = 0;
  long residentKb = 0;
};

std::optional<Start> startOnce(const std::vector<std::string>& args) {
  const auto t0 = Clock::now();
  ChildProcess child(kSidecar, args);
  const auto line = child.readLine(kLongest);
  const auto t1 = Clock::now();
  if (line != std::optional<std::string>("READY")) {
    std::fprintf(stderr, "no READY: %s\n%s\n", line ? line->c_str() : "(none)", child.stderrText().c_str());
    return std::nullopt;
  }
  Start s{seconds(t1 - t0), statusKilobytes(child.pid(), "VmRSS")};
  child.write("QUIT\n");
  child.wait();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  benchprogress::begin();
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  std::vector<int> lengths;
  for (int i = 3; i < argc; ++i) lengths.push_back(std::max(1, std::atoi(argv[i])));
  if (lengths.empty()) lengths = {10, 60, 600};

  const auto dataHome = platform::env::get("XDG_DATA_HOME");
  if (!dataHome) {
    std::fprintf(stderr, "bench_sidecar_real_size: set XDG_DATA_HOME (bench/sidecar/real_size.sh does)\n");
    return 2;
  }
  const fs::path models = sonavek::MLModelConfigurationUtils::defaultModelsDirectory(sonavek::Repo::parakeetV2);
  if (!fs::exists(models / "parakeet_vocab.json")) {
    // What `fixture-models parakeet-real-size <models>` writes.
    std::printf("writing the model set into %s\n", models.c_str());
    std::fflush(stdout);
    parakeet::realsize::writeModelSet(models);
  }
  benchprogress::note("writing the audio");
  const fs::path scratch = fs::path(*dataHome) / "bench-audio";
  fs::create_directories(scratch);
  const fs::path warmUp = writeAudio(scratch, "warm-up", 16000);
  std::vector<std::pair<int, fs::path>> files;
  for (int s : lengths) files.emplace_back(s, writeAudio(scratch, "audio-" + std::to_string(s) + "s", size_t(s) * 16000));

  benchprogress::note("reading the model set into the page cache");
  const auto w0 = Clock::now();
  const uint64_t bytes = warmPageCache(models);
  const double firstRead = seconds(Clock::now() - w0);
  warmPageCache(models);
  std::printf("model set %s: %.0f MB (read into the page cache in %.2f s)\n\n", models.c_str(), double(bytes) / 1e6,
              firstRead);

  // 1. Start to READY.
  for (const bool withWarmUp : {false, true}) {
    std::printf("start to READY, %s:", withWarmUp ? "with a 1 s warm-up file" : "no warm-up file");
    std::vector<double> times;
    long resident = 0;
    for (int i = 0; i < starts; ++i) {
      benchprogress::note("start %d of %d, %s", i + 1, starts, withWarmUp ? "with a warm-up file" : "no warm-up file");
      const auto s = startOnce(withWarmUp ? std::vector<std::string>{warmUp.string()} : std::vector<std::string>{});
      if (!s) return 1;
      times.push_back(s->ready);
      resident = std::max(resident, s->residentKb);
      std::printf(" %.2f", s->ready);
      std::fflush(stdout);
    }
    std::sort(times.begin(), times.end());
    std::printf(" s; median %.2f s, resident at READY up to %.0f MB\n", times[times.size() / 2], resident * 1.024 / 1000.0);
  }

  // 2. Requests on one sidecar, started without a warm-up: the first
  // request pays for paging the weights in.
  std::printf("\n| audio | run | round trip s | \"secs\" s | x real time | words | resident after MB |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  benchprogress::note("starting the sidecar for the requests");
  ChildProcess child(kSidecar);
  if (child.readLine(kLongest) != std::optional<std::string>("READY")) {
    std::fprintf(stderr, "no READY\n%s\n", child.stderrText().c_str());
    return 1;
  }
  for (const auto& [length, path] : files) {
    for (int r = 0; r < runs; ++r) {
      benchprogress::note("a request of %d s, run %d of %d", length, r + 1, runs);
      const auto t0 = Clock::now();
      child.write("bench\t" + path.string() + "\n");
      const auto line = child.readLine(kLongest);
      const double trip = seconds(Clock::now() - t0);
      if (!line || numberField(*line, "secs") < 0) {
        std::fprintf(stderr, "bad answer: %s\n%s\n", line ? line->c_str() : "(none)", child.stderrText().c_str());
        return 1;
      }
      std::printf("| %d s | %d | %.2f | %.2f | %.1f | %zu | %.0f |\n", length, r + 1, trip, numberField(*line, "secs"),
                  length / trip, wordsInText(*line), statusKilobytes(child.pid(), "VmRSS") * 1.024 / 1000.0);
      std::fflush(stdout);
    }
  }
  const long peak = statusKilobytes(child.pid(), "VmHWM");
  child.write("QUIT\n");
  child.wait(kLongest);
  std::printf("\npeak resident memory of the sidecar (VmHWM): %.0f MB\n", peak * 1.024 / 1000.0);
  benchprogress::note("done");
  return 0;
}

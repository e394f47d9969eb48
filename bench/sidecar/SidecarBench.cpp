// Sidecar timings on the Parakeet fixture model set (the tone language):
//
//   1. start to "READY" (a fresh process each time, models already cached);
//   2. per request: the "secs" the sidecar reports, the round trip the
//      caller sees, and the same transcription run in-process alone, for a
//      1 s and a 30 s file.
//
// Needs XDG_DATA_HOME pointing at a scratch folder (run.sh makes one): the
// fixture set is written to where the package looks for the model set.

#include "bench/Progress.hpp"
#include "tests/support/ChildProcess.hpp"

#include "Platform/Core/Environment.hpp"
#include "Sonavek/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "Sonavek/ASR/Parakeet/AsrModels.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace parakeet = fixtures::parakeet;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes the values by copy so sorting leaves the caller's vector alone; for an even count it
// returns the upper of the two middle values (four values give index 2, the third smallest), and
// an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

/// Tone words padded with silence to exactly `samples`.
fs::path writeAudio(const fs::path& folder, const std::string& name, size_t samples) {
  std::vector<std::string> words;
  static const std::vector<std::string> cycle{"one", "two", "three", "four", "five", "six"};
  std::vector<float> audio;
  // Grows the word list one word at a time, starting at cycle[1] ("two") because n starts at 1,
  // re-renders the whole list each time, and stops at the first list whose rendering is longer
  // than `samples`, keeping the last one that fit; if even one word is too long, `audio` stays
  // empty and the file is all silence.
  for (size_t n = 1;; ++n) {
    std::vector<std::string> more(words);
    more.push_back(cycle[n % cycle.size()]);
    auto rendered = parakeet::renderWords(more);
    if (rendered.size() > samples) break;
    words = more;
    audio = std::move(rendered);
  }
  // Pads with zeros to exactly `samples`; the callers pair 16000 samples with "1 s" and 480000
  // with "30 s".
  audio.resize(samples, 0.0f);
  const auto path = folder / (name + ".wav");
  parakeet::writeWav(path, audio);
  return path;
}

double secsField(const std::string& line) {
  // The key `"secs":` is 7 characters long, so the number is parsed right after it; a missing key
  // gives -1, which main treats as a bad answer.
  const auto at = line.find("\"secs\":");
  return at == std::string::npos ? -1.0 : std::atof(line.c_str() + at + 7);
}

}  // namespace

int main(int argc, char** argv) {
  benchprogress::begin();
  // A non-numeric or zero argument becomes 1 run, which keeps the medians and min_element below on
  // a non-empty vector; with no argument there are 10 runs.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const auto dataHome = platform::env::get("XDG_DATA_HOME");
  if (!dataHome) {
    std::fprintf(stderr, "bench_sidecar: set XDG_DATA_HOME to a scratch folder (bench/sidecar/run.sh does)\n");
    return 2;
  }
  const fs::path scratch = fs::path(*dataHome) / "bench-audio";
  fs::create_directories(scratch);
  benchprogress::note("writing the v2 fixture set and the audio");
  // The set goes into the default models directory under XDG_DATA_HOME, so the sidecar child and
  // the in-process load below find the same models.
  parakeet::writeModelSet(
      sonavek::MLModelConfigurationUtils::defaultModelsDirectory(sonavek::Repo::parakeetV2), parakeet::Version::v2);
  struct File {
    std::string label;
    fs::path path;
  };
  const std::vector<File> files{{"1 s", writeAudio(scratch, "one-second", 16000)},
                                {"30 s", writeAudio(scratch, "thirty-seconds", 480000)}};

  std::printf("sidecar benchmark: Parakeet fixture set (v2), %d runs each, medians\n\n", runs);

  // 1. Start to "READY".
  benchprogress::note("%d sidecar starts", runs);
  std::vector<double> ready;
  // Each start is a new child process, timed from construction to its first line; QUIT and wait
  // end it before the next one starts.
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    testsupport::ChildProcess child(QUORRIN_PATH);
    const auto line = child.readLine();
    const auto t1 = Clock::now();
    // An empty optional, meaning no line at all, also fails this comparison.
    if (line != std::optional<std::string>("READY")) {
      std::fprintf(stderr, "no READY: %s\n%s\n", line ? line->c_str() : "(none)", child.stderrText().c_str());
      return 1;
    }
    ready.push_back(seconds(t1 - t0));
    child.write("QUIT\n");
    child.wait();
  }
  std::printf("start to READY:           %8.1f ms (min %.1f ms)\n\n", median(ready) * 1e3,
              *std::min_element(ready.begin(), ready.end()) * 1e3);

  benchprogress::note("loading the models here and starting a sidecar");
  // 2a. The transcription alone, in this process, as the sidecar calls it.
  const auto folder = sonavek::AsrModels::download(std::nullopt, false, sonavek::AsrModelVersion::v2,
                                                    sonavek::ParakeetEncoderPrecision::int8);
  auto models = sonavek::AsrModels::load(folder, std::nullopt, sonavek::AsrModelVersion::v2,
                                         sonavek::ParakeetEncoderPrecision::int8, std::nullopt);
  auto manager = std::make_shared<sonavek::AsrManager>(sonavek::ASRConfig::defaultConfig(), models);

  // 2b. The sidecar.
  testsupport::ChildProcess child(QUORRIN_PATH);
  if (child.readLine() != std::optional<std::string>("READY")) {
    std::fprintf(stderr, "no READY\n%s\n", child.stderrText().c_str());
    return 1;
  }

  std::printf("%-6s %12s %12s %12s %14s %14s\n", "file", "alone", "secs", "round trip", "secs - alone",
              "trip - secs");
  for (const auto& file : files) {
    benchprogress::note("%s: a warm-up and %d runs, here and through the sidecar", file.label.c_str(), runs);
    std::vector<double> alone, secs, trip;
    // Runs use i from -1 to runs - 1, which is runs + 1 passes in total.
    for (int i = -1; i < runs; ++i) {  // the first of each is a warm-up, not counted
      // Each in-process run gets a new decoder state, so no decoding context carries over from the
      // previous run.
      auto state = sonavek::TdtDecoderState::make(2);
      const auto t0 = Clock::now();
      (void)manager->transcribe(file.path, state, std::nullopt);
      const auto t1 = Clock::now();
      // A request is "bench", a tab, the path and a newline; it is sent only after the in-process
      // run ends, so the two timings never overlap.
      child.write("bench\t" + file.path.string() + "\n");
      const auto line = child.readLine();
      const auto t2 = Clock::now();
      // The warm-up answer is checked too, before the `continue` skips recording it.
      if (!line || secsField(*line) < 0) {
        std::fprintf(stderr, "bad answer: %s\n", line ? line->c_str() : "(none)");
        return 1;
      }
      if (i < 0) continue;
      alone.push_back(seconds(t1 - t0));
      secs.push_back(secsField(*line));
      trip.push_back(seconds(t2 - t1));
    }
    // The last two columns are differences of medians, not medians of per-run differences.
    std::printf("%-6s %9.2f ms %9.2f ms %9.2f ms %11.2f ms %11.2f ms\n", file.label.c_str(), median(alone) * 1e3,
                median(secs) * 1e3, median(trip) * 1e3, (median(secs) - median(alone)) * 1e3,
                (median(trip) - median(secs)) * 1e3);
  }
  child.write("QUIT\n");
  child.wait();
  std::printf("\n\"secs\" has millisecond resolution; alone = AsrManager::transcribe in-process with a fresh state.\n");
  benchprogress::note("done");
  return 0;
}

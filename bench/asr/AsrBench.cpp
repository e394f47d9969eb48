// Whole-program timing of AsrManager on rendered tone-language audio (the
// sidecar's v2 fixture set, default settings but the concurrency).
//
// The parent renders each length once into a WAV file and writes the model
// set; every (length, concurrency) run is a fresh child process, so each
// reports its own peak resident memory. Output: one table row per run with
// audio seconds per wall second and per CPU second (all threads of the
// process during the transcription), and the peak resident memory, in total
// and above the memory the process held once the models were loaded.

#include "bench/Progress.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "Sonavek/ASR/Parakeet/ParakeetVocabulary.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Executor.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/System/Host.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <sys/resource.h>
#include <string>
#include <vector>

namespace tone = fixtures::parakeet;

namespace {

std::vector<std::string> words(double seconds) {
  const double perWord = double(tone::burstFrames + tone::gapFrames) * 0.08;
  const auto count = static_cast<size_t>((seconds - 0.32) / perWord);
  const std::vector<std::string> vocabulary{"zero", "one", "two",   "three", "four", "five", "six",
                                            "seven", "eight", "nine", "yes", "no"};
  std::mt19937 rng(7);
  std::vector<std::string> out;
  while (out.size() < count) out.push_back(vocabulary[rng() % vocabulary.size()]);
  return out;
}

double mb(uint64_t bytes) { return double(bytes) / (1024.0 * 1024.0); }

/// CPU seconds of every thread of this process so far, user and system.
double cpuSeconds() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Child: transcribe one file, print "<audio s> <wall s> <peak MB> <base MB> <ok> <CPU s>".
int runOne(const std::filesystem::path& modelFolder, const std::filesystem::path& wav, int concurrency,
           const std::string& expected) {
  const tone::Layout layout = tone::layout(tone::Version::v2);
  sonavek::AsrModels models;
  models.preprocessor = platform::ml::Model::load(modelFolder / layout.preprocessorFile);
  models.encoder = platform::ml::Model::load(modelFolder / layout.encoderFiles[0]);
  models.decoder = platform::ml::Model::load(modelFolder / layout.decoderFile);
  models.joint = platform::ml::Model::load(modelFolder / layout.jointFile);
  models.vocabulary = *sonavek::ParakeetVocabulary::parse(tone::vocabularyJson(tone::Version::v2));
  models.version = sonavek::AsrModelVersion::v2;

  const sonavek::ASRConfig& d = sonavek::ASRConfig::defaultConfig();
  const sonavek::ASRConfig config(d.sampleRate, d.tdtConfig, d.encoderHiddenSize, concurrency, d.streamingEnabled,
                                  d.streamingThreshold, d.melChunkContext, d.dualDecodeArbitration);
  auto manager = std::make_shared<sonavek::AsrManager>(config, models);
  platform::Executor::shared().drain();  // the pool prewarm belongs to the baseline
  const uint64_t base = platform::system::residentMemoryBytes().value_or(0);

  sonavek::TdtDecoderState state = sonavek::TdtDecoderState::make(manager->decoderLayerCount());
  const double cpuStart = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const sonavek::ASRResult result = manager->transcribe(wav, state);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds() - cpuStart;
  const uint64_t peak = platform::system::peakResidentMemoryBytes().value_or(0);
  std::printf("%.3f %.4f %.1f %.1f %d %.4f\n", result.duration, wall, mb(peak), mb(base),
              result.text == expected ? 1 : 0, cpu);
  return 0;
}

std::string joined(const std::vector<std::string>& w) {
  std::string s;
  for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--one") {
    // argv: --one <models> <wav> <concurrency> <seconds>
    return runOne(argv[2], argv[3], std::stoi(argv[4]), joined(words(std::stod(argv[5]))));
  }

  benchprogress::begin();
  const auto dir = platform::paths::temporaryDirectory() / ("bench-asr-" + platform::uuidString());
  std::filesystem::create_directories(dir);
  const auto modelFolder = dir / "models";
  benchprogress::note("writing the v2 fixture set");
  tone::writeModelSet(modelFolder, tone::Version::v2);

  const std::vector<double> lengths{1, 10, 60, 600};
  const std::vector<int> concurrencies{1, 2, 4};
  std::vector<std::filesystem::path> files;
  for (double seconds : lengths) {
    benchprogress::note("rendering %.0f s of words", seconds);
    const auto file = dir / ("words-" + std::to_string(int(seconds)) + "s.wav");
    tone::writeWav(file, tone::renderWords(words(seconds)));
    files.push_back(file);
  }

  std::printf("| audio | road | parallelChunkConcurrency | wall ms | audio s / wall s | audio s / CPU s | peak RSS (MB) | "
              "above models (MB) | exact |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < lengths.size(); ++i) {
    for (int c : concurrencies) {
      const std::string command = std::string(argv[0]) + " --one '" + modelFolder.string() + "' '" +
                                  files[i].string() + "' " + std::to_string(c) + " " +
                                  std::to_string(lengths[i]);
      // Three runs; the median speed and the largest peak are reported.
      std::vector<double> walls, cpus;
      double audio = 0, peak = 0, base = 0;
      int ok = 1;
      for (int run = 0; run < 3; ++run) {
        benchprogress::note("%.0f s at concurrency %d, run %d of 3 (a process each)", lengths[i], c, run + 1);
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return 1;
        double a = 0, w = 0, p = 0, b = 0, cpu = 0;
        int exact = 0;
        const int n = std::fscanf(pipe, "%lf %lf %lf %lf %d %lf", &a, &w, &p, &b, &exact, &cpu);
        pclose(pipe);
        if (n != 6) {
          std::fprintf(stderr, "run failed: %s\n", command.c_str());
          return 1;
        }
        audio = a;
        walls.push_back(w);
        cpus.push_back(cpu);
        if (p > peak) {
          peak = p;
          base = b;
        }
        ok = ok && exact;
      }
      std::sort(walls.begin(), walls.end());
      std::sort(cpus.begin(), cpus.end());
      const double wall = walls[1], cpu = cpus[1];
      std::printf("| %.0f s | %s | %d | %.1f | %.1f | %.1f | %.1f | %.1f | %s |\n", audio,
                  audio > 30 ? "disk-backed" : "in memory", c, wall * 1000, audio / wall, audio / cpu, peak,
                  peak - base, ok ? "yes" : "NO");
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(dir);
  benchprogress::note("done");
  return 0;
}

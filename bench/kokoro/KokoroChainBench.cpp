// Timing of KokoroAneSynthesizer on the Kokoro fixture set (english).
//
// For 50, 200 and 510 phoneme symbols (sounding symbols and blanks), the best
// of 5 runs: wall time of the whole chain, the summed stage predictions it
// reports, and the difference (the chain's own work) as a share of the whole.
#include "bench/Progress.hpp"
#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneModelStore.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "tools/FixtureModels/KokoroFixture.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

int main() {
  benchprogress::begin();
  using clock = std::chrono::steady_clock;
  namespace fk = fixtures::kokoro;
  // A fresh folder name per run keeps concurrent or leftover runs from sharing fixture files.
  const auto root = platform::paths::temporaryDirectory() / ("bench-kokoro-" + platform::uuidString());
  benchprogress::note("writing and loading the Kokoro fixture set");
  fk::writeModelSet(root / sonavek::folderName(sonavek::Repo::kokoroAne), sonavek::KokoroAneVariant::english);
  sonavek::KokoroAneModelStore store(root, sonavek::KokoroAneComputeUnits::default_, sonavek::KokoroAneVariant::english);
  // The store is loaded before the vocabulary and voice pack are read from it.
  store.loadIfNeeded();
  const auto vocab = store.vocabulary();
  const auto pack = store.voicePack("af_heart");

  // Only symbols with a positive frequency are drawn, so each non-blank position is a sounding
  // symbol.
  std::vector<std::string> sounding;
  for (const auto& s : fk::symbols(sonavek::KokoroAneVariant::english))
    if (s.frequencyHz > 0) sounding.push_back(s.text);
  // The fixed seed gives the same phoneme strings on every run, so results can be compared.
  std::mt19937 rng(5);
  std::printf("%8s %10s %12s %14s %12s %12s\n", "symbols", "audio s", "audio s/s", "predictions ms", "chain ms",
              "chain share");
  for (int count : {50, 200, 510}) {
    std::string phonemes;
    // Odd positions are blanks and even positions are random sounding symbols, so 50 symbols give
    // 25 of each.
    for (int i = 0; i < count; ++i) phonemes += (i % 2 == 1) ? std::string(" ") : sounding[rng() % sounding.size()];
    const auto ids = vocab.encode(phonemes);
    const auto [styleS, timbre] = pack->slice(count);
    // The huge start value makes the first run always the best so far.
    double bestWall = 1e30, bestPredictions = 0, audioSeconds = 0;
    benchprogress::note("%d symbols, 5 runs", count);
    for (int run = 0; run < 5; ++run) {
      const auto start = clock::now();
      const auto result = sonavek::KokoroAneSynthesizer::synthesize(ids, styleS, timbre, 1.0f, store);
      const double wall = std::chrono::duration<double, std::milli>(clock::now() - start).count();
      // The predictions and audio length are taken from the same fastest run as the wall time, so
      // the difference below stays consistent.
      if (wall < bestWall) {
        bestWall = wall;
        bestPredictions = result.timings.totalMs();
        audioSeconds = result.durationSeconds();
      }
    }
    // For example, a best wall time of 100 ms with 80 ms of predictions leaves 20 ms, printed as a
    // 20.0% chain share.
    const double chain = bestWall - bestPredictions;
    std::printf("%8d %10.2f %12.1f %14.1f %12.1f %11.1f%%\n", count, audioSeconds, audioSeconds / (bestWall / 1000.0),
                bestPredictions, chain, 100.0 * chain / bestWall);
  }
  // The error_code overload of remove_all reports a failed cleanup without throwing.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  benchprogress::note("done");
  return 0;
}

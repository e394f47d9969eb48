// Timing of Supertonic3Manager::synthesize on the fixture repository: about
// 60 s of speech, 8 denoising steps, bucketed (ane-int4) and dynamic
// (dyn-int8) vector estimators. Best of 5 runs each: wall time, the summed
// model predictions, and the rest (the manager's and synthesizer's own work)
// as a share of the predictions.
//
// Then time and peak memory against the text's length (ane-int4, 2 steps,
// one run each): the samples returned whole, and the same text handed on
// chunk by chunk (as `speak` writes its file), whose memory stays flat.
#include "bench/Progress.hpp"
#include "bench/PeakMemory.hpp"
#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "tools/FixtureModels/Supertonic3Fixture.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

// Writes the fixture repository under a fresh temporary folder, loads one voice style and builds
// one text for the timed table. For each estimator option it constructs and initializes its own
// manager and warms it up. It then keeps the fastest of five calls, reading the thread's
// prediction counter before and after each call. A second manager, using bucketed int4 at 2 steps,
// then measures time and peak memory for three text lengths. The folder is removed at the end.
int main() {
  benchprogress::begin();
  using clock = std::chrono::steady_clock;
  using namespace sonavek;
  // The unique folder name keeps concurrent or leftover runs from sharing fixture files.
  const auto root = platform::paths::temporaryDirectory() / ("bench-supertonic3-" + platform::uuidString());
  benchprogress::note("writing the Supertonic 3 fixture repository");
  fixtures::supertonic3::writeRepository(root / folderName(Repo::supertonic3));
  const auto style = Supertonic3VoiceStyle::load(root / folderName(Repo::supertonic3) / "voice_styles" / "M1.json");
  // The fixture speaks about 0.17 s per character: some 350 characters.
  const std::string sentences[] = {"The quick brown fox jumps over the lazy dog near the river bank.",
                                   "Seven bright stars shone above the quiet harbour tonight, she said.",
                                   "Numbers like 42 and 7 are read as they stand in this voice."};
  std::string text;
  // The three sentences are used twice, in order, each followed by a space.
  for (int i = 0; i < 6; ++i) text += sentences[i % 3] + std::string(" ");

  std::printf("%-10s %8s %9s %11s %15s %9s %12s\n", "estimator", "chunks", "audio s", "audio s/s", "predictions ms",
              "glue ms", "glue/pred");
  const std::pair<const char*, Supertonic3VectorEstimator> options[] = {
      {"ane-int4", Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int4)},
      {"dyn-int8", Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8)}};
  for (const auto& [name, option] : options) {
    benchprogress::note("%s: loading and warming up", name);
    Supertonic3Manager manager(root, platform::ml::ComputeUnits::all, option);
    manager.initialize();
    // The warm-up keeps one-time loading out of the five timed runs.
    manager.synthesize("Warm up.", "en", style);  // loads the first bucket
    double bestWall = 1e30, bestPredictions = 0, audio = 0;
    for (int run = 0; run < 5; ++run) {
      benchprogress::note("%s: about 60 s of speech, run %d of 5", name, run + 1);
      // The counter only grows, so the difference across one call is that call's prediction time
      // on this thread.
      const double predictionsBefore = Supertonic3Synthesizer::predictionSecondsOnThisThread();
      const auto start = clock::now();
      const auto result = manager.synthesize(text, "en", style);
      const double wall = std::chrono::duration<double>(clock::now() - start).count();
      // Predictions and audio length come from the fastest run only, so each printed row describes
      // one single call.
      if (wall < bestWall) {
        bestWall = wall;
        bestPredictions = Supertonic3Synthesizer::predictionSecondsOnThisThread() - predictionsBefore;
        audio = static_cast<double>(result.samples.size()) / 44100.0;
      }
    }
    // For example, a wall time of 2.0 s with 1.6 s of predictions gives 0.4 s of glue, shown as
    // 25% of the predictions.
    const double glue = bestWall - bestPredictions;
    // The chunk count comes from a separate static call on the same text, not from the timed
    // result.
    std::printf("%-10s %8zu %9.1f %11.1f %15.1f %9.1f %11.1f%%\n", name,
                Supertonic3Manager::speechChunks(text, "en").size(), audio, audio / bestWall, bestPredictions * 1000.0,
                glue * 1000.0, 100.0 * glue / bestPredictions);
  }

  std::printf("\n%9s %9s %12s %14s %12s %14s\n", "chars", "audio s", "whole s", "whole peak MB", "chunked s",
              "chunked peak MB");
  {
    benchprogress::note("loading and warming up for the memory rows");
    Supertonic3Manager manager(root, platform::ml::ComputeUnits::all,
                               Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int4));
    manager.initialize();
    // The warm-up uses the same 2 steps as the rows it precedes.
    manager.synthesize("Warm up.", "en", style, 2);
    for (const std::size_t chars : {500, 2000, 8000}) {
      std::string longText;
      // Sentences are appended until the text reaches the target length. The resize then cuts it
      // to exactly that many characters, which may split a word.
      for (int i = 0; longText.size() < chars; ++i) longText += sentences[i % 3] + std::string(" ");
      longText.resize(chars);
      benchprogress::note("%zu characters, whole", chars);
      // Peak memory is reported relative to this baseline, so memory held before the row does not
      // count.
      double base = benchmemory::start();
      auto start = clock::now();
      double audio = 0;
      {
        // The result lives only inside this block, so its samples are freed before the chunked row
        // takes its baseline.
        const auto result = manager.synthesize(longText, "en", style, 2);
        audio = static_cast<double>(result.samples.size()) / 44100.0;
      }
      const double whole = std::chrono::duration<double>(clock::now() - start).count();
      const double wholePeak = benchmemory::peakAbove(base);
      benchprogress::note("%zu characters, chunked", chars);
      base = benchmemory::start();
      start = clock::now();
      std::size_t samples = 0;
      // Speed and silence are passed at their defaults only to reach the callback parameter. The
      // callback counts samples and keeps none of them.
      manager.synthesize(longText, "en", style, 2, Supertonic3Constants::defaultSpeed,
                         Supertonic3Constants::defaultSilenceDuration,
                         [&](std::span<const float> piece) { samples += piece.size(); });
      const double chunked = std::chrono::duration<double>(clock::now() - start).count();
      std::printf("%9zu %9.1f %12.2f %14.1f %12.2f %14.1f\n", chars, audio, whole, wholePeak, chunked,
                  benchmemory::peakAbove(base));
    }
  }
  std::error_code ec;
  // This overload reports a failed removal through ec instead of throwing.
  std::filesystem::remove_all(root, ec);
  benchprogress::note("done");
  return 0;
}

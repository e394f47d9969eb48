// Timing of PocketTTS generation on the fixture pack (english, 6 layers).
//
// Per placement, the median of 9 runs: time to the first frame of a stream
// and of a session, and the floor they are held to: the same prefill and one
// frame's predictions (flow-LM step, flow decoder, Mimi decoder; or the
// stateful prefill and generate) called directly. Then batch synthesis of
// about 10 s and 60 s of speech (one run each): audio seconds per wall second and the
// process's peak resident memory after each.
//
// Then time and peak memory against the text's length (gpu placement, one
// run each): batch synthesis, which returns the whole audio, and the frames
// of a stream handed on as they come (as `speak --frames` writes its file).
#include "bench/PeakMemory.hpp"
#include "bench/Progress.hpp"
#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSession.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsStateEngine.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Streaming.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
namespace S = sonavek::PocketTtsSynthesizer;

// Runs body `runs` times and returns the middle time after sorting; with 9 runs that is index 4,
// the fifth fastest, and with 1 run it is that run's time. An even count picks the upper middle (2
// runs give the slower one), and runs must be at least 1 or index 0 of an empty vector is read.
double medianMs(const std::function<void()>& body, int runs = 9) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = clock_type::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// ru_maxrss is the process's high-water mark, so the figure never falls and each reading includes
// every earlier run of the process.
double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

/// About `seconds` of speech: sentences of four tone words (each word and
/// stop sounds for 0.48 s with its pause).
std::string speech(double seconds) {
  // The step of 7 is coprime with the 11 words, so every 11 consecutive words use each word once;
  // i = 0 gives index 3, "four".
  const std::vector<std::string> words = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "yes", "no"};
  std::string text;
  double said = 0;
  // Each sentence is four words plus its stop, 5 × 0.48 = 2.4 s; for 10 s, four sentences reach
  // 9.6 s and one more word reaches 10.08 s, where the loop stops.
  for (size_t i = 0; said < seconds; ++i) {
    std::string word = words[(i * 7 + 3) % words.size()];
    // The first word of each sentence is capitalised; the words are lowercase ASCII, so shifting
    // by 'a' - 'A' gives the capital.
    if (i % 4 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    text += (text.empty() ? "" : " ") + word;
    said += 0.48;
    // The comma joins both steps under the condition, so the full stop and its 0.48 s are added
    // only after every fourth word.
    if (i % 4 == 3) text += ".", said += 0.48;
  }
  return text + ".";
}

}  // namespace

int main() {
  using namespace sonavek;
  benchprogress::begin();
  // A fresh folder per process, removed again before exit.
  const auto root = platform::paths::temporaryDirectory() / ("bench-pockettts-" + platform::uuidString());
  benchprogress::note("writing the Pocket TTS fixture pack");
  // The same 6 is passed to the state engine and its snapshot below.
  fixtures::pockettts::writePack(root / "Models" / folderName(Repo::pocketTts) / "v2.1" / "english", 6);
  const std::string shortText = "Yes nine.";
  std::printf("%-10s %14s %15s %10s %9s\n", "placement", "stream 1st ms", "session 1st ms", "floor ms", "ratio");
  std::vector<std::string> batchLines;
  for (auto placement : {PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState}) {
    const std::string placementName(rawValue(placement));
    benchprogress::note("%s: loading the models", placementName.c_str());
    PocketTtsModelStore store(PocketTtsLanguage::english, root, PocketTtsPrecision::fp16, placement);
    store.loadIfNeeded();
    const auto voice = store.voiceData("narrator");
    const auto constants = store.constants();
    // Text is normalised, tokenised and embedded once, outside every timed body, so the floor
    // excludes that work while the stream and session timings include it.
    const auto ids = constants.tokenizer.encode(S::normalizeText(shortText, false, PocketTtsLanguage::english).text);
    const auto text = S::embedTokens(ids, constants);

    benchprogress::note("%s: first frame of a stream, 9 runs", placementName.c_str());
    // Each run builds a new stream and takes only its first frame; the stream is dropped at the
    // end of the lambda.
    const double stream = medianMs([&] {
      auto frames = S::withModelStore(store, [&] {
        return S::synthesizeStreaming(shortText, voice, 0.7f, 1, 50, PocketTtsLanguage::english);
      });
      frames.next();
    });
    benchprogress::note("%s: first frame of a session, 9 runs", placementName.c_str());
    // The frame sequence is taken before the text is enqueued, and the session is cancelled once
    // the first frame arrives.
    const double session = medianMs([&] {
      auto s = S::withModelStore(store, [&] { return S::makeSession(voice, 0.7f, 1, PocketTtsLanguage::english); });
      auto frames = s->frames();
      s->enqueue(shortText);
      frames.next();
      s->cancel();
    });
    const auto mimi = store.mimiDecoder();
    const auto mimiKeys = store.mimiDecoderKeys();
    benchprogress::note("%s: the models' own floor for one frame, 9 runs", placementName.c_str());
    double floor = 0;
    if (placement == PocketTtsModelPlacement::aneState) {
      // The stateful placement has no separate flow-LM step or flow decoder here, so its floor is
      // the engine's prefill and one generated frame.
      PocketTtsStateEngine engine(store.stateModels(), 6);
      const auto snapshot = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, 6);
      std::vector<float> flat;
      // The embedding rows are flattened into one buffer; the row count is passed alongside so
      // prefill can split it again.
      for (const auto& row : text) flat.insert(flat.end(), row.begin(), row.end());
      floor = medianMs([&] {
        // The Mimi state is loaded inside each run, so every run decodes from the initial state
        // rather than continuing the last run's.
        auto mimiState = S::loadMimiInitialState(store.repoDir(), mimiKeys);
        engine.reset(snapshot);
        engine.prefill(flat, static_cast<int>(text.size()));
        // Reseeding with 1 each run gives the same noise every time, so the runs differ only in
        // timing.
        SeededRNG rng(1);
        const auto frame = engine.generateFrame(constants.bosEmbedding, S::makeNoise(0.7f, rng));
        S::runMimiDecoder(frame.latent, mimiState, *mimi, mimiKeys);
      });
    } else {
      const auto cond = store.condStep();
      const auto step = store.flowlmStep();
      const auto flow = store.flowDecoder();
      const auto condKeys = store.condStepLayerKeys();
      const auto stepKeys = store.flowLMStepLayerKeys();
      const auto bos = S::createBosEmbedding(constants.bosEmbedding);
      floor = medianMs([&] {
        auto mimiState = S::loadMimiInitialState(store.repoDir(), mimiKeys);
        auto kv = S::prefillKVCache(voice, text, constants.bosBeforeVoice, *cond, condKeys, *cond, condKeys, true);
        // Which starting sequence is used depends on whether the step model has value-cache keys.
        const auto sequence = stepKeys.vCacheKeys ? S::createSequenceFromLatent(constants.bosEmbedding) : S::createNaNSequence();
        const auto r = S::runFlowLMStep(sequence, bos, kv, *step, stepKeys);
        SeededRNG rng(1);
        const auto latent = S::flowDecode(r.transformerOut, 0.7f, *flow, rng);
        S::runMimiDecoder(latent, mimiState, *mimi, mimiKeys);
      });
    }
    // The ratios show how far each path is above the floor; stream 30 ms against floor 20 ms
    // prints 1.50.
    std::printf("%-10s %14.2f %15.2f %10.2f %4.2f/%4.2f\n", std::string(rawValue(placement)).c_str(), stream, session,
                floor, stream / floor, session / floor);

    for (double seconds : {10.0, 60.0}) {
      benchprogress::note("%s: about %.0f s of speech at once", placementName.c_str(), seconds);
      const auto words = speech(seconds);
      S::SynthesisResult result;
      // A run count of 1 times a single synthesis, and the result of that run is kept for the
      // audio length.
      const double ms = medianMs(
          [&] {
            result = S::withModelStore(store, [&] {
              return S::synthesize(words, voice, 0.7f, 1, true, 50, PocketTtsLanguage::english);
            });
          },
          1);
      // Audio seconds come from the sample count; with 12 s produced in 3000 ms, the
      // audio-per-second column reads 4.0.
      const double audio = static_cast<double>(result.samples.size()) / PocketTtsConstants::audioSampleRate;
      char line[160];
      std::snprintf(line, sizeof line, "%-10s %8.0f %10.2f %12.1f %12.1f", std::string(rawValue(placement)).c_str(),
                    seconds, audio, audio / (ms / 1000.0), peakMiB());
      batchLines.push_back(line);
      std::printf("  batch %s\n", line);
    }
  }
  // The batch rows collected for every placement are printed again here as one table.
  std::printf("\n%-10s %8s %10s %12s %12s\n", "placement", "target s", "audio s", "audio s/s", "peak MiB");
  for (const auto& l : batchLines) std::printf("%s\n", l.c_str());

  std::printf("\n%9s %9s %12s %14s %12s %14s\n", "chars", "audio s", "whole s", "whole peak MB", "frames s",
              "frames peak MB");
  {
    benchprogress::note("loading the models for the memory rows");
    PocketTtsModelStore store(PocketTtsLanguage::english, root, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    store.loadIfNeeded();
    const auto voice = store.voiceData("narrator");
    // These rows use a single gpu store, loaded once and reused for all three lengths.
    for (const std::size_t chars : {500, 2000, 4000}) {
      // speech(chars) asks for chars seconds, which yields far more than chars characters, so the
      // resize always truncates, possibly in the middle of a word.
      std::string text = speech(static_cast<double>(chars));
      text.resize(chars);
      benchprogress::note("%zu characters, whole", chars);
      // A new base is taken before each mode, so each mode's peak is read against its own starting
      // point.
      double base = benchmemory::start();
      auto start = clock_type::now();
      double audio = 0;
      {
        // The result lives only inside this block, so its samples are released before the
        // frame-by-frame measurement starts.
        const auto result = S::withModelStore(
            store, [&] { return S::synthesize(text, voice, 0.7f, 1, true, 50, PocketTtsLanguage::english); });
        audio = static_cast<double>(result.samples.size()) / PocketTtsConstants::audioSampleRate;
      }
      const double whole = std::chrono::duration<double>(clock_type::now() - start).count();
      const double wholePeak = benchmemory::peakAbove(base);
      benchprogress::note("%zu characters, frame by frame", chars);
      base = benchmemory::start();
      start = clock_type::now();
      std::size_t count = 0;
      {
        // Each frame contributes only its sample count and is released at the end of its loop
        // turn, so the whole audio is never held at once.
        auto frames = S::withModelStore(
            store, [&] { return S::synthesizeStreaming(text, voice, 0.7f, 1, 50, PocketTtsLanguage::english); });
        while (auto frame = frames.next()) count += frame->samples.size();
      }
      const double streamed = std::chrono::duration<double>(clock_type::now() - start).count();
      // The audio column comes from the whole synthesis; the streamed sample count is not printed.
      std::printf("%9zu %9.1f %12.2f %14.1f %12.2f %14.1f\n", chars, audio, whole, wholePeak, streamed,
                  benchmemory::peakAbove(base));
    }
  }
  // The error_code overload keeps a failed removal from throwing at exit.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  benchprogress::note("done");
  return 0;
}

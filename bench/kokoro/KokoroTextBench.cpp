// Timing of KokoroAneManager::synthesize(text) on the Kokoro fixture voice
// (english), for texts of about 10 s and 60 s of speech.
//
// Best of 5 runs each: audio seconds per wall second of the whole call, and
// the front end (normalising and phonemizing, chunking, WAV encoding) beside
// the chain runs (the rest of the call).
//
// Then time and peak memory against the text's length (one run each): the
// samples returned whole, and the same text handed on chunk by chunk (as
// `speak` writes its file), whose memory stays flat; the last row is 2,000
// nested <prosody> tags, which the voice reads as text.
#include "bench/PeakMemory.hpp"
#include "bench/Progress.hpp"
#include "bench/SynthesisTexts.hpp"
#include "Platform/Core/Environment.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneManager.hpp"
#include "Sonavek/TTS/Shared/PhonemeChunker.hpp"
#include "tools/FixtureModels/KokoroFixture.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

int main() {
  benchprogress::begin();
  using clock = std::chrono::steady_clock;
  const auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto root = platform::paths::temporaryDirectory() / ("bench-kokoro-text-" + platform::uuidString());
  platform::env::set("XDG_CACHE_HOME", root.string());
  platform::env::set("REGISTRY_URL", "http://127.0.0.1:9");  // everything is on disk; never the network
  benchprogress::note("writing the Kokoro fixture set");
  fixtures::kokoro::writeAll(root / "sonavek" / "Models");
  benchprogress::note("loading the english voice");
  sonavek::KokoroAneManager manager(sonavek::KokoroAneVariant::english);
  manager.initialize();

  std::printf("%9s %10s %12s %12s %12s %12s\n", "speech s", "audio s", "audio s/s", "front ms", "chain ms",
              "front/chain");
  for (double target : {10.0, 60.0}) {
    size_t count = 1;
    while (static_cast<double>(count) * 0.48 < target) ++count;
    const std::string text = benchtexts::wordText(count);
    double bestTotal = 1e30, bestFront = 0, audio = 0;
    for (int run = 0; run < 5; ++run) {
      benchprogress::note("about %.0f s of speech, run %d of 5", target, run + 1);
      const auto t0 = clock::now();
      const auto phonemes = manager.phonemes(text);
      const auto t1 = clock::now();
      const auto chunks = sonavek::PhonemeChunker::chunk(phonemes, 510,
                                                         sonavek::PhonemeChunker::defaultBoundaryPunctuation());
      const auto t2 = clock::now();
      const auto result = manager.synthesizeDetailed(text);
      const auto t3 = clock::now();
      const auto wav = manager.wavData(result);
      const auto t4 = clock::now();
      // synthesizeDetailed phonemizes and chunks again inside: the chain's
      // share is the call minus that front end.
      const double front = ms(t1 - t0) + ms(t2 - t1) + ms(t4 - t3);
      const double total = ms(t3 - t2) + ms(t4 - t3);
      if (total < bestTotal) {
        bestTotal = total;
        bestFront = front;
        audio = result.durationSeconds();
      }
      (void)chunks;
      (void)wav;
    }
    const double chain = bestTotal - bestFront;
    std::printf("%9.0f %10.2f %12.1f %12.2f %12.1f %11.2f%%\n", target, audio, audio / (bestTotal / 1000.0), bestFront,
                chain, 100.0 * bestFront / chain);
  }

  std::printf("\n%9s %9s %12s %14s %12s %14s\n", "chars", "audio s", "whole s", "whole peak MB", "chunked s",
              "chunked peak MB");
  for (const auto& text : benchtexts::memoryTexts()) {
    benchprogress::note("%zu characters, whole%s", text.size(), text.front() == '<' ? " (nested tags, the longest row)" : "");
    double base = benchmemory::start();
    auto start = clock::now();
    double audio = 0;
    {
      const auto result = manager.synthesizeDetailed(text);
      audio = result.durationSeconds();
    }
    const double whole = std::chrono::duration<double>(clock::now() - start).count();
    const double wholePeak = benchmemory::peakAbove(base);
    benchprogress::note("%zu characters, chunked%s", text.size(), text.front() == '<' ? " (nested tags, the longest row)" : "");
    base = benchmemory::start();
    start = clock::now();
    std::size_t count = 0;
    manager.synthesizeStreaming(text, [&](std::span<const float> piece) { count += piece.size(); });
    const double chunked = std::chrono::duration<double>(clock::now() - start).count();
    std::printf("%9zu %9.1f %12.2f %14.1f %12.2f %14.1f%s\n", text.size(), audio, whole, wholePeak, chunked,
                benchmemory::peakAbove(base), text.front() == '<' ? "   (nested tags)" : "");
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  benchprogress::note("done");
  return 0;
}

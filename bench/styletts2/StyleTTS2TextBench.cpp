// Timing of StyleTTS2Manager::synthesize(text) on the StyleTTS2 fixture voice,
// for texts of about 10 s and 60 s of speech.
//
// Best of 5 runs each: audio seconds per wall second of the manager's call;
// then the same request taken apart (phonemizing and chunking, the reference
// mel, and per chunk the synthesizer with its eight predictions timed), so
// the glue (everything but the predictions) can be set beside the whole.
//
// Then time and peak memory against the text's length (one run each): the
// samples returned whole, and the same text handed on chunk by chunk (as
// `speak` writes its file), whose memory stays flat; the last row is 2,000
// nested <prosody> tags, which the voice reads as text.
#include "bench/PeakMemory.hpp"
#include "bench/Progress.hpp"
#include "bench/SynthesisTexts.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Audio/AudioWAV.hpp"
#include "Sonavek/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonavek/TTS/Shared/PhonemeChunker.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"
#include "tools/FixtureModels/StyleTTS2Fixture.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

int main() {
  benchprogress::begin();
  using clock = std::chrono::steady_clock;
  const auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto root = platform::paths::temporaryDirectory() / ("bench-styletts2-" + platform::uuidString());
  platform::env::set("XDG_CACHE_HOME", root.string());
  platform::env::set("REGISTRY_URL", "http://127.0.0.1:9");  // everything is on disk; never the network
  const auto models = root / "sonavek" / "Models";
  benchprogress::note("writing the StyleTTS2 fixture set");
  fixtures::styletts2::runCommand({"styletts2", models.string()});
  std::vector<float> tone(48000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.1f);
  const auto reference = root / "reference.wav";
  const auto bytes = sonavek::AudioWAV::data(tone, 24000, false);
  platform::files::writeAtomically(reference, bytes.data(), bytes.size());

  benchprogress::note("loading the voice and the lexicon");
  sonavek::StyleTTS2Manager manager;
  manager.initialize();
  // The pieces the manager runs, for the split.
  auto store = std::make_shared<sonavek::StyleTTS2ModelStore>(std::nullopt, platform::ml::ComputeUnits::cpuOnly);
  store->loadIfNeeded();
  const sonavek::StyleTTS2Synthesizer synthesizer(store);
  const auto& symbols = sonavek::StyleTTS2TextCleaner::symbols();
  sonavek::LexiconAssetCache lexicon;
  lexicon.ensureLoaded(models / "kokoro", std::set<std::string>(symbols.begin(), symbols.end()));
  const auto [lower, caseSensitive] = lexicon.lexicons();
  const sonavek::StyleTTS2Phonemizer phonemizer(lower, caseSensitive);
  const sonavek::StyleTTS2MelExtractor extractor;

  std::printf("%9s %10s %12s %12s %12s %12s %12s\n", "speech s", "audio s", "audio s/s", "whole ms", "predict ms",
              "glue ms", "glue share");
  for (double target : {10.0, 60.0}) {
    // Each word and each blank lasts 0.25 s.
    size_t count = 0;
    while (static_cast<double>(count) * 0.5 < target) ++count;
    const std::string text = benchtexts::wordText(count);
    double bestWhole = 1e30, audioSeconds = 0;
    double bestSplitTotal = 1e30, bestPredict = 0;
    for (int run = 0; run < 5; ++run) {
      benchprogress::note("about %.0f s of speech, run %d of 5", target, run + 1);
      const auto t0 = clock::now();
      const auto audio = manager.synthesize(text, reference);
      const double whole = ms(clock::now() - t0);
      if (whole < bestWhole) {
        bestWhole = whole;
        audioSeconds = static_cast<double>(audio.size()) / 24000.0;
      }
      // The same request in pieces.
      const auto s0 = clock::now();
      const auto phonemes = phonemizer.phonemize(text);
      const auto chunks = sonavek::PhonemeChunker::chunk(phonemes, 255,
                                                         sonavek::PhonemeChunker::defaultBoundaryPunctuation());
      const auto samples = sonavek::AudioConverter(24000.0).resampleAudioFile(reference);
      const auto mel = extractor.compute(samples);
      sonavek::StyleTTS2Synthesizer::Timing timing;
      for (const auto& chunk : chunks)
        synthesizer.synthesize(sonavek::StyleTTS2TextCleaner::encode(chunk, true), mel.mel, mel.frames, 0.3f, 0.7f, 0,
                               {}, &timing);
      const double split = ms(clock::now() - s0);
      if (split < bestSplitTotal) {
        bestSplitTotal = split;
        bestPredict = timing.predictionSeconds * 1000.0;
      }
    }
    const double glue = bestSplitTotal - bestPredict;
    std::printf("%9.0f %10.2f %12.1f %12.1f %12.1f %12.1f %11.2f%%\n", target, audioSeconds,
                audioSeconds / (bestWhole / 1000.0), bestWhole, bestPredict, glue, 100.0 * glue / bestSplitTotal);
  }

  std::printf("\n%9s %9s %12s %14s %12s %14s\n", "chars", "audio s", "whole s", "whole peak MB", "chunked s",
              "chunked peak MB");
  for (const auto& text : benchtexts::memoryTexts()) {
    benchprogress::note("%zu characters, whole%s", text.size(), text.front() == '<' ? " (nested tags, the longest row)" : "");
    double base = benchmemory::start();
    auto start = clock::now();
    double audio = 0;
    {
      const auto samples = manager.synthesize(text, reference);
      audio = static_cast<double>(samples.size()) / 24000.0;
    }
    const double whole = std::chrono::duration<double>(clock::now() - start).count();
    const double wholePeak = benchmemory::peakAbove(base);
    benchprogress::note("%zu characters, chunked%s", text.size(), text.front() == '<' ? " (nested tags, the longest row)" : "");
    base = benchmemory::start();
    start = clock::now();
    std::size_t count = 0;
    manager.synthesize(text, reference, [&](std::span<const float> piece) { count += piece.size(); });
    const double chunked = std::chrono::duration<double>(clock::now() - start).count();
    std::printf("%9zu %9.1f %12.2f %14.1f %12.2f %14.1f%s\n", text.size(), audio, whole, wholePeak, chunked,
                benchmemory::peakAbove(base), text.front() == '<' ? "   (nested tags)" : "");
  }
  manager.cleanup();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  benchprogress::note("done");
  return 0;
}

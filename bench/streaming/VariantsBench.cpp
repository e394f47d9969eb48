// Every streaming variant on its fixture set, created by the variant
// factory and loaded from a model cache in a temporary folder through the
// streaming interface alone: 60 s of rendered words fed in 20 ms buffers.
// Per variant: the processing time over the audio duration (appendAudio +
// processBufferedAudio of every buffer), how many times faster than real
// time that is, and the delay from the last buffer to finish()'s text.
// The aim: every variant at least ten times faster than real time.
//
// Then the cost of vocabulary boosting in the sliding-window recogniser:
// one confirmed 15 s window (a rendering with a chord the CTC set hears as
// a term) spotted and rescored with vocabularies of 10 and 100 terms, the
// CTC pass alone and the whole rescoring, against the 11 s a window
// advances. The aim: boosting under a tenth of the advance (1.1 s).
//
// Run: build/bench/streaming/bench_streaming_variants

#include "bench/Progress.hpp"
#include "Sonavek/ASR/CustomVocabulary/Tokenization/CtcTokenizer.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Streaming/StreamingAsrManager.hpp"
#include "Sonavek/Streaming/StreamingModelVariant.hpp"
#include "bench/streaming/ToneBench.hpp"
#include "tools/FixtureModels/CtcFixture.hpp"
#include "tools/FixtureModels/EouFixture.hpp"
#include "tools/FixtureModels/NemotronFixture.hpp"
#include "tools/FixtureModels/UnifiedFixture.hpp"

#include "Platform/Core/Environment.hpp"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace tone = fixtures::parakeet;
namespace SMVs = sonavek::StreamingModelVariants;

namespace {

/// The fixture's three terms, then made-up names up to `count` terms.
sonavek::CustomVocabularyContext boostVocabulary(size_t count, const sonavek::CtcTokenizer& tokenizer) {
  // The fixture's three terms always come first; if `count` is three or less the loop adds
  // nothing, so the vocabulary never has fewer than three terms.
  std::vector<std::string> texts{"Nina", "Kubernetes", "Parlowen"};
  // Seeding with `count` makes each vocabulary size draw the same names on every run, while the
  // 10-term and 100-term vocabularies draw different names.
  std::mt19937 rng(count);
  const std::string consonants = "bdfgklmnprstvz", vowels = "aeiou";
  while (texts.size() < count) {
    // A name opens with a capitalised consonant and has 2 to 4 syllables (2 + rng() % 3); each
    // syllable is a vowel, preceded by a consonant for every syllable after the first, so two
    // syllables give consonant, vowel, consonant, vowel.
    std::string name(1, char(std::toupper(consonants[rng() % consonants.size()])));
    for (int s = 0, syllables = 2 + int(rng() % 3); s < syllables; ++s) {
      if (s > 0) name += consonants[rng() % consonants.size()];
      name += vowels[rng() % vowels.size()];
    }
    texts.push_back(name);
  }
  std::vector<sonavek::CustomVocabularyTerm> terms;
  // Each term carries its token ids from the tokenizer loaded from the CTC fixture folder, the
  // same set whose models the spotter and the rescoring use.
  for (const auto& t : texts) terms.emplace_back(t, 10.0f, std::nullopt, std::nullopt, tokenizer.encode(t));
  return sonavek::CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
}

void boostingTable() {
  namespace ctc = fixtures::ctc;
  benchprogress::note("boosting: writing and loading the CTC and v3 fixture sets");
  // The CTC and v3 sets are written to their default cache directories and loaded from there; this
  // runs before main restores XDG_DATA_HOME.
  const auto ctcFolder = sonavek::CtcModels::defaultCacheDirectory(sonavek::CtcModelVariant::ctc110m);
  ctc::writeModelSet(ctcFolder, ctc::Variant::ctc110m);
  const auto ctcModels = sonavek::CtcModels::loadDirect(ctcFolder, sonavek::CtcModelVariant::ctc110m);
  const auto tokenizer = sonavek::CtcTokenizer::load(ctcFolder);
  const auto asrFolder = sonavek::AsrModels::defaultCacheDirectory(sonavek::AsrModelVersion::v3);
  tone::writeModelSet(asrFolder, tone::Version::v3);
  const auto asrModels = sonavek::AsrModels::load(asrFolder);

  // One 15 s window: words with chords ("nine" under "Nina") among them.
  benchprogress::note("boosting: rendering and transcribing one 15 s window");
  std::vector<ctc::Item> items;
  const std::vector<std::string> plain{"one", "two", "nine", "three", "yes", "no", "four", "five"};
  // Every ninth item, starting with the fifth, is the chord of "nine" under "Nina"; every other
  // item takes a plain word, cycling through the eight.
  for (size_t i = 0; i < 30; ++i) items.push_back(ctc::Item::parse(i % 9 == 4 ? "nine+Nina" : plain[i % plain.size()]));
  std::vector<float> window = ctc::render(items).samples;
  // 240000 samples at 16 kHz is exactly one 15 s window: a shorter rendering is padded with
  // silence, and a longer one is cut.
  window.resize(240000, 0.0f);
  sonavek::AsrManager batch(sonavek::ASRConfig::defaultConfig(), asrModels);
  sonavek::TdtDecoderState state = sonavek::TdtDecoderState::make(batch.decoderLayerCount());
  // The batch pass supplies the text and token timings that each rescoring run takes as the
  // confirmed window; with no timings, an empty list is passed.
  const auto heard = batch.transcribe(window, state);
  const auto timings = heard.tokenTimings.value_or(std::vector<sonavek::TokenTiming>{});

  std::printf("\n| terms | CTC pass ms (median) | boosting ms (median) | slowest ms | share of 11 s advance | replaced |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const size_t count : {size_t{10}, size_t{100}}) {
    benchprogress::note("boosting: %zu terms, 7 runs", count);
    const auto vocabulary = boostVocabulary(count, *tokenizer);
    sonavek::SlidingWindowAsrManager manager;
    manager.configureVocabularyBoosting(vocabulary, ctcModels);
    // A separate spotter lets the CTC pass be timed on its own, apart from the whole rescoring
    // that the manager runs.
    const sonavek::CtcKeywordSpotter spotter(ctcModels, int(ctcModels.vocabulary.size()));
    std::vector<double> spotTimes, boostTimes;
    std::string rescored;
    // Seven runs per size; spread() sorts them, so the median is the fourth fastest and the
    // slowest is the last.
    for (int run = 0; run < 7; ++run) {
      auto t0 = tonebench::Clock::now();
      spotter.spotKeywordsWithLogProbs(window, vocabulary);
      spotTimes.push_back(tonebench::millisSince(t0));
      t0 = tonebench::Clock::now();
      const auto out = manager.applyVocabularyRescoring(heard.text, timings, window);
      boostTimes.push_back(tonebench::millisSince(t0));
      // When the rescoring returns nothing, the transcript of the batch pass stands unchanged.
      rescored = out ? out->text : heard.text;
    }
    const auto spot = tonebench::spread(spotTimes);
    const auto boost = tonebench::spread(boostTimes);
    size_t replaced = 0;
    // Counts the occurrences of "Nina" in the last run's text, resuming the search one byte past
    // each match.
    for (size_t at = rescored.find("Nina"); at != std::string::npos; at = rescored.find("Nina", at + 1)) ++replaced;
    std::printf("| %zu | %.1f | %.1f | %.1f | %.2f%% | %zu of 4 chords |\n", count, spot.median, boost.median, boost.slowest,
                100.0 * boost.median / 11000.0, replaced);
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  benchprogress::begin();
  namespace fs = std::filesystem;
  const fs::path dir = platform::paths::temporaryDirectory() / ("bench-variants-" + platform::uuidString());
  // The previous value is kept so that it can be restored at the end, or the variable unset if it
  // had none.
  const auto previous = platform::env::get("XDG_DATA_HOME");
  platform::env::set("XDG_DATA_HOME", (dir / "data").string());
  // Read only after the variable is set, so the model folder is derived while XDG_DATA_HOME points
  // into the temporary folder.
  const fs::path models = sonavek::MLModelConfigurationUtils::defaultModelsDirectory();
  benchprogress::note("writing the fixture set of every variant");
  for (const auto& g : fixtures::eou::chunkGeometries()) {
    // Any geometry name other than 160ms or 320ms maps to the 1280 ms chunk size.
    const auto size = g.name == "160ms" ? sonavek::StreamingChunkSize::ms160
                      : g.name == "320ms" ? sonavek::StreamingChunkSize::ms320
                                          : sonavek::StreamingChunkSize::ms1280;
    fixtures::eou::writeModelSet(models / "parakeet-eou-streaming" / sonavek::folderName(sonavek::StreamingChunkSizes::repo(size)), g);
  }
  // One Nemotron fixture set per chunk size, each written to that size's repository folder and
  // given the size's raw value.
  for (const auto size : sonavek::NemotronChunkSizes::allCases()) {
    fixtures::nemotron::writeModelSet(models / sonavek::folderName(sonavek::NemotronChunkSizes::repo(size)),
                                      int(sonavek::NemotronChunkSizes::rawValue(size)));
  }
  fixtures::unified::writeModelSet(models / sonavek::folderName(sonavek::Repo::parakeetUnified));

  benchprogress::note("rendering 60 s of words");
  // A fixed seed of 29 keeps the word sequence, and with it the expected text, the same on every
  // run.
  const auto spoken = tonebench::words(60.0, 29);
  const std::vector<float> plain = tone::renderWords(spoken);
  // Unified variants are fed this rendering of the same words (see the choice in the loop below);
  // every other variant gets the plain one.
  const std::vector<float> hummed = fixtures::unified::renderWords(spoken);
  const std::string expected = tonebench::text(spoken);
  platform::ml::ModelConfiguration cpu;
  // Every variant's manager is created with this CPU-only configuration.
  cpu.computeUnits = platform::ml::ComputeUnits::cpuOnly;

  std::printf("| variant | audio s | processing s | x real time | finish ms | exact |\n|---|---|---|---|---|---|\n");
  for (const auto variant : SMVs::allCases()) {
    benchprogress::note("%s: loading and feeding 60 s in 20 ms buffers", std::string(SMVs::rawValue(variant)).c_str());
    const auto manager = SMVs::createManager(variant, cpu);
    manager->loadModels();
    const auto& samples = SMVs::engineFamily(variant) == SMVs::EngineFamily::parakeetUnified ? hummed : plain;
    double processing = 0;
    // 320 samples are 20 ms at 16 kHz; the last buffer may be shorter. Only appendAudio and
    // processBufferedAudio fall inside the timed span, not the building of the buffer.
    for (size_t at = 0; at < samples.size(); at += 320) {
      const size_t n = std::min<size_t>(320, samples.size() - at);
      const auto buffer = tonebench::buffer(samples.data() + at, n);
      const auto t0 = tonebench::Clock::now();
      manager->appendAudio(buffer);
      manager->processBufferedAudio();
      processing += tonebench::millisSince(t0) / 1000.0;
    }
    // finish() is timed on its own, so its delay is excluded from the processing total and from
    // the real-time factor.
    const auto t0 = tonebench::Clock::now();
    const std::string text = manager->finish();
    const double finishMs = tonebench::millisSince(t0);
    const double audio = double(samples.size()) / 16000.0;
    std::printf("| %s | %.1f | %.2f | %.0fx | %.1f | %s |\n", std::string(SMVs::rawValue(variant)).c_str(), audio,
                processing, processing > 0 ? audio / processing : 0.0, finishMs, text == expected ? "yes" : "NO");
    if (text != expected) {
      // `at` ends at the first byte where the texts differ, or at the shorter text's length; up to
      // 40 bytes of each are printed from there.
      size_t at = 0;
      while (at < text.size() && at < expected.size() && text[at] == expected[at]) ++at;
      std::printf("    first difference at %zu: got \"%s\" expected \"%s\"\n", at, text.substr(at, 40).c_str(),
                  expected.substr(at, 40).c_str());
    }
    std::fflush(stdout);
    // Each manager is cleaned up before the next variant is created.
    manager->cleanup();
  }
  boostingTable();
  if (previous) platform::env::set("XDG_DATA_HOME", *previous);
  else platform::env::unset("XDG_DATA_HOME");
  // Removes the temporary folder with every fixture set written into it.
  fs::remove_all(dir);
  benchprogress::note("done");
  return 0;
}

// Timing of CTC keyword spotting on rendered tone-language audio (the 110M
// CTC fixture set): the model passes that make the log-probabilities and the
// keyword programme over every term, apart, as audio seconds per wall
// second. The vocabularies hold the fixture's three terms and made-up terms
// of 2 to 5 pieces. Each figure is the median of several runs (one for 10
// minutes). The last column compares a whole pass with the 11 s a sliding
// window advances.
//
// Then loading vocabulary files against their size (time and peak memory):
// one term line of 2 MB (refused at load for its length), and files of
// 200,000 and 2,000,000 short lines (the latter at the 16 MB cap), each
// loaded and then given its CTC token ids as `stream-demo spot` does; and
// the keyword programme over 60 s for one term at the length bound.
//
// The whole run takes minutes; what it is doing is noted on standard error.
#include "bench/PeakMemory.hpp"
#include "bench/Progress.hpp"

#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonavek/ASR/CustomVocabulary/Tokenization/CtcTokenizer.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "tools/FixtureModels/CtcFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace ctc = fixtures::ctc;
using sonavek::CtcKeywordSpotter;
using sonavek::CustomVocabularyContext;
using sonavek::CustomVocabularyTerm;

namespace {

// The shortest run of random items whose rendering lasts `seconds`, cut to
// that length. Rendering the list again after every item took over an hour
// for 10 minutes; the list grows in doubling steps instead, then the
// shortest long-enough prefix is searched for (the same items and samples).
std::vector<float> audio(double seconds) {
  std::mt19937 rng(11);
  const std::vector<std::string> items{"one", "Nina", "two", "Kubernetes", "nine+Nina", "three", "Parlowen", "yes"};
  const auto wanted = static_cast<size_t>(seconds * 16000);
  std::vector<ctc::Item> list;
  const auto longEnough = [&](size_t count) {
    const std::vector<ctc::Item> prefix(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count));
    return ctc::render(prefix).samples.size() >= wanted;
  };
  size_t shorter = 0;  // a count known to fall short (none falls short of nothing)
  do {
    shorter = list.size();
    const size_t more = std::max<size_t>(1, list.size());
    for (size_t k = 0; k < more; ++k) list.push_back(ctc::Item::parse(items[rng() % items.size()]));
  } while (!longEnough(list.size()));
  size_t enough = list.size();
  while (enough - shorter > 1) {
    const size_t middle = shorter + (enough - shorter) / 2;
    (longEnough(middle) ? enough : shorter) = middle;
  }
  list.resize(enough);
  auto samples = ctc::render(list).samples;
  samples.resize(wanted);
  return samples;
}

CustomVocabularyContext vocabulary(size_t count, const sonavek::CtcTokenizer& tokenizer) {
  std::vector<CustomVocabularyTerm> terms;
  for (const auto& t : ctc::terms()) terms.emplace_back(t.text, 10.0f, std::nullopt, std::nullopt, tokenizer.encode(t.text));
  std::mt19937 rng(5);
  while (terms.size() < count) {
    std::vector<int> ids;
    const size_t n = 2 + rng() % 4;
    for (size_t k = 0; k < n; ++k) ids.push_back(1 + static_cast<int>(rng() % (ctc::pieces().size() - 1)));
    terms.emplace_back("term" + std::to_string(terms.size()), 10.0f, std::nullopt, std::nullopt, ids);
  }
  return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
}

template <typename F>
double medianSeconds(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  benchprogress::begin();
  sonavek::AppLogger::setConsoleSinkForTesting([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  const auto folder = platform::paths::temporaryDirectory() / ("ctc-bench-" + platform::uuidString());
  benchprogress::note("writing and loading the CTC fixture set");
  ctc::writeModelSet(folder, ctc::Variant::ctc110m);
  const auto models = sonavek::CtcModels::loadDirect(folder);
  const auto tokenizer = sonavek::CtcTokenizer::load(folder);
  const CtcKeywordSpotter spotter(models, static_cast<int>(models.vocabulary.size()));
  const CustomVocabularyContext none({}, 0.5f, -12.0f, 0.52f, 0.54f, 3);

  std::printf("%-8s %6s %14s %14s %14s %14s %8s\n", "audio", "terms", "models s", "models x", "spotting s",
              "spotting x", "found");
  for (const double seconds : {15.0, 60.0, 600.0}) {
    benchprogress::note("rendering %.0f s of audio", seconds);
    const auto samples = audio(seconds);
    const int runs = seconds > 100 ? 1 : 5;
    CtcKeywordSpotter::SpotKeywordsResult matrix;
    benchprogress::note("model passes over %.0f s, %d run%s", seconds, runs, runs == 1 ? "" : "s");
    const double modelTime = medianSeconds(runs, [&] { matrix = spotter.spotKeywordsWithLogProbs(samples, none); });
    for (const size_t terms : {size_t{10}, size_t{100}}) {
      const auto vocab = vocabulary(terms, *tokenizer);
      size_t found = 0;
      benchprogress::note("spotting %zu terms over %.0f s, %d run%s", terms, seconds, runs, runs == 1 ? "" : "s");
      const double spotTime = medianSeconds(runs, [&] {
        found = spotter.spotKeywordsFromLogProbs(matrix.logProbs, matrix.frameDuration, vocab).detections.size();
      });
      std::printf("%-8.0f %6zu %14.4f %14.1f %14.4f %14.1f %8zu", seconds, terms, modelTime, seconds / modelTime,
                  spotTime, seconds / spotTime, found);
      if (seconds == 15.0) std::printf("   window pass = 1/%.0f of 11 s", 11.0 / (modelTime + spotTime));
      std::printf("\n");
    }
  }

  std::printf("\n%-26s %10s %9s %12s %9s %12s\n", "vocabulary file", "bytes", "terms", "load s", "load MB",
              "tokens s");
  const auto writeLines = [&](const std::string& name, std::size_t count, std::size_t width) {
    std::string text;
    text.reserve(count * (width + 1));
    std::mt19937 rng(3);
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t k = 0; k < width; ++k) text.push_back(static_cast<char>('a' + rng() % 26));
      text.push_back('\n');
    }
    const auto path = folder / name;
    platform::files::writeAtomically(path, text);
    return path;
  };
  benchprogress::note("writing the vocabulary files");
  const std::pair<std::string, std::filesystem::path> files[] = {
      {"one 2 MB term", writeLines("long.txt", 1, 2'000'000)},
      {"200,000 lines", writeLines("lines-200k.txt", 200'000, 7)},
      {"2,000,000 lines (16 MB)", writeLines("lines-2m.txt", 2'000'000, 7)},
  };
  for (const auto& [name, path] : files) {
    benchprogress::note("loading %s", name.c_str());
    const double base = benchmemory::start();
    auto start = std::chrono::steady_clock::now();
    auto vocab = CustomVocabularyContext::loadVocabularyFile(path);
    const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double loadPeak = benchmemory::peakAbove(base);
    start = std::chrono::steady_clock::now();
    for (auto& term : vocab.terms) {
      term = CustomVocabularyTerm(term.text(), term.weight(), term.aliases(), std::nullopt, tokenizer->encode(term.text()),
                                  term.minSimilarity());
    }
    const double tokens = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-26s %10ju %9zu %12.2f %9.1f %12.2f\n", name.c_str(),
                static_cast<std::uintmax_t>(std::filesystem::file_size(path)), vocab.terms.size(), load, loadPeak,
                tokens);
  }
  {
    benchprogress::note("spotting one term at the length bound over 60 s");
    const auto samples = audio(60.0);
    const auto matrix = spotter.spotKeywordsWithLogProbs(samples, none);
    const std::string longest(CustomVocabularyContext::maxTermCharacters, 'n');
    std::vector<CustomVocabularyTerm> terms;
    terms.emplace_back(longest, 10.0f, std::nullopt, std::nullopt, tokenizer->encode(longest));
    const CustomVocabularyContext one(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
    const double base = benchmemory::start();
    const auto start = std::chrono::steady_clock::now();
    spotter.spotKeywordsFromLogProbs(matrix.logProbs, matrix.frameDuration, one);
    const double spot = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("\nspotting one term of %zu characters (%zu tokens) over 60 s: %.4f s, peak %.1f MB\n",
                longest.size(), one.terms[0].ctcTokenIds()->size(), spot, benchmemory::peakAbove(base));
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  benchprogress::note("done");
  return 0;
}

// Vocabulary boosting of the sliding-window recogniser, end to end on the
// tone-language TDT set and the CTC fixture sets: a chord (a batch word with
// a term's pieces over it) is heard by the batch model as the word and by
// the CTC model as the term; in a confirmed window boosting turns it into
// the term, elsewhere the word stays. Audio is streamed in 0.1 s buffers
// (random pieces for the long recordings); the CTC sets sit in a model
// cache in the test's own folder.

#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Sonavek/ASR/CustomVocabulary/Tokenization/CtcTokenizer.hpp"
#include "tests/Sonavek/ASR/CustomVocabulary/WordSpotting/CtcFixtureSupport.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/Sonavek/ASR/Parakeet/ToneWords.hpp"

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
namespace ctc = fixtures::ctc;
namespace tone = fixtures::parakeet;

/// Gain of a quiet stretch: every word still heard, with a window confidence
/// of about 0.81, under the default threshold of 0.85.
constexpr float kQuiet = 0.1f;

platform::audio::PCMBuffer boostBuffer(const float* samples, size_t count) {
  platform::audio::PCMBuffer buffer(platform::audio::AudioFormat::standard(16000, 1), static_cast<uint32_t>(count));
  buffer.setFrameLength(static_cast<uint32_t>(count));
  if (count > 0) std::copy(samples, samples + count, buffer.floatChannelData(0));
  return buffer;
}

/// Feeds [from, to) in 0.1 s buffers, or in random pieces (1 sample to 3 s) with a seed.
void feed(SlidingWindowAsrManager& manager, const std::vector<float>& samples, size_t from = 0, size_t to = SIZE_MAX,
          std::optional<uint32_t> randomSeed = std::nullopt) {
  std::mt19937 rng(randomSeed.value_or(1));
  to = std::min(to, samples.size());
  for (size_t at = from; at < to;) {
    size_t n = 1600;
    if (randomSeed) n = rng() % 3 == 0 ? 1 + rng() % 64 : 1 + rng() % 48000;
    n = std::min(n, to - at);
    manager.streamAudio(boostBuffer(samples.data() + at, n));
    at += n;
  }
}

std::vector<SlidingWindowTranscriptionUpdate> drainAll(const SlidingWindowAsrManager::Updates& updates) {
  std::vector<SlidingWindowTranscriptionUpdate> out;
  while (auto u = updates.tryNext()) out.push_back(*u);
  return out;
}

/// The text the batch model hears for a rendering: the words, a chord as its
/// word; with `boosted`, the chords at the given positions as their terms.
/// A full stop decoded with a replaced word goes with it (the rescorer does
/// not carry a replaced word's punctuation over).
std::string heardText(const std::vector<ctc::Item>& items, const std::vector<size_t>& boosted = {}) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string word = *items[i].word;
    if (std::find(boosted.begin(), boosted.end(), i) != boosted.end()) word = *items[i].term;
    const bool afterReplaced = i > 0 && std::find(boosted.begin(), boosted.end(), i - 1) != boosted.end();
    if (word == "period" && afterReplaced) continue;
    if (word == "period") {
      text += ".";
    } else {
      text += (text.empty() ? "" : " ") + word;
    }
  }
  return text;
}

/// Items filling about `seconds`: plain words (often "nine", the chord's own
/// word, and full stops) with chords "nine+Nina" at the given times. The
/// words right before and after a chord are never "nine": the rescorer
/// widens a word by half a second each side, which reaches the term's
/// pieces 0.48 s away, and would rightly take a "nine" there for the term.
std::vector<ctc::Item> itemsWithChords(double seconds, const std::vector<double>& chordSeconds, uint32_t seed,
                                       std::vector<size_t>* chordPositions = nullptr) {
  const std::vector<std::string> plain{"one", "two", "three", "nine", "yes", "no", "four", "nine", "period"};
  std::mt19937 rng(seed);
  std::vector<ctc::Item> items;
  int frame = 2;
  size_t nextChord = 0;
  while ((frame + 2) * 0.08 < seconds) {
    if (nextChord < chordSeconds.size() && frame * 0.08 >= chordSeconds[nextChord]) {
      // ("nine" then a full stop is the word "nine." next to the chord.)
      if (!items.empty() && (items.back().word == "nine" || items.back().word == "period")) {
        items.back() = ctc::Item::parse("two");
      }
      if (chordPositions) chordPositions->push_back(items.size());
      items.push_back(ctc::Item::parse("nine+Nina"));
      frame += 7;
      ++nextChord;
      continue;
    }
    std::string w = plain[rng() % plain.size()];
    if (w == "period" && (items.empty() || items.back().word == "period")) w = "one";
    if (w == "nine" && !items.empty() && items.back().term) w = "three";
    items.push_back(ctc::Item::parse(w));
    frame += 6;
  }
  return items;
}

/// The CTC fixture sets in the model cache of the test's own folder.
class SlidingWindowBoostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = platform::paths::temporaryDirectory() / ("sw-boost-" + platform::uuidString());
    previous = platform::env::get("XDG_DATA_HOME");
    platform::env::set("XDG_DATA_HOME", (root / "data").string());
    for (const auto v : {ctc::Variant::ctc110m, ctc::Variant::ctc06b}) {
      ctc::writeModelSet(CtcModels::defaultCacheDirectory(ctcfixture::variantOf(v)), v);
    }
  }
  void TearDown() override {
    if (previous) platform::env::set("XDG_DATA_HOME", *previous);
    else platform::env::unset("XDG_DATA_HOME");
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static CtcModels ctcModels(ctc::Variant v) {
    return CtcModels::loadDirect(CtcModels::defaultCacheDirectory(ctcfixture::variantOf(v)), ctcfixture::variantOf(v));
  }

  static std::shared_ptr<SlidingWindowAsrManager> manager(
      SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig()) {
    auto m = std::make_shared<SlidingWindowAsrManager>(config);
    m->loadModels(tonewords::toneAsrModels(tone::Version::v3));
    return m;
  }

  fs::path root;
  std::optional<std::string> previous;
};

// The fixture's term pieces last two CTC frames each, so the CTC model hears
// a term only in a window that starts on the rendering's 80 ms grid: with
// the default geometry windows 1 and 3 do (0 s, 20 s), window 2 (9 s) lies
// half a frame off. Real speech has no grid; the tests put chords where the
// fixture can hear them.
TEST_F(SlidingWindowBoostingTest, AChordInAConfirmedWindowBecomesTheTerm) {
  // Chords at 5 s (window 1, [0, 13 s)) and 26 s (window 3, centre 22-33 s).
  std::vector<size_t> chords;
  const auto items = itemsWithChords(36.0, {5.0, 26.0}, 3, &chords);
  ASSERT_EQ(chords.size(), 2u);
  const auto rendering = ctc::render(items);
  ASSERT_GT(std::count_if(items.begin(), items.end(), [](const ctc::Item& i) { return i.word == "nine" && !i.term; }), 2);
  logcapture::Capture capture("SlidingWindowASR");
  auto m = manager();
  m->configureVocabularyBoosting(ctcfixture::vocabulary({"Nina", "Kubernetes"}), ctcModels(ctc::Variant::ctc110m));
  EXPECT_TRUE(m->isVocabularyBoostingActive());
  const auto updates = m->transcriptionUpdates();
  m->startStreaming();
  feed(*m, rendering.samples, 0, 208000);
  const auto first = updates.next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->isConfirmed);
  const auto firstResult = m->lastWindowResult();
  ASSERT_TRUE(firstResult);
  EXPECT_EQ(firstResult->ctcAppliedTerms, (std::optional<std::vector<std::string>>{{"Nina"}}));
  EXPECT_EQ(firstResult->ctcDetectedTerms, (std::optional<std::vector<std::string>>{{"Nina"}}));
  EXPECT_EQ(first->text, firstResult->text);
  EXPECT_NE(first->text.find("Nina"), std::string::npos) << first->text;
  // The update's tokens stay the decoded ones, on the stream's timeline.
  EXPECT_EQ(first->tokenIds.size(), first->tokenTimings.size());
  feed(*m, rendering.samples, 208000);
  const std::string text = m->finish();
  EXPECT_EQ(text, heardText(items, chords));
  const auto rest = drainAll(updates);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_TRUE(rest[1].isConfirmed);
  EXPECT_NE(rest[1].text.find("Nina"), std::string::npos) << rest[1].text;
  EXPECT_TRUE(capture.sink->contains("Vocabulary boosting configured with 2 terms (isLargeVocab: false)"));
  const auto lines = capture.sink->messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Vocabulary rescoring applied 1 replacement(s) in streaming chunk"), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "  'nine' \xE2\x86\x92 'Nina'"), 2);
}

TEST_F(SlidingWindowBoostingTest, WithoutBoostingOrInAWindowNotConfirmedTheWordStays) {
  std::vector<size_t> chords;
  const auto items = itemsWithChords(30.0, {5.0, 16.0}, 5, &chords);
  const auto rendering = ctc::render(items);
  {
    auto m = manager();
    m->startStreaming();
    feed(*m, rendering.samples);
    EXPECT_EQ(m->finish(), heardText(items));
    EXPECT_FALSE(m->lastWindowResult()->ctcAppliedTerms);
  }
  // A 5 s recording: its one window comes at finish() with too little context.
  const auto shortItems = itemsWithChords(5.0, {2.0}, 6);
  const auto shortRendering = ctc::render(shortItems);
  logcapture::Capture capture("SlidingWindowASR");
  auto m = manager();
  m->configureVocabularyBoosting(ctcfixture::vocabulary({"Nina"}), ctcModels(ctc::Variant::ctc110m));
  const auto updates = m->transcriptionUpdates();
  m->startStreaming();
  feed(*m, shortRendering.samples);
  EXPECT_EQ(m->finish(), heardText(shortItems));
  const auto all = drainAll(updates);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].isConfirmed);
  EXPECT_FALSE(m->lastWindowResult()->ctcDetectedTerms);
  EXPECT_FALSE(capture.sink->containsPrefix("Vocabulary rescoring"));
}

TEST_F(SlidingWindowBoostingTest, AWindowNotConfirmedAfterAConfirmedOneLosesNoWords) {
  // The words of the second window's centre are quieter: the batch model
  // still hears them, less sure, so that window is not confirmed.
  std::vector<size_t> chords;
  const auto items = itemsWithChords(30.0, {5.0}, 8, &chords);
  auto rendering = ctc::render(items);
  for (size_t i = 176000; i < 352000 && i < rendering.samples.size(); ++i) rendering.samples[i] *= kQuiet;
  logcapture::Capture capture("SlidingWindowASR");
  auto m = manager();
  m->configureVocabularyBoosting(ctcfixture::vocabulary({"Nina", "Kubernetes"}), ctcModels(ctc::Variant::ctc110m));
  const auto updates = m->transcriptionUpdates();
  m->startStreaming();
  feed(*m, rendering.samples);
  const std::string text = m->finish();
  const auto all = drainAll(updates);
  ASSERT_EQ(all.size(), 3u);
  ASSERT_TRUE(all[0].isConfirmed);
  ASSERT_FALSE(all[1].isConfirmed) << all[1].confidence;
  EXPECT_EQ(text, heardText(items, chords));
  // The texts themselves keep their rules: the unconfirmed window replaced
  // the first window's volatile text.
  EXPECT_EQ(m->confirmedTranscript().find(all[0].text), std::string::npos);
}

TEST_F(SlidingWindowBoostingTest, TenTermsAreNotALargeVocabularyAndElevenAre) {
  const std::vector<std::string> names{"Nina", "Kubernetes", "Parlowen", "Alma", "Bertil", "Cosima",
                                       "Dagny", "Eskil", "Frida", "Gunnar", "Hedda"};
  for (const size_t count : {size_t{10}, size_t{11}}) {
    logcapture::Capture capture("SlidingWindowASR");
    SlidingWindowAsrManager m;
    m.configureVocabularyBoosting(
        ctcfixture::vocabulary(std::vector<std::string>(names.begin(), names.begin() + std::ptrdiff_t(count))),
        ctcModels(ctc::Variant::ctc110m));
    const auto infos = capture.sink->lines();
    const std::string line = "Vocabulary boosting configured with " + std::to_string(count) +
                             " terms (isLargeVocab: " + (count > 10 ? "true" : "false") + ")";
    EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [&](const logcapture::Line& l) {
      return l.message == line && l.type == platform::system::LogType::info;
    })) << line;
  }
}

TEST_F(SlidingWindowBoostingTest, AMissingTokenizerFailsAndLeavesBoostingOff) {
  fs::remove(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b) / "tokenizer.json");
  std::vector<size_t> chords;
  const auto items = itemsWithChords(30.0, {5.0}, 9, &chords);
  const auto rendering = ctc::render(items);
  auto m = manager();
  EXPECT_THROW(m->configureVocabularyBoosting(ctcfixture::vocabulary({"Nina"}), ctcModels(ctc::Variant::ctc06b)),
               CtcTokenizer::Error);
  EXPECT_FALSE(m->isVocabularyBoostingActive());
  m->startStreaming();
  feed(*m, rendering.samples);
  EXPECT_EQ(m->finish(), heardText(items));
  EXPECT_FALSE(m->lastWindowResult()->ctcDetectedTerms);
}

TEST_F(SlidingWindowBoostingTest, AVocabularyWhoseSizeIsNotTheBlankOfTheHeadIsRefused) {
  auto fewer = ctcModels(ctc::Variant::ctc110m);
  fewer.vocabulary.erase(std::prev(fewer.vocabulary.end()));
  auto more = ctcModels(ctc::Variant::ctc06b);
  more.vocabulary.emplace(1000, "extra");
  const int width = ctc::outputCount();
  struct Case {
    CtcModels models;
    size_t entries;
  };
  for (const auto& c : {Case{fewer, size_t(width - 2)}, Case{more, size_t(width)}}) {
    auto m = manager();
    try {
      m->configureVocabularyBoosting(ctcfixture::vocabulary({"Nina"}), c.models);
      ADD_FAILURE() << "a wrong blank was accepted";
    } catch (const SlidingWindowAsrError& e) {
      EXPECT_EQ(e.kind(), SlidingWindowAsrError::Kind::invalidConfiguration);
      EXPECT_EQ(e.message(), "Invalid configuration: the CTC vocabulary has " + std::to_string(c.entries) +
                                 " entries but the encoder gives " + std::to_string(width) +
                                 " outputs per frame; the blank must be the last output (id " +
                                 std::to_string(width - 1) + ")");
    }
    EXPECT_FALSE(m->isVocabularyBoostingActive());
  }
  // A configuration that was in place stays when a later one is refused.
  auto m = manager();
  m->configureVocabularyBoosting(ctcfixture::vocabulary({"Nina"}), ctcModels(ctc::Variant::ctc110m));
  EXPECT_THROW(m->configureVocabularyBoosting(ctcfixture::vocabulary({"Kubernetes"}), fewer), SlidingWindowAsrError);
  EXPECT_TRUE(m->isVocabularyBoostingActive());
  std::vector<size_t> chords;
  const auto items = itemsWithChords(14.0, {5.0}, 10, &chords);
  m->startStreaming();
  feed(*m, ctc::render(items).samples);
  EXPECT_EQ(m->finish(), heardText(items, chords));
}

TEST_F(SlidingWindowBoostingTest, AFailingCtcPassWarnsAndTheWindowKeepsItsText) {
  std::vector<size_t> chords;
  const auto items = itemsWithChords(36.0, {5.0, 26.0}, 11, &chords);
  const auto rendering = ctc::render(items);
  logcapture::Capture capture("SlidingWindowASR");
  auto m = manager();
  m->configureVocabularyBoosting(ctcfixture::vocabulary({"Nina"}), ctcModels(ctc::Variant::ctc110m));
  // The first window's CTC pass fails: its chord stays the word, the third
  // window's becomes the term.
  platform::ml::ScopedPredictionFailure failure("AudioEncoder", [](int64_t n) { return n == 1; });
  m->startStreaming();
  feed(*m, rendering.samples);
  EXPECT_EQ(m->finish(), heardText(items, {chords[1]}));
  EXPECT_EQ(failure.failuresInjected(), 1);
  EXPECT_TRUE(capture.sink->containsPrefix("Vocabulary rescoring failed: "));
  EXPECT_EQ(m->failedWindowCount(), 0);
}

TEST_F(SlidingWindowBoostingTest, RescoringReturnsNoneWithoutBoostingOrTimings) {
  logcapture::Capture capture("SlidingWindowASR");
  const auto rendering = ctc::render({ctc::Item::parse("nine+Nina")});
  const std::vector<TokenTiming> timings{{"\xE2\x96\x81nine", 10, 0.16, 0.4, 0.9f}};
  SlidingWindowAsrManager m;
  EXPECT_FALSE(m.applyVocabularyRescoring("nine", timings, rendering.samples));
  m.configureVocabularyBoosting(ctcfixture::vocabulary({"Nina"}), ctcModels(ctc::Variant::ctc110m));
  EXPECT_FALSE(m.applyVocabularyRescoring("nine", {}, rendering.samples));
  // No audio: the CTC pass gives no frames.
  EXPECT_FALSE(m.applyVocabularyRescoring("nine", timings, {}));
  EXPECT_TRUE(capture.sink->contains("Vocabulary rescoring skipped: no log probs from CTC"));
  const auto out = m.applyVocabularyRescoring("nine", timings, rendering.samples);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "Nina");
}

/// Long recordings in random pieces, chords every few seconds, and a
/// vocabulary file with hostile lines loaded through the CTC set of the cache.
struct LongBoostCase {
  double seconds;
  uint32_t seed;
};

class SlidingWindowBoostingLongTest : public SlidingWindowBoostingTest,
                                      public ::testing::WithParamInterface<LongBoostCase> {};

TEST_P(SlidingWindowBoostingLongTest, EveryChordBecomesTheTermAndNothingElseChanges) {
  const auto c = GetParam();
  std::vector<double> at;
  std::mt19937 rng(c.seed);
  for (double t = 3.0; t < c.seconds - 2.0; t += 3.0 + double(rng() % 600) / 100.0) at.push_back(t);
  std::vector<size_t> chords;
  const auto items = itemsWithChords(c.seconds, at, c.seed, &chords);
  const auto rendering = ctc::render(items);

  const fs::path file = root / "terms.txt";
  {
    std::ofstream out(file, std::ios::binary);
    out << "# hostile lines\n\nNina: neena, nena\nKubernetes\n   \t \n"
        << std::string(3000, 'x') << "\n"
        << "a\n\xE5\x90\x8D\xE5\xAD\x97\n\xF0\x9F\x99\x82\xF0\x9F\x99\x82\nZo\xC3\xAB\r\n"
        << "Par\x01lo\twen\n:\n,,,: ,\n";
    for (int i = 0; i < 120; ++i) out << "Term" << i << "\n";
  }
  const auto [vocabulary, ctcSet] = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
  ASSERT_GT(vocabulary.terms.size(), 100u);
  // Windows of 10.88 s start on the 80 ms grid, so every window hears its chords.
  auto m = manager(SlidingWindowAsrConfig::custom(10.88, 0.85));
  m->configureVocabularyBoosting(vocabulary, ctcSet);
  const auto updates = m->transcriptionUpdates();
  m->startStreaming(AudioSource::system);
  feed(*m, rendering.samples, 0, SIZE_MAX, c.seed);
  EXPECT_EQ(m->finish(), heardText(items, chords));
  for (const auto& u : drainAll(updates)) EXPECT_TRUE(u.isConfirmed) << u.text;
  EXPECT_EQ(m->failedWindowCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Recordings, SlidingWindowBoostingLongTest,
                         ::testing::Values(LongBoostCase{61.0, 3}, LongBoostCase{187.5, 17}),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param.seconds)) + "s_seed" +
                                  std::to_string(info.param.seed);
                         });

}  // namespace
}  // namespace sonavek

// The end-of-utterance recogniser on the fixture sets of each chunk size:
// rendered utterances separated by pauses are streamed live and must come
// out word for word, with one end-of-utterance callback after the debounce.

#include "Sonavek/Streaming/StreamingEouAsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Streaming/EncoderCacheManager.hpp"
#include "Sonavek/Streaming/PunctuationCommitLayer.hpp"
#include "Sonavek/Streaming/StreamingAsrUtils.hpp"
#include "Sonavek/Streaming/Tokenizer.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/Sonavek/Streaming/EouTestSupport.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

namespace sonavek {
namespace {

namespace eou = fixtures::eou;
namespace tone = fixtures::parakeet;

namespace fs = std::filesystem;
using eoutest::fixtureFolder;
using eoutest::monoBuffer;
using eoutest::ScopedEnv;
using testkit::LogCapture;

// At 16 kHz, 80 ms is 1280 samples. Burst times from the tone fixture are in these frames and are
// turned into milliseconds with this constant.
constexpr int kFrameMs = 80;  // a rendered frame: 1280 samples

// The subdirectory name of a size, for example ms320 maps to "320ms". It names both the fixture
// folder and the test instance.
std::string sizeName(StreamingChunkSize size) { return StreamingChunkSizes::modelSubdirectory(size); }

// Debug features make the manager keep each chunk's mel so that saveDebugFeatures can dump it. The
// debounce defaults to 1280 ms.
std::unique_ptr<StreamingEouAsrManager> loaded(StreamingChunkSize size, int debounceMs = 1280,
                                               bool debugFeatures = false) {
  auto manager = std::make_unique<StreamingEouAsrManager>(platform::ml::ModelConfiguration{}, size, debounceMs,
                                                          debugFeatures);
  manager->loadModelsFrom(fixtureFolder(sizeName(size)));
  return manager;
}

/// Words of a transcript, a full stop counted as a word of its own.
std::vector<std::string> split(const std::string& text) {
  // A space goes before each '.' so that a mark becomes a word of its own: "one two two. three"
  // splits into five words, matching one token per mark.
  std::string spaced;
  for (char ch : text) spaced += ch == '.' ? std::string(" .") : std::string(1, ch);
  std::istringstream in(spaced);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

/// The text the recogniser should give for tone words ("period" joins the
/// word before it as ".").
std::string textOf(const std::vector<std::string>& words) {
  // Pause slots are silent and give no text. "period" is appended with no blank, so {"one",
  // "period", "two"} gives "one. two".
  std::string out;
  for (const auto& w : words) {
    if (w == "pause") continue;
    if (w == "period") {
      out += ".";
    } else {
      out += (out.empty() ? "" : " ") + w;
    }
  }
  return out;
}

/// Rendered utterances separated by `pauses` silent word slots.
struct EouScript {
  std::vector<std::vector<std::string>> utterances;
  int pauses = 8;

  std::vector<std::string> words() const {
    std::vector<std::string> all;
    for (size_t u = 0; u < utterances.size(); ++u) {
      // Pauses go between utterances only, never before the first or after the last.
      if (u > 0) all.insert(all.end(), static_cast<size_t>(pauses), "pause");
      all.insert(all.end(), utterances[u].begin(), utterances[u].end());
    }
    return all;
  }
  /// Start and end (ms) of every burst, in order.
  std::vector<std::pair<int64_t, int64_t>> bursts() const {
    std::vector<std::pair<int64_t, int64_t>> out;
    const auto all = words();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == "pause") continue;
      const int64_t start = static_cast<int64_t>(tone::burstStartFrame(i)) * kFrameMs;
      out.push_back({start, start + tone::burstFrames * kFrameMs});
    }
    return out;
  }
  /// The silence after utterance u: from its last burst's end to the next
  /// utterance's first burst (or the end of the audio).
  std::pair<int64_t, int64_t> pauseAfter(size_t u) const {
    size_t before = 0;
    for (size_t k = 0; k <= u; ++k) before += utterances[k].size();
    const auto b = bursts();
    const int64_t from = b[before - 1].second;
    const int64_t to = before < b.size() ? b[before].first : std::numeric_limits<int64_t>::max();
    return {from, to};
  }
};

/// Streams samples in live pieces: mostly 20 ms buffers, sometimes uneven.
void streamLive(StreamingEouAsrManager& manager, const std::vector<float>& samples, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t at = 0; at < samples.size();) {
    const uint32_t kind = rng() % 4;
    size_t n = kind == 0 ? 1 + rng() % 700 : kind == 1 ? 1 + rng() % 6000 : 320;
    n = std::min(n, samples.size() - at);
    // process returns an empty string for every piece here. The text arrives only through the
    // callbacks.
    EXPECT_EQ(manager.process(monoBuffer(samples.data() + at, n)), "");
    at += n;
  }
}

/// Feeds the recogniser's partial texts and ends of utterance to a commit
/// layer, handing it only the text after what it committed.
struct CommitFeed {
  // Timeout commits are off, so this layer commits only at marks and at the ends of utterance.
  // Timing in the live stream cannot change what it commits.
  PunctuationCommitLayer layer{1.0, {U'.', U'?', U'!'}, false};
  // Bytes of the recogniser's cumulative text that the layer has already committed.
  size_t consumed = 0;
  std::vector<CommitLayerUpdate> updates;

  void partial(const std::string& text) {
    // What follows the committed text; a blank between them only when the
    // committed text does not end with one (after a mark it does).
    const std::string committed = layer.committedText();
    if (!committed.empty() && committed.back() == ' ') {
      while (consumed < text.size() && text[consumed] == ' ') ++consumed;
    }
    // A text shorter than what was consumed has nothing new to offer, so it is skipped.
    if (text.size() < consumed) return;
    const std::string rest = text.substr(consumed);
    const auto u = layer.processPartialText(rest);
    // Only a commit advances the count, by the committed part of the piece. For example, rest "one
    // two two. three" with ghost "three" adds 18 − 5 = 13 bytes, which is "one two two. ".
    if (u.lastCommitReason) consumed += rest.size() - u.ghostText.size();
    updates.push_back(u);
  }
  // The end of utterance commits whatever ghost is left, so all of the text up to now counts as
  // consumed.
  void endOfUtterance(const std::string& text) {
    updates.push_back(layer.processEOU());
    consumed = text.size();
  }
};

struct StreamCase {
  StreamingChunkSize size;
  bool fused;
};

class EouStreaming : public ::testing::TestWithParam<StreamCase> {};

TEST_P(EouStreaming, UtterancesComeOutWordByWordWithOneEndOfUtteranceAfterTheDebounce) {
  const StreamCase param = GetParam();
  std::optional<ScopedEnv> fusedSwitch;
  // The switch is set only for fused cases, and only while the manager loads. ScopedEnv removes it
  // again when the test ends.
  if (param.fused) fusedSwitch.emplace("SONAV_EOU_FUSED", "1");
  auto manager = loaded(param.size);
  EXPECT_EQ(manager->usesFusedDecoder(), param.fused);

  // Three utterances, the first with a mark in the middle. The two pauses between them let the end
  // of utterance be confirmed.
  const EouScript script{{{"one", "two", "two", "period", "three"}, {"yes", "no", "period"}, {"four", "five"}}};
  std::vector<std::string> partials, eous;
  CommitFeed commits;
  manager->setPartialCallback([&](const std::string& t) {
    partials.push_back(t);
    commits.partial(t);
  });
  manager->setEouCallback([&](const std::string& t) {
    eous.push_back(t);
    commits.endOfUtterance(t);
  });
  streamLive(*manager, tone::renderWords(script.words()), 7);

  // Partials grow word by word (a 1280 ms chunk may hold several words).
  const auto all = split(textOf(script.words()));
  ASSERT_FALSE(partials.empty());
  size_t previous = 0;
  for (const auto& p : partials) {
    const auto words = split(p);
    ASSERT_GT(words.size(), previous) << p;
    if (param.size != StreamingChunkSize::ms1280) {
      // At 160 and 320 ms each partial adds exactly one word. A 1280 ms chunk can add several.
      EXPECT_EQ(words.size(), previous + 1) << p;
    }
    ASSERT_LE(words.size(), all.size());
    // Every partial is a prefix of the full word list, so no word is ever revised once shown.
    EXPECT_TRUE(std::equal(words.begin(), words.end(), all.begin())) << p;
    previous = words.size();
  }

  // One end of utterance, after the first utterance, with its text.
  ASSERT_EQ(eous.size(), 1u);
  // The callback carries the first utterance's text, "one two two. three".
  EXPECT_EQ(eous[0], textOf(script.utterances[0]));
  EXPECT_TRUE(manager->eouDetected());
  const auto eouTimes = manager->getEouTimestampsMs();
  ASSERT_EQ(eouTimes.size(), 1u);
  const auto [pauseFrom, pauseTo] = script.pauseAfter(0);
  // Confirmed inside the pause, at least the debounce after its start.
  EXPECT_GE(eouTimes[0], pauseFrom + 1280);
  EXPECT_LT(eouTimes[0], pauseTo);

  // Token times fall on their bursts.
  const auto times = manager->getTokenTimestampsMs();
  const auto bursts = script.bursts();
  // Tokens of the audio decoded so far (the last chunk may wait for finish()).
  ASSERT_EQ(times.size(), split(manager->getPartialTranscript()).size());
  // At most the last two bursts may still be waiting in the buffer for finish().
  ASSERT_GE(times.size(), bursts.size() - 2);
  for (size_t i = 0; i < times.size(); ++i) {
    // A token time is no earlier than one frame before its burst starts, and earlier than the
    // burst's end.
    EXPECT_GE(times[i], bursts[i].first - kFrameMs) << i;
    EXPECT_LT(times[i], bursts[i].second) << i;
  }
  const auto raw = manager->getRawTokenStrings();
  ASSERT_EQ(raw.size(), times.size());
  // Raw pieces are compared byte for byte, including the prefix that the text drops. Token 3 is
  // the period's piece, which has no prefix.
  EXPECT_EQ(raw[0], "\xE2\x96\x81one");
  EXPECT_EQ(raw[3], ".");

  // The commit layer committed at "period" and at the end of utterance.
  ASSERT_FALSE(commits.updates.empty());
  bool atMark = false, atEnd = false;
  for (const auto& u : commits.updates) {
    if (u.lastCommitReason == CommitReason::punctuation(U'.') && u.committedText == "one two two. ") atMark = true;
    if (u.lastCommitReason == CommitReason::endOfUtterance()) {
      // At the end of utterance the ghost "three" joins "one two two. " with a single blank.
      EXPECT_EQ(u.committedText, "one two two. three");
      atEnd = true;
    }
  }
  EXPECT_TRUE(atMark);
  EXPECT_TRUE(atEnd);
  // Tests that the committed text begins with the first two utterances; the second committed at
  // its period. The third may still be ghost.
  EXPECT_EQ(commits.layer.committedText().rfind("one two two. three yes no. ", 0), 0u)
      << commits.layer.committedText();

  // The final text is exact; finish() empties the utterance's lists.
  EXPECT_EQ(manager->finish(), textOf(script.words()));
  EXPECT_EQ(manager->getPartialTranscript(), "");
  EXPECT_TRUE(manager->getTokenTimestampsMs().empty());
  EXPECT_TRUE(manager->getEouTimestampsMs().empty());
  EXPECT_EQ(manager->bufferedSampleCount(), 0u);

  // Another utterance ends without a callback until reset().
  const EouScript again{{{"six"}, {"seven"}}};
  // One end of utterance has already been reported, so "six" ends without a callback.
  streamLive(*manager, tone::renderWords(again.words()), 8);
  EXPECT_EQ(eous.size(), 1u);
  // reset() clears the flag, so the same audio, split differently, reports "six" again.
  manager->reset();
  EXPECT_FALSE(manager->eouDetected());
  streamLive(*manager, tone::renderWords(again.words()), 9);
  ASSERT_EQ(eous.size(), 2u);
  EXPECT_EQ(eous[1], "six");
  // reset() also dropped the earlier text, so only this stream's words come back.
  EXPECT_EQ(manager->finish(), "six seven");
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, EouStreaming,
                         ::testing::Values(StreamCase{StreamingChunkSize::ms160, false},
                                           StreamCase{StreamingChunkSize::ms320, false},
                                           StreamCase{StreamingChunkSize::ms1280, false},
                                           StreamCase{StreamingChunkSize::ms160, true},
                                           StreamCase{StreamingChunkSize::ms320, true},
                                           StreamCase{StreamingChunkSize::ms1280, true}),
                         [](const auto& info) {
                           // The result is a test name such as "160ms_fused" or
                           // "1280ms_reference".
                           return sizeName(info.param.size) + (info.param.fused ? "_fused" : "_reference");
                         });

TEST(StreamingEouAsrManager, WithoutTheCachesFedBackNoUtteranceEverEnds) {
  // The fixture encoder run chunk by chunk from zero caches every time.
  const auto folder = fixtureFolder("160ms");
  const auto encoder = platform::ml::Model::load(folder / "streaming_encoder.mlmodelc");
  // These mel settings are the same ones melOf uses, in the same order.
  AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                          AudioMelSpectrogram::LogFloorMode::additive, false);
  const auto samples = tone::renderWords({"one", "pause", "pause", "pause", "pause", "pause"});
  // Channel, time and length caches. The same zero set is passed to every fresh run, while carried
  // is replaced after each chunk.
  const auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
  auto carried = caches;
  const auto preCache = EncoderCacheManager::createZeroArray({1, 128, 16}, platform::ml::ArrayDataType::float32);
  int eouFresh = 0, eouCarried = 0;
  // The chunks are 2560 samples long and start every 1280 samples, the 160 ms geometry from the
  // table.
  for (size_t at = 0; at + 2560 <= samples.size(); at += 1280) {
    const std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                   samples.begin() + static_cast<std::ptrdiff_t>(at + 2560));
    const auto flat = mel.computeFlat(chunk, 0.0f);
    platform::ml::MultiArray signal({1, 128, flat.numFrames}, platform::ml::ArrayDataType::float32);
    signal.assign(flat.mel);
    platform::ml::MultiArray length({1}, platform::ml::ArrayDataType::int32);
    length.data<int32_t>()[0] = flat.melLength;
    const auto run = [&](const EncoderCacheManager::Caches& c) {
      return encoder->prediction(platform::ml::DictionaryFeatureProvider::fromArrays(
          {{"audio_signal", signal}, {"audio_length", length}, {"pre_cache", preCache},
           {"cache_last_channel", c.channel}, {"cache_last_time", c.time}, {"cache_last_channel_len", c.len}}));
    };
    const auto eouIn = [](const platform::ml::DictionaryFeatureProvider& out) {
      const auto encoded = *out.multiArray("encoded_output");
      int n = 0;
      // Only the first two encoder frames are read, the valid output length at 160 ms. A frame
      // counts as an end of utterance when its end-of-utterance dimension exceeds 0.5.
      for (int64_t t = 0; t < 2; ++t) n += encoded.value(std::vector<int64_t>{0, eou::eouDimension, t}) > 0.5;
      return n;
    };
    eouFresh += eouIn(run(caches));
    const auto out = run(carried);
    eouCarried += eouIn(out);
    const auto next = EncoderCacheManager::extractCachesFromOutput(out, "new_cache_last_channel",
                                                                   "new_cache_last_time", "new_cache_last_channel_len");
    // The caches each prediction returns become the next chunk's input. This feedback is what lets
    // the end of utterance appear.
    carried = {*next.channel, *next.time, *next.len};
  }
  EXPECT_EQ(eouFresh, 0);
  EXPECT_GT(eouCarried, 0);
  EXPECT_EQ(carried.len.value(int64_t{0}), 70);  // grows per chunk, capped at 70
}

// ---- exact cases -----------------------------------------------------------------

TEST(StreamingEouAsrManager, NamesAndInitialLogLine) {
  // Collects the log lines written during the test, by category.
  LogCapture logs;
  struct Case {
    StreamingChunkSize size;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{StreamingChunkSize::ms160, "Parakeet EOU 120M (160ms)"},
                                         {StreamingChunkSize::ms320, "Parakeet EOU 120M (630ms)"},
                                         {StreamingChunkSize::ms1280, "Parakeet EOU 120M (1280ms)"}}) {
    // The 320 ms size shows "630ms" in its name. This matches its durationMs of 630 in the table,
    // while its folder is "320ms".
    EXPECT_EQ(StreamingEouAsrManager({}, c.size, 1280, false).displayName(), c.name);
  }
  StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 500, false);
  // The constructor logs the chunk duration and the debounce.
  EXPECT_EQ(logs.infos("StreamingEOU").back(), "Initialized with chunk size: 160ms, EOU debounce: 500ms");
  EXPECT_EQ(manager.getPartialTranscript(), "");
  EXPECT_EQ(manager.eouDebounceMs(), 500);
  EXPECT_FALSE(manager.eouDetected());
}

TEST(StreamingEouAsrManager, ChunkSizeTable) {
  struct Row {
    StreamingChunkSize size;
    int chunk, shift, mel, valid, duration, preCache;
    const char* sub;
  };
  // The mel frame count is chunk/160 + 1: 2560 → 17, 10080 → 64, 20480 → 129. At 160 and 320 ms
  // the shift is about half the chunk, so chunks overlap. At 1280 ms the shift equals the chunk.
  for (const Row& r : std::vector<Row>{{StreamingChunkSize::ms160, 2560, 1280, 17, 2, 160, 16, "160ms"},
                                       {StreamingChunkSize::ms320, 10080, 5120, 64, 4, 630, 9, "320ms"},
                                       {StreamingChunkSize::ms1280, 20480, 20480, 129, 16, 1280, 16, "1280ms"}}) {
    EXPECT_EQ(StreamingChunkSizes::chunkSamples(r.size), r.chunk);
    EXPECT_EQ(StreamingChunkSizes::shiftSamples(r.size), r.shift);
    EXPECT_EQ(StreamingChunkSizes::melFrames(r.size), r.mel);
    EXPECT_EQ(StreamingChunkSizes::melFrames(r.size), r.chunk / 160 + 1);
    EXPECT_EQ(StreamingChunkSizes::validOutputLen(r.size), r.valid);
    EXPECT_EQ(StreamingChunkSizes::durationMs(r.size), r.duration);
    EXPECT_EQ(StreamingChunkSizes::preCacheSize(r.size), r.preCache);
    EXPECT_EQ(StreamingChunkSizes::modelSubdirectory(r.size), r.sub);
  }
}

TEST(StreamingEouAsrManager, TokenTimestamps) {
  // Each time is (offset + frame) × ms per frame: (10 + 0) × 80 = 800, (10 + 3) × 80 = 1040, and
  // (6 + 1) × 40 = 280.
  EXPECT_EQ(StreamingEouAsrManager::computeTokenTimestampsMs(10, {0, 1, 3}, 80), (std::vector<int64_t>{800, 880, 1040}));
  EXPECT_TRUE(StreamingEouAsrManager::computeTokenTimestampsMs(10, {}, 80).empty());
  EXPECT_EQ(StreamingEouAsrManager::computeTokenTimestampsMs(3 * 2, {1}, 40), std::vector<int64_t>{280});
}

/// The mel the recogniser computes for `samples`, as a flat list.
std::vector<float> melOf(const std::vector<float>& samples) {
  AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                          AudioMelSpectrogram::LogFloorMode::additive, false);
  return mel.computeFlat(samples, 0.0f).mel;
}

// A chunk is cut only when a whole one is buffered, and each cut drops one shift from the front.
// For example, at 320 ms, 20000 samples give chunks at 0 and 5120. The next would end at 20320, so
// 20000 − 2 × 5120 = 9760 samples stay. At 160 ms, 2559 is one short of 2560, so all of it stays.
TEST(StreamingEouAsrManager, BufferedSamplesAreCutIntoOverlappingChunks) {
  struct Case {
    StreamingChunkSize size;
    size_t buffered;
    std::vector<size_t> chunkStarts;
    size_t left;
  };
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (const Case& c : std::vector<Case>{{StreamingChunkSize::ms160, 2559, {}, 2559},
                                         {StreamingChunkSize::ms160, 3840, {0, 1280}, 1280},
                                         {StreamingChunkSize::ms160, 5120, {0, 1280, 2560}, 1280},
                                         {StreamingChunkSize::ms320, 20000, {0, 5120}, 9760},
                                         {StreamingChunkSize::ms1280, 41000, {0, 20480}, 40}}) {
    // Debug features are on, so each chunk's mel is kept for the dump.
    auto manager = loaded(c.size, 1280, true);
    std::vector<float> samples(c.buffered);
    for (auto& s : samples) s = noise(rng);
    manager->appendAudio(monoBuffer(samples.data(), samples.size()));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->processedChunks(), static_cast<int>(c.chunkStarts.size()));
    EXPECT_EQ(manager->bufferedSampleCount(), c.left);
    // The debug features are the mel of exactly those chunks.
    std::vector<float> expected;
    const size_t chunk = static_cast<size_t>(StreamingChunkSizes::chunkSamples(c.size));
    for (size_t start : c.chunkStarts) {
      const auto m = melOf(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                              samples.begin() + static_cast<std::ptrdiff_t>(start + chunk)));
      expected.insert(expected.end(), m.begin(), m.end());
    }
    const fs::path dump = platform::paths::temporaryDirectory() / ("eou-debug-" + platform::uuidString() + ".json");
    manager->saveDebugFeatures(dump);
    const auto json = platform::json::parseFile(dump.string());
    ASSERT_EQ(json["count"].get<size_t>(), expected.size());
    const auto features = json["mel_features"].get<std::vector<float>>();
    ASSERT_EQ(features.size(), expected.size());
    for (size_t i = 0; i < features.size(); ++i) ASSERT_NEAR(features[i], expected[i], 1e-4) << i;
    fs::remove(dump);
  }
}

TEST(StreamingEouAsrManager, DebugFeaturesOffWriteAnEmptyList) {
  LogCapture logs;
  auto manager = loaded(StreamingChunkSize::ms160);
  std::vector<float> samples(3000, 0.01f);
  manager->appendAudio(monoBuffer(samples.data(), samples.size()));
  manager->processBufferedAudio();
  const fs::path dump = platform::paths::temporaryDirectory() / ("eou-debug-" + platform::uuidString() + ".json");
  manager->saveDebugFeatures(dump);
  const auto json = platform::json::parseFile(dump.string());
  // With debug features off the dump still writes a file, but with a count of 0 and an empty list.
  EXPECT_EQ(json["count"].get<int>(), 0);
  EXPECT_TRUE(json["mel_features"].empty());
  EXPECT_EQ(logs.infos("StreamingEOU").back(), "Dumped 0 features to " + dump.string());
  // A missing parent directory makes the save throw rather than create it.
  EXPECT_THROW(manager->saveDebugFeatures(dump.parent_path() / "missing" / "x.json"), platform::SystemError);
  fs::remove(dump);
}

TEST(StreamingEouAsrManager, FinishDecodesEveryQueuedSample) {
  // A word rendered after audio that was appended and never processed: the
  // whole chunks are decoded first, then the rest, padded.
  struct Case {
    StreamingChunkSize size;
    std::vector<std::string> words;
  };
  for (const Case& c : std::vector<Case>{{StreamingChunkSize::ms160, {"one", "two", "three"}},
                                         {StreamingChunkSize::ms320, {"nine", "eight", "seven", "six"}},
                                         {StreamingChunkSize::ms1280, {"yes", "no", "yes"}}}) {
    auto manager = loaded(c.size);
    auto samples = tone::renderWords(c.words);
    samples.resize(samples.size() - 2 * 1280);  // end right after the last gap
    manager->appendAudio(monoBuffer(samples.data(), samples.size()));
    EXPECT_EQ(manager->finish(), textOf(c.words)) << sizeName(c.size);
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
  }
  // A short remainder is one padded chunk.
  auto manager = loaded(StreamingChunkSize::ms160);
  std::vector<float> hundred(100, 0.0f);
  manager->appendAudio(monoBuffer(hundred.data(), hundred.size()));
  EXPECT_EQ(manager->finish(), "");
  // 100 samples are padded out to one chunk and decoded.
  EXPECT_EQ(manager->processedChunks(), 1);
  EXPECT_EQ(manager->finish(), "");
  // A second finish() finds nothing buffered and decodes nothing.
  EXPECT_EQ(manager->processedChunks(), 1);
}

TEST(StreamingEouAsrManager, DebounceCountsWholeShiftsOfEndOfUtteranceChunks) {
  // At 320 ms with a 640 ms debounce the candidate's chunk and two more
  // confirm it; at 160 ms with 1280 ms, sixteen more.
  struct Case {
    StreamingChunkSize size;
    int debounce;
    int64_t extraChunks;
  };
  for (const Case& c : std::vector<Case>{{StreamingChunkSize::ms320, 640, 2}, {StreamingChunkSize::ms160, 1280, 16},
                                         {StreamingChunkSize::ms1280, 1280, 1}, {StreamingChunkSize::ms320, 0, 0}}) {
    LogCapture logs;
    auto manager = loaded(c.size, c.debounce);
    std::vector<std::string> eous;
    manager->setEouCallback([&](const std::string& t) { eous.push_back(t); });
    auto samples = tone::renderWords({"one", "pause", "pause", "pause", "pause", "pause", "pause", "pause", "pause"});
    manager->appendAudio(monoBuffer(samples.data(), samples.size()));
    manager->processBufferedAudio();
    ASSERT_EQ(eous, std::vector<std::string>{"one"}) << sizeName(c.size);
    const auto infos = logs.infos("StreamingEOU");
    const auto confirmed = std::find_if(infos.begin(), infos.end(),
                                        [](const std::string& s) { return s.rfind("EOU confirmed at chunk ", 0) == 0; });
    ASSERT_NE(confirmed, infos.end());
    const auto candidates = logs.messages("StreamingEOU", platform::system::LogType::debug);
    // The only debug line is the candidate line, so the candidate is announced once.
    ASSERT_EQ(candidates.size(), 1u);
    // "EOU candidate at chunk N, starting debounce timer" … "EOU confirmed at chunk N + extra after D ms silence"
    const int64_t candidate = std::stoll(candidates[0].substr(std::string("EOU candidate at chunk ").size()));
    EXPECT_EQ(candidates[0], "EOU candidate at chunk " + std::to_string(candidate) + ", starting debounce timer");
    // At 16 kHz there are 16 samples per millisecond.
    const int64_t shiftMs = StreamingChunkSizes::shiftSamples(c.size) / 16;
    EXPECT_EQ(*confirmed, "EOU confirmed at chunk " + std::to_string(candidate + c.extraChunks) + " after " +
                              std::to_string(c.extraChunks * shiftMs) + "ms silence");
    // The timestamp is the end of the confirming chunk's shift: (candidate + extra + 1) × shiftMs.
    // For example, at 320 ms with candidate N it is (N + 3) × 320.
    EXPECT_EQ(manager->getEouTimestampsMs(),
              std::vector<int64_t>{(candidate + c.extraChunks + 1) * shiftMs});
  }
}

TEST(StreamingEouAsrManager, ResetClearsTheStreamButKeepsModelsAndCallbacks) {
  auto manager = loaded(StreamingChunkSize::ms160);
  int partials = 0;
  manager->setPartialTranscriptCallback([&](const std::string&) { ++partials; });
  const auto samples = tone::renderWords({"one", "two"});
  manager->appendAudio(monoBuffer(samples.data(), samples.size()));
  manager->processBufferedAudio();
  EXPECT_EQ(manager->getPartialTranscript(), "one two");
  EXPECT_EQ(partials, 2);
  // The silence is still buffered when reset() drops it, so the buffer count below includes it.
  manager->injectSilence(0.5);
  manager->reset();
  EXPECT_EQ(manager->getPartialTranscript(), "");
  EXPECT_EQ(manager->bufferedSampleCount(), 0u);
  EXPECT_EQ(manager->processedChunks(), 0);
  EXPECT_EQ(manager->totalSamplesProcessed(), 0);
  // Caches and decoder state are fresh: the same words come out again.
  manager->appendAudio(monoBuffer(samples.data(), samples.size()));
  EXPECT_EQ(manager->finish(), "one two");
  // The partial callback survives reset(): the same two words fire it twice more.
  EXPECT_EQ(partials, 4);
}

TEST(StreamingEouAsrManager, InjectSilenceAddsWholeSamplesOfValidDurationsOnly) {
  StreamingEouAsrManager manager;
  struct Case {
    double seconds;
    size_t added;
  };
  size_t total = 0;
  // Durations become whole samples, rounded down: 0.5 s is 8000 samples, 0.0001 s is 1.6 samples
  // and gives 1, and 0.00001 s gives 0. Negative, zero and non-finite durations add nothing.
  for (const Case& c : std::vector<Case>{{0.5, 8000}, {0.00001, 0}, {0.0001, 1}, {-1.0, 0}, {0.0, 0},
                                         {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), 0},
                                         {-std::numeric_limits<double>::infinity(), 0}}) {
    manager.injectSilence(c.seconds);
    total += c.added;
    EXPECT_EQ(manager.bufferedSampleCount(), total) << c.seconds;
  }
}

TEST(StreamingEouAsrManager, ProcessingBeforeLoadingFailsAndKeepsTheAudio) {
  StreamingEouAsrManager manager;
  std::vector<float> samples(3000, 0.0f);
  try {
    manager.process(monoBuffer(samples.data(), samples.size()));
    ADD_FAILURE() << "decoded without models";
  } catch (const ASRError& e) {
    // Decoding without models fails as not initialised, and the samples stay buffered for a later
    // attempt.
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
  }
  EXPECT_EQ(manager.bufferedSampleCount(), 3000u);
  // Below a whole chunk nothing is decoded, loaded or not.
  StreamingEouAsrManager small;
  // 2559 samples is one short of the 2560 that a 160 ms chunk takes, so nothing is decoded and the
  // missing models never matter.
  small.appendAudio(monoBuffer(samples.data(), 2559));
  EXPECT_NO_THROW(small.processBufferedAudio());
  EXPECT_EQ(small.getPartialTranscript(), "");
  // A cleaned-up recogniser is unloaded again.
  auto loadedManager = loaded(StreamingChunkSize::ms160);
  // cleanup() unloads the models, so processing and finish() both throw again.
  loadedManager->cleanup();
  loadedManager->appendAudio(monoBuffer(samples.data(), samples.size()));
  EXPECT_THROW(loadedManager->processBufferedAudio(), ASRError);
  EXPECT_THROW(loadedManager->finish(), ASRError);
}

TEST(StreamingEouAsrManager, AChunkFailedOnceIsRetriedWithoutDuplicateTokens) {
  // Fail a joint prediction in the middle of the chunks, after the chunk's
  // first word was emitted, and once the encoder itself; each failed chunk
  // stays buffered and decodes again from the same state.
  // At 1280 ms a chunk holds whole bursts: caches adopted from the failed
  // attempt would count them twice.
  for (const auto& [model, size] : std::vector<std::pair<std::string, StreamingChunkSize>>{
           {"joint_decision", StreamingChunkSize::ms320}, {"streaming_encoder", StreamingChunkSize::ms320},
           {"decoder", StreamingChunkSize::ms320}, {"joint_decision", StreamingChunkSize::ms1280},
           {"decoder", StreamingChunkSize::ms1280}}) {
    auto manager = loaded(size);
    const std::vector<std::string> words{"one", "one", "two", "three", "three", "four"};
    const auto samples = tone::renderWords(words);
    manager->appendAudio(monoBuffer(samples.data(), samples.size()));
    int failures = 0;
    {
      // The predicate fails only the fifth prediction of the named model. The loop retries the
      // same buffered audio up to three times.
      platform::ml::ScopedPredictionFailure failure(model, [](int64_t n) { return n == 5; });
      for (int attempt = 0; attempt < 3; ++attempt) {
        try {
          manager->processBufferedAudio();
          break;
        } catch (const platform::ml::ModelError&) {
          ++failures;
        }
      }
      EXPECT_EQ(failure.failuresInjected(), 1) << model;
    }
    EXPECT_EQ(failures, 1) << model;
    // The final text has each word exactly as rendered, so the failed chunk's tokens were not
    // kept.
    EXPECT_EQ(manager->finish(), textOf(words)) << model;
  }
}

TEST(StreamingEouAsrManager, AMissingEncoderOutputFailsTheChunkWithoutAdvancing) {
  eou::Variant variant;
  variant.omitOutputs = {"encoded_output"};
  const auto folder = fixtureFolder("160ms", variant, "no-encoded-output");
  StreamingEouAsrManager manager;
  manager.loadModelsFrom(folder);
  std::vector<float> samples(2560, 0.0f);
  manager.appendAudio(monoBuffer(samples.data(), samples.size()));
  try {
    manager.processBufferedAudio();
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    // The chunk fails as a processing error. The samples stay buffered and the chunk count does
    // not move.
    EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    EXPECT_EQ(e.text(), "Missing encoder output");
  }
  EXPECT_EQ(manager.bufferedSampleCount(), 2560u);
  EXPECT_EQ(manager.processedChunks(), 0);
}

TEST(StreamingEouAsrManager, FinishWithoutVocabularyKeepsTheLists) {
  StreamingEouAsrManager manager;
  // A manager that never loaded can finish with nothing buffered and returns an empty text without
  // throwing.
  EXPECT_EQ(manager.finish(), "");
}

// ---- loading -----------------------------------------------------------------------

TEST(StreamingEouAsrManager, LoadsFromACachedFolderWithTheDoubledPath) {
  LogCapture logs;
  const fs::path base = platform::paths::temporaryDirectory() / ("eou-base-" + platform::uuidString());
  // loadModels looks for the set in the repeated folder name below the base, then in the chunk's
  // subdirectory.
  const fs::path folder = base / "parakeet-eou-streaming" / "320ms";
  // The last argument says whether the fused model file is written. Here it is not.
  eou::writeModelSet(folder, *eou::geometryNamed("320ms"), false);
  StreamingEouAsrManager manager({}, StreamingChunkSize::ms320, 1280, false);
  platform::ml::ModelConfiguration config;
  config.computeUnits = platform::ml::ComputeUnits::cpuOnly;
  manager.loadModels(base, config);
  // The configuration passed to loadModels replaces the one given to the constructor.
  EXPECT_EQ(manager.configuration().computeUnits, platform::ml::ComputeUnits::cpuOnly);
  const auto infos = logs.infos("StreamingEOU");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Using cached Parakeet EOU models at " + folder.string()),
            infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Loading CoreML models from " + folder.string() + "..."),
            infos.end());
  // The last line logged is the success message, after the cache and loading lines.
  EXPECT_EQ(infos.back(), "Models loaded successfully.");
  const auto samples = tone::renderWords({"no", "yes"});
  manager.appendAudio(monoBuffer(samples.data(), samples.size()));
  EXPECT_EQ(manager.finish(), "no yes");
  fs::remove_all(base);
}

TEST(StreamingEouAsrManager, FusedSwitchNeedsExactlyOneAndTheFile) {
  struct Case {
    std::optional<std::string> value;
    bool withFile, fused, warned;
  };
  // Only the exact value "1" turns the switch on; "true" and " 1" do not. "1" without the fused
  // file logs one warning and falls back to the reference path.
  for (const Case& c : std::vector<Case>{{std::nullopt, true, false, false}, {"1", true, true, false},
                                         {"true", true, false, false}, {" 1", true, false, false},
                                         {"1", false, false, true}}) {
    LogCapture logs;
    std::optional<ScopedEnv> env;
    if (c.value) env.emplace("SONAV_EOU_FUSED", *c.value);
    const fs::path folder =
        platform::paths::temporaryDirectory() / ("eou-fused-" + platform::uuidString()) / "160ms";
    eou::writeModelSet(folder, *eou::geometryNamed("160ms"), c.withFile);
    StreamingEouAsrManager manager;
    manager.loadModelsFrom(folder);
    EXPECT_EQ(manager.usesFusedDecoder(), c.fused) << c.value.value_or("unset");
    const auto warnings = logs.warnings("StreamingEOU");
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "SONAV_EOU_FUSED=1 set but decoder_joint_decision_fused.mlmodelc not found in " +
                                 folder.string() + "; using reference decoder+joint path");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    const auto infos = logs.infos("StreamingEOU");
    const bool announced = std::find(infos.begin(), infos.end(),
                                     "SONAV_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT "
                                     "step)") != infos.end();
    EXPECT_EQ(announced, c.fused);
    const auto samples = tone::renderWords({"two"});
    manager.appendAudio(monoBuffer(samples.data(), samples.size()));
    // Whichever path was chosen, the same word comes out.
    EXPECT_EQ(manager.finish(), "two");
    fs::remove_all(folder.parent_path());
  }
}

TEST(StreamingEouAsrManager, MissingFilesFailTheLoadAndLeaveItUnable) {
  // Whichever file is missing, the load throws and leaves the manager unloaded, so the next chunk
  // fails as not initialised.
  for (const std::string missing : {"joint_decision.mlmodelc", "vocab.json", "streaming_encoder.mlmodelc"}) {
    const fs::path folder = platform::paths::temporaryDirectory() / ("eou-missing-" + platform::uuidString());
    eou::writeModelSet(folder, *eou::geometryNamed("160ms"), false);
    fs::remove_all(folder / missing);
    StreamingEouAsrManager manager;
    EXPECT_ANY_THROW(manager.loadModelsFrom(folder)) << missing;
    std::vector<float> samples(2560, 0.0f);
    manager.appendAudio(monoBuffer(samples.data(), samples.size()));
    try {
      manager.processBufferedAudio();
      ADD_FAILURE() << missing;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized) << missing;
    }
    fs::remove_all(folder);
  }
}

// The hub fixture provides root, hub and logs, which the tests below use.
class EouHubTest : public testkit::HubTest {};

TEST_F(EouHubTest, DownloadsAMissingSetIntoTheModelCache) {
  const fs::path made = root / "made";
  eou::writeModelSet(made, *eou::geometryNamed("160ms"), false);
  // The hub serves the written set under the "160ms/" prefix of the model repository.
  hub.addFolder("Quellmark/parakeet-eou-streaming-120m-coreml", "160ms/", made.string());
  StreamingEouAsrManager manager;
  std::vector<double> progress;
  // With no base folder and no configuration, the set is downloaded into the application support
  // cache, and progress is reported as fractions.
  manager.loadModels(std::nullopt, std::nullopt, [&](const DownloadProgress& p) { progress.push_back(p.fractionCompleted); });
  const fs::path base = platform::paths::applicationSupport() / "Sonavek" / "Models" / "parakeet-eou-streaming";
  // Inside the cache base the set sits in the repeated folder name, then in the chunk's
  // subdirectory.
  const fs::path folder = base / "parakeet-eou-streaming" / "160ms";
  EXPECT_TRUE(fs::exists(folder / "streaming_encoder.mlmodelc"));
  EXPECT_TRUE(fs::exists(folder / "vocab.json"));
  const auto infos = logs.infos("StreamingEOU");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Downloading Parakeet EOU models to " + base.string() + "..."),
            infos.end());
  EXPECT_FALSE(progress.empty());
  const auto samples = tone::renderWords({"three"});
  manager.appendAudio(monoBuffer(samples.data(), samples.size()));
  EXPECT_EQ(manager.finish(), "three");
  // A second recogniser finds the set where the first put it.
  hub.clearRequests();
  StreamingEouAsrManager second;
  second.loadModels();
  // The second manager finds the set already in the cache and makes no hub requests.
  EXPECT_EQ(hub.requestCount(), 0u);
  fs::remove_all(base);
}

TEST_F(EouHubTest, AFailedDownloadLoadsNothing) {
  StreamingEouAsrManager manager;
  // The base folder holds no set, so the load throws and no model is kept.
  EXPECT_ANY_THROW(manager.loadModels(root / "nothing-here"));
  std::vector<float> samples(2560, 0.0f);
  manager.appendAudio(monoBuffer(samples.data(), samples.size()));
  EXPECT_THROW(manager.processBufferedAudio(), ASRError);
}

// ---- pieces --------------------------------------------------------------------------

TEST(EncoderCacheManager, InitialCachesAreZeroDistinctAndOfTheirTypes) {
  // The channel, time and length cache shapes, the same ones the encoder test feeds its fixture
  // encoder.
  const EncoderCacheManager::CacheConfig config{{17, 1, 70, 512}, {17, 1, 512, 8}, {1}};
  auto a = EncoderCacheManager::createInitialCaches(config);
  const auto b = EncoderCacheManager::createInitialCaches(config);
  EXPECT_EQ(a.channel.shape(), (platform::ml::Shape{17, 1, 70, 512}));
  EXPECT_EQ(a.time.shape(), (platform::ml::Shape{17, 1, 512, 8}));
  EXPECT_EQ(a.len.shape(), (platform::ml::Shape{1}));
  EXPECT_EQ(a.channel.dataType(), platform::ml::ArrayDataType::float32);
  EXPECT_EQ(a.time.dataType(), platform::ml::ArrayDataType::float32);
  // The length cache is int32 and the other two are float32.
  EXPECT_EQ(a.len.dataType(), platform::ml::ArrayDataType::int32);
  for (float v : a.channel.toFloats()) ASSERT_EQ(v, 0.0f);
  for (float v : a.time.toFloats()) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(a.len.value(int64_t{0}), 0.0);
  a.channel.setValue(int64_t{5}, 3.0);
  // Writing into one set leaves the other at zero, so each call allocates its own storage.
  EXPECT_EQ(b.channel.value(int64_t{5}), 0.0);
  // A negative dimension is refused.
  EXPECT_ANY_THROW(EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {-1, 2}, {1}}));
}

TEST(EncoderCacheManager, ExtractionTakesThePredictionsOwnArrays) {
  platform::ml::MultiArray channel({2, 2}, platform::ml::ArrayDataType::float32);
  platform::ml::DictionaryFeatureProvider output;
  output.set("new_cache_last_channel", channel);
  output.set("not_an_array", platform::ml::FeatureValue::int64(3));
  const auto got = EncoderCacheManager::extractCachesFromOutput(output, "new_cache_last_channel", "not_an_array",
                                                                "absent");
  ASSERT_TRUE(got.channel.has_value());
  // The extracted cache is the prediction's own array, not a copy.
  EXPECT_TRUE(got.channel->isSameArray(channel));
  // A feature that is not an array, or a name that is absent, gives no value instead of an error.
  EXPECT_FALSE(got.time.has_value());
  EXPECT_FALSE(got.len.has_value());
}

TEST(StreamingAsrUtils, RemainingAudioIsPaddedOnce) {
  std::vector<float> buffer(100, 1.0f);
  std::vector<size_t> sizes;
  // The 100 samples are padded with zeros to 2560 and handed over once. The call returns true and
  // empties the buffer.
  EXPECT_TRUE(StreamingAsrUtils::processRemainingAudio(buffer, 2560, [&](const std::vector<float>& c) {
    sizes.push_back(c.size());
    EXPECT_EQ(c[99], 1.0f);
    EXPECT_EQ(c[100], 0.0f);
  }));
  EXPECT_TRUE(buffer.empty());
  // An empty buffer makes no call and returns false.
  EXPECT_FALSE(StreamingAsrUtils::processRemainingAudio(buffer, 2560, [&](const std::vector<float>&) { sizes.push_back(0); }));
  EXPECT_EQ(sizes, std::vector<size_t>{2560});
  std::vector<float> failing(10, 1.0f);
  EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(failing, 20,
                                                        [](const std::vector<float>&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  // When the callback throws, the exception propagates and the buffer is left holding the padded
  // 20 samples.
  EXPECT_EQ(failing.size(), 20u);
  std::vector<int64_t> ids{1, 2};
  int chunks = 4;
  // Empties the buffer and the ids and zeroes the chunk count in one call.
  StreamingAsrUtils::resetSharedState(failing, ids, chunks);
  EXPECT_TRUE(failing.empty());
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(chunks, 0);
}

TEST(StreamingEouAsrManager, UnknownIdsAreSkippedInTextAndMarkedAmongRawPieces) {
  // A vocabulary without "two": its token is skipped in the text and kept
  // as "<id:3>" among the raw pieces.
  const fs::path folder = platform::paths::temporaryDirectory() / ("eou-vocab-" + platform::uuidString());
  eou::writeModelSet(folder, *eou::geometryNamed("160ms"), false);
  auto vocab = platform::json::parseFile((folder / "vocab.json").string());
  // The vocabulary's keys are token ids written as decimal strings.
  vocab.erase(std::to_string(eou::wordTokenId(eoutest::word("two"))));
  platform::files::writeAtomically(folder / "vocab.json", vocab.dump());
  StreamingEouAsrManager manager;
  manager.loadModelsFrom(folder);
  const auto samples = tone::renderWords({"one", "two", "three"});
  manager.appendAudio(monoBuffer(samples.data(), samples.size()));
  manager.processBufferedAudio();
  EXPECT_EQ(manager.getRawTokenStrings(),
            (std::vector<std::string>{"\xE2\x96\x81one", "<id:3>", "\xE2\x96\x81three"}));
  // The text skips the unknown token, so its neighbours are joined by one blank.
  EXPECT_EQ(manager.getPartialTranscript(), "one three");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace sonavek

// The English Nemotron recogniser: its array routines and decode loop on
// hand-built arrays, streams of rendered words per chunk size, finishing,
// reset, failed chunks, and loading.

#include "Sonavek/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Streaming/EncoderCacheManager.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "tests/Sonavek/Shared/Download/BrokenCacheRecovery.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/Sonavek/Streaming/NemotronTestSupport.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace sonavek {
namespace {

using namespace nemotest;
using platform::ml::ArrayDataType;
using platform::ml::MultiArray;
using NemoManager = StreamingNemotronAsrManager;

// Pins the compute units to the CPU; every manager and model here uses it except the
// default-constructed manager in BeforeLoadingOnlyAudioIsTaken, which checks that the default is
// cpuAndNeuralEngine.
platform::ml::ModelConfiguration enNemoCpu() {
  platform::ml::ModelConfiguration c;
  c.computeUnits = platform::ml::ComputeUnits::cpuOnly;
  return c;
}

// Turns the raw chunk length in milliseconds into a chunk size and loads from `folder`;
// loadModelsFrom throws ASRError on a folder it rejects, so the caller gets a loaded manager or an
// exception.
std::unique_ptr<NemoManager> enNemoLoaded(int ms, const fs::path& folder) {
  auto m = std::make_unique<NemoManager>(enNemoCpu(), NemotronChunkSizes::fromRawValue(ms));
  m->loadModelsFrom(folder);
  return m;
}

/// A [1, rows, cols] float array whose element [0, r, c] is r * 100 + c,
/// stored time-major (strides {rows*cols, 1, rows}) when `strided`.
MultiArray enNemoGrid(int64_t rows, int64_t cols, bool strided) {
  // With strides {rows*cols, 1, rows}, element [0, r, c] sits at offset r + c*rows, so frames are
  // stored one after another. For example, with 3 rows, [0, 2, 5] is at offset 17. The routines
  // under test must read through the strides, not the raw buffer.
  MultiArray a = strided ? MultiArray({1, rows, cols}, ArrayDataType::float32, {rows * cols, 1, rows})
                         : MultiArray({1, rows, cols}, ArrayDataType::float32);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) a.setValue(std::vector<int64_t>{0, r, c}, static_cast<double>(r * 100 + c));
  return a;
}

// Reads through the index API, so it gives the same answer for both layouts.
double enNemoAt(const MultiArray& a, int64_t r, int64_t c) { return a.value(std::vector<int64_t>{0, r, c}); }

// Every check runs on contiguous and strided input, using a mel of 3 features by 12 frames, a
// total of 12 frames and a preEncodeCache of 4.
TEST(NemotronChunkArrays, MelCacheInFrontChunkAfterItZerosElsewhere) {
  for (const bool strided : {false, true}) {
    const MultiArray mel = enNemoGrid(3, 12, strided);
    // No cache (first chunk after a reset): preEncodeCache zero frames, then
    // the first total − preEncodeCache = 8 frames; frames 8..11 not fed.
    const MultiArray first = NemoManager::prependMelCache(mel, std::nullopt, 3, 12, 4);
    // The result always has the full total frame count and is contiguous, whatever the input
    // layout.
    ASSERT_EQ(first.shape(), (platform::ml::Shape{1, 3, 12}));
    EXPECT_TRUE(first.isContiguous());
    for (int64_t b = 0; b < 3; ++b) {
      for (int64_t t = 0; t < 4; ++t) EXPECT_EQ(enNemoAt(first, b, t), 0.0);
      // Output frame t holds input frame t − 4; for example, t = 4 gives b*100 + 0, the mel's
      // first frame.
      for (int64_t t = 4; t < 12; ++t) EXPECT_EQ(enNemoAt(first, b, t), b * 100 + (t - 4)) << strided;
    }
    // The kept frames are the mel's last four, including those not fed.
    const MultiArray kept = NemoManager::extractMelCache(mel, 4);
    ASSERT_EQ(kept.shape(), (platform::ml::Shape{1, 3, 4}));
    for (int64_t b = 0; b < 3; ++b)
      for (int64_t t = 0; t < 4; ++t) EXPECT_EQ(enNemoAt(kept, b, t), b * 100 + 8 + t);
    // A short mel next: the kept frames first, its 2 frames, then zeros.
    const MultiArray shortMel = enNemoGrid(3, 2, strided);
    // Kept frames fill 0..3 and the two new frames fill 4..5. The rest up to the total of 12 stays
    // zero.
    const MultiArray next = NemoManager::prependMelCache(shortMel, kept, 3, 12, 4);
    for (int64_t b = 0; b < 3; ++b) {
      for (int64_t t = 0; t < 4; ++t) EXPECT_EQ(enNemoAt(next, b, t), b * 100 + 8 + t);
      EXPECT_EQ(enNemoAt(next, b, 4), b * 100);
      EXPECT_EQ(enNemoAt(next, b, 5), b * 100 + 1);
      for (int64_t t = 6; t < 12; ++t) EXPECT_EQ(enNemoAt(next, b, t), 0.0);
    }
    // Fewer frames than the cache holds: all of them.
    EXPECT_EQ(NemoManager::extractMelCache(shortMel, 4).shape(), (platform::ml::Shape{1, 3, 2}));
  }
}

// extractEncoderStep and sliceDecoderOutput are checked on both layouts; argmaxLogits is checked
// once on a contiguous array.
TEST(NemotronChunkArrays, EncoderStepDecoderStepAndArgmax) {
  for (const bool strided : {false, true}) {
    const MultiArray encoded = enNemoGrid(5, 7, strided);
    // Column 6 is the last of the 7 frames. The step keeps all 5 channels as a [1, 5, 1] array.
    const MultiArray step = NemoManager::extractEncoderStep(encoded, 6);
    ASSERT_EQ(step.shape(), (platform::ml::Shape{1, 5, 1}));
    for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(step.value(i), i * 100 + 6);
    // Only time step 0 of the decoder output survives, so element i is i*100.
    const MultiArray dec = NemoManager::sliceDecoderOutput(enNemoGrid(4, 3, strided));
    ASSERT_EQ(dec.shape(), (platform::ml::Shape{1, 4, 1}));
    for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(dec.value(i), i * 100);
  }
  MultiArray logits({1, 1, 1, 6}, ArrayDataType::float32);
  // The maximum 3.0 appears at indices 1, 3 and 5.
  logits.assign(std::vector<float>{0.5f, 3.0f, -1.0f, 3.0f, 2.0f, 3.0f});
  EXPECT_EQ(NemoManager::argmaxLogits(logits), 1);  // the lowest index of a tie
}

/// Scripted encoder frames of the fixture: frame j holds `bursts[j]` (word
/// index → bursts so far) on dimensions 1 + w.
MultiArray enNemoFrames(const std::vector<std::map<size_t, int>>& bursts, int64_t dim = 64) {
  // Dimension 0 of every frame is 1.0. Dimension 1 + w holds word w's burst count, so with the
  // default 64 dimensions only word indices up to 62 have a slot.
  const auto t = static_cast<int64_t>(bursts.size());
  MultiArray a({1, dim, t}, ArrayDataType::float32);
  for (int64_t j = 0; j < t; ++j) {
    a.setValue(std::vector<int64_t>{0, 0, j}, 1.0);
    for (const auto& [w, n] : bursts[static_cast<size_t>(j)])
      a.setValue(std::vector<int64_t>{0, static_cast<int64_t>(1 + w), j}, n);
  }
  return a;
}

// Bundles the decode models with a starting state: the blank token as the last token, and h and c
// arrays of shape [2, 1, 64] that start zeroed (2*1*64 = 128 values, as the blank test checks).
struct EnNemoModels {
  NemoManager::DecodeModels models;
  NemoManager::DecodeState fresh() const {
    MultiArray h({2, 1, 64}, ArrayDataType::float32), c({2, 1, 64}, ArrayDataType::float32);
    return {nemo::blankId, h, c};
  }
};

// The decoder and joint are always loaded; the fused decoder_joint is loaded only when `fused`,
// otherwise decoderJoint stays unset.
EnNemoModels enNemoModels(const fs::path& folder, bool fused) {
  const auto cpu = enNemoCpu();
  EnNemoModels out;
  out.models.decoder = platform::ml::Model::load(folder / "decoder.mlmodelc", cpu);
  out.models.joint = platform::ml::Model::load(folder / "joint.mlmodelc", cpu);
  if (fused) out.models.decoderJoint = platform::ml::Model::load(folder / "decoder_joint.mlmodelc", cpu);
  return out;
}

// A word is emitted on the frame where its burst count rises. Frames 1 and 3 repeat the previous
// counts, so they add nothing.
TEST(NemotronDecodeLoop, FusedAndSeparateGiveTheSameTokensAndFusedIsPreferred) {
  // Word 2 on frame 0, words 5 and 2 again on frame 2, nothing new on 3.
  const MultiArray encoded = enNemoFrames({{{2, 1}}, {{2, 1}}, {{2, 2}, {5, 1}}, {{2, 2}, {5, 1}}});
  std::vector<std::vector<NemoManager::Emission>> results;
  for (const bool fused : {false, true}) {
    const auto set = enNemoModels(nemotronSet(1120), fused);
    auto state = set.fresh();
    // Fails every prediction of the separate decoder. If the fused run fell back to it, decoding
    // would fail and predictionsSeen would be nonzero.
    std::optional<platform::ml::ScopedPredictionFailure> noSeparate;
    // With the fused model loaded, the separate networks are never asked.
    if (fused) noSeparate.emplace("decoder", [](int64_t) { return true; });
    const auto emissions = NemoManager::decodeFrames(set.models, encoded, state, nemo::blankId);
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (const auto& e : emissions) pairs.emplace_back(e.token, e.frame);
    // On frame 2, word 2 reaches its second burst and word 5 its first, so both are emitted there,
    // in this order.
    EXPECT_EQ(pairs, (std::vector<std::pair<int64_t, int64_t>>{
                         {nemo::wordTokenId(2), 0}, {nemo::wordTokenId(2), 2}, {nemo::wordTokenId(5), 2}}))
        << fused;
    // The state's token ends as the last emitted token, so the next call's decode continues from
    // word 5.
    EXPECT_EQ(state.token, nemo::wordTokenId(5));
    if (noSeparate) {
      EXPECT_EQ(noSeparate->predictionsSeen(), 0);
    }
  }
}

// Covers an empty encoder output and three frames with no bursts; both must emit nothing and leave
// the state as it was.
TEST(NemotronDecodeLoop, BlankFirstKeepsTheStateZeroFramesDecodeNothingAndTheCapIsTen) {
  const auto set = enNemoModels(nemotronSet(1120), true);
  for (const int64_t frames : {0, 3}) {
    auto state = set.fresh();
    // Marks h so the test can see that a blank-first decode does not write the decoder's new LSTM
    // state back.
    state.h.setValue(5, 0.25);
    const MultiArray encoded = enNemoFrames(std::vector<std::map<size_t, int>>(static_cast<size_t>(frames)));
    EXPECT_TRUE(NemoManager::decodeFrames(set.models, encoded, state, nemo::blankId).empty());
    EXPECT_EQ(state.token, nemo::blankId);
    EXPECT_EQ(state.h.value(5), 0.25);
    EXPECT_EQ(state.c.toFloats(), std::vector<float>(128, 0.0f));
  }
  // This joint never picks blank, so only the per-frame cap ends each frame: 2 frames × 10 symbols
  // = 20 emissions, the first ten on frame 0.
  nemo::Variant never;
  never.neverBlank = true;
  const auto neverSet = enNemoModels(nemotronSet(1120, never, "never-blank"), true);
  auto state = neverSet.fresh();
  const auto emissions = NemoManager::decodeFrames(neverSet.models, enNemoFrames({{}, {}}), state, nemo::blankId);
  ASSERT_EQ(emissions.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(emissions[i].token, nemo::wordTokenId(0));
    EXPECT_EQ(emissions[i].frame, i < 10 ? 0 : 1);
  }
}

/// Runs the 560 ms fixture by hand over rendered words, chunk by chunk,
/// carrying the mel cache and the encoder caches or not, and returns the
/// token ids.
std::vector<int64_t> enNemoByHand(const std::vector<float>& samples, bool keepMel, bool keepCaches) {
  // Only the fused path is used; the int8 encoder is loaded on its own, and the config comes from
  // the set's metadata.json.
  const fs::path folder = nemotronSet(560);
  const auto set = enNemoModels(folder, true);
  const auto encoder = platform::ml::Model::load(folder / "encoder" / "encoder_int8.mlmodelc", enNemoCpu());
  const auto config = NemotronStreamingConfig::fromFile(folder / "metadata.json");
  const NemotronMelExtractor extractor(config.melFeatures);
  // Each call builds fresh initial caches from the metadata shapes, with cache_len set to 1.
  const auto freshCaches = [&] {
    auto c = EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    c.len.data<int32_t>()[0] = 1;
    return c;
  };
  auto caches = freshCaches();
  std::optional<MultiArray> melCache;
  auto state = set.fresh();
  std::vector<int64_t> tokens;
  // At 560 ms a chunk is 8960 samples.
  const auto n = static_cast<size_t>(config.chunkSamples());
  // Only whole chunks are fed; a trailing partial chunk is dropped, which is why the test trims
  // its expected words.
  for (size_t at = 0; at + n <= samples.size(); at += n) {
    const MultiArray mel = extractor.melSpectrogram(std::span<const float>(samples.data() + at, n));
    MultiArray length({1}, ArrayDataType::int32);
    // mel_length is always totalMelFrames, which counts the prepended cache frames too.
    length.data<int32_t>()[0] = static_cast<int32_t>(config.totalMelFrames);
    const auto out = encoder->prediction(platform::ml::DictionaryFeatureProvider::fromArrays(
        {{"mel", NemoManager::prependMelCache(mel, melCache, config.melFeatures, config.totalMelFrames, config.preEncodeCache)},
         {"mel_length", length},
         {"cache_channel", caches.channel},
         {"cache_time", caches.time},
         {"cache_len", caches.len}}));
    // When caches are kept, the channel and length outputs replace the inputs for the next chunk.
    // Otherwise every chunk sees the initial caches.
    if (keepCaches) {
      caches.channel = *out.multiArray("cache_channel_out");
      caches.len = *out.multiArray("cache_len_out");
    }
    // The cache is cut from the raw new mel, not the prepended one, so the next chunk starts with
    // this chunk's last preEncodeCache frames.
    if (keepMel) melCache = NemoManager::extractMelCache(mel, config.preEncodeCache);
    // The decode state carries across chunks, so a word whose bursts straddle a chunk boundary is
    // emitted once.
    for (const auto& e : NemoManager::decodeFrames(set.models, *out.multiArray("encoded"), state, nemo::blankId))
      tokens.push_back(e.token);
  }
  return tokens;
}

TEST(NemotronFixture, TheTranscriptNeedsTheMelCacheAndTheEncoderCaches) {
  const auto words = nemotronWords(30, 77);
  const auto samples = tone::renderWords(words);
  std::vector<int64_t> expected;
  for (const auto& w : words) expected.push_back(nemo::wordTokenId(*tone::wordIndex(w)));
  // Rounds down to whole 8960-sample chunks, matching the loop in enNemoByHand.
  const size_t whole = samples.size() / 8960 * 8960;
  // Only the words whose bursts end before the last whole chunk's end.
  const size_t heard = std::min(words.size(), (whole / 1280 - tone::leadFrames - 2) / 6 + 1);
  expected.resize(heard);
  // All three runs feed the same samples. Dropping either the mel cache or the encoder caches must
  // change the token ids.
  EXPECT_EQ(enNemoByHand(samples, true, true), expected);
  EXPECT_NE(enNemoByHand(samples, false, true), expected);
  EXPECT_NE(enNemoByHand(samples, true, false), expected);
}

/// Feeds `samples` in buffers of 1 to 6000 samples, alternating the two
/// ways of feeding when `viaProcess` is unset.
void enNemoFeed(NemoManager& m, const std::vector<float>& samples, unsigned seed, bool viaProcess) {
  // Seeded, so each test gets a reproducible run of buffer sizes.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> size(1, 6000);
  for (size_t at = 0; at < samples.size();) {
    const size_t n = std::min(size(rng), samples.size() - at);
    const auto buffer = nemotronBuffer(samples.data() + at, n);
    if (viaProcess) {
      // The test requires process() to return an empty string for every buffer; text surfaces only
      // through the partial callback and finish.
      EXPECT_EQ(m.process(buffer), "");
    } else {
      m.appendAudio(buffer);
      // About two in three appends are followed by processBufferedAudio, so sometimes several
      // appends pile up before a decode. The transcript must not depend on this.
      if (rng() % 3 != 0) m.processBufferedAudio();
    }
    at += n;
  }
}

// Each timing must match its rendered word: the token id, the word's piece, a start from
// nemotronWordTime shifted by offsetFrames, an end exactly 0.08 s after the start, and confidence
// 1.
void expectEnNemoTimings(const std::vector<TokenTiming>& timings, const std::vector<std::string>& words,
                           int64_t offsetFrames) {
  ASSERT_EQ(timings.size(), words.size());
  for (size_t k = 0; k < words.size(); ++k) {
    const size_t w = *tone::wordIndex(words[k]);
    EXPECT_EQ(timings[k].tokenId, nemo::wordTokenId(w)) << k;
    EXPECT_EQ(timings[k].token, tone::toneWords()[w].piece) << k;
    EXPECT_NEAR(timings[k].startTime, nemotronWordTime(k, offsetFrames), 1e-9) << k;
    EXPECT_NEAR(timings[k].endTime, timings[k].startTime + 0.08, 1e-9) << k;
    EXPECT_EQ(timings[k].confidence, 1.0f);
  }
}

// Three chunk sizes × three ways. Way 0 mixes append and processBufferedAudio, way 1 uses
// process() only, and way 2 mixes on a set without the fused model. Each combination gets its own
// words and seed.
TEST(StreamingNemotronAsrManager, EveryChunkSizeStreamsRenderedWordsExactly) {
  nemo::Variant separate;
  separate.fused = false;
  for (const int ms : {2240, 1120, 560}) {
    for (const int way : {0, 1, 2}) {
      const auto m = enNemoLoaded(ms, way == 2 ? nemotronSet(ms, separate, "separate") : nemotronSet(ms));
      EXPECT_EQ(m->hasFusedDecoder(), way != 2);
      EXPECT_EQ(m->config().chunkMs, ms);
      EXPECT_EQ(m->displayName(), "Nemotron 0.6B (" + std::to_string(ms) + "ms)");
      std::vector<std::string> partials;
      m->setPartialCallback([&](const std::string& text) { partials.push_back(text); });
      const auto words = nemotronWords(22, static_cast<unsigned>(ms + way));
      const std::string expected = nemotronText(words);
      enNemoFeed(*m, tone::renderWords(words), static_cast<unsigned>(way), way == 1);
      const auto done = m->finishWithTokenTimings();
      const std::string label = std::to_string(ms) + "/" + std::to_string(way);
      EXPECT_EQ(done.text, expected) << label;
      expectEnNemoTimings(done.timings, words, 0);
      ASSERT_FALSE(partials.empty()) << label;
      for (size_t i = 0; i < partials.size(); ++i) {
        // rfind(p, 0) returns 0 only when p is a prefix, so every partial must be a prefix of the
        // final text.
        EXPECT_EQ(expected.rfind(partials[i], 0), 0u) << label << " " << partials[i];
        if (i > 0) {
          // Partials must strictly grow, so the callback never repeats a partial or reports a
          // shorter one.
          EXPECT_GT(partials[i].size(), partials[i - 1].size()) << label;
        }
      }
      EXPECT_EQ(partials.back(), expected) << label;
      // finishWithTokenTimings leaves no partial text or timings behind for the next utterance.
      EXPECT_EQ(m->getPartialTranscript(), "");
      EXPECT_TRUE(m->getTokenTimings().empty());
    }
  }
}

TEST(StreamingNemotronAsrManager, ASecondUtteranceContinuesTheTimeLineAndResetRestartsIt) {
  const auto m = enNemoLoaded(1120, nemotronSet(1120));
  const auto first = nemotronWords(7, 3);
  const auto second = nemotronWords(9, 4);
  // Between the two utterances there is no reset, only finish.
  enNemoFeed(*m, tone::renderWords(first), 1, false);
  EXPECT_EQ(m->finish(), nemotronText(first));
  // The padded last chunk counts: the next utterance starts after it.
  const int64_t base = m->absoluteFrameBase();
  // After the first utterance, the frame base must be a multiple of 14.
  EXPECT_EQ(base % 14, 0);
  EXPECT_EQ(m->bufferedSampleCount(), 0u);
  enNemoFeed(*m, tone::renderWords(second), 2, true);
  const auto done = m->finishWithTokenTimings();
  EXPECT_EQ(done.text, nemotronText(second));
  // The second utterance's word times are offset by that base rather than starting from zero.
  expectEnNemoTimings(done.timings, second, base);
  // reset zeroes the frame base and chunk count and clears the last finish's timings, so the first
  // utterance's times start at zero again.
  m->reset();
  EXPECT_EQ(m->absoluteFrameBase(), 0);
  EXPECT_EQ(m->processedChunks(), 0);
  EXPECT_TRUE(m->lastFinishTokenTimings().empty());
  enNemoFeed(*m, tone::renderWords(first), 5, false);
  const auto again = m->finishWithTokenTimings();
  EXPECT_EQ(again.text, nemotronText(first));
  expectEnNemoTimings(again.timings, first, 0);
}

TEST(StreamingNemotronAsrManager, FinishDecodesEveryBufferedChunkThenTheRest) {
  const auto m = enNemoLoaded(560, nemotronSet(560));
  const auto words = nemotronWords(10, 8);
  // At 560 ms, 8960 samples make a chunk.
  const auto samples = tone::renderWords(words);  // 9 chunks of 8960 and a bit
  m->appendAudio(nemotronBuffer(samples.data(), samples.size()));
  // appendAudio only buffers; nothing is decoded until finish.
  EXPECT_EQ(m->processedChunks(), 0);
  EXPECT_EQ(m->finish(), nemotronText(words));
  // finish decodes every whole chunk and then one padded chunk for the remainder: samples/8960 +
  // 1.
  EXPECT_EQ(m->processedChunks(), static_cast<int64_t>(samples.size() / 8960 + 1));
  // An empty buffer decodes nothing; 100 samples one padded chunk.
  EXPECT_EQ(m->finish(), "");
  const int64_t chunks = m->processedChunks();
  const std::vector<float> few(100, 0.0f);
  m->appendAudio(nemotronBuffer(few.data(), few.size()));
  // 100 silent samples still cost one padded chunk but yield no text.
  EXPECT_EQ(m->finish(), "");
  EXPECT_EQ(m->processedChunks(), chunks + 1);
  // process(): under a chunk decodes nothing; 2.5 chunks decode two.
  const std::vector<float> half(4480, 0.0f), twoAndHalf(22400, 0.0f);
  EXPECT_EQ(m->process(nemotronBuffer(half.data(), half.size())), "");
  EXPECT_EQ(m->processedChunks(), chunks + 1);
  m->reset();
  // 22400 samples are 2.5 × 8960: two chunks are decoded and 4480 samples stay buffered.
  EXPECT_EQ(m->process(nemotronBuffer(twoAndHalf.data(), twoAndHalf.size())), "");
  EXPECT_EQ(m->processedChunks(), 2);
  EXPECT_EQ(m->bufferedSampleCount(), 4480u);
}

// The fused decoder_joint fails on its prediction number 1, 30 or 77 as counted by the hook, or
// the encoder fails on its number 2.
TEST(StreamingNemotronAsrManager, AFailedChunkIsRetriedWithoutDuplicateWords) {
  struct Case {
    std::string model;
    int64_t failing;
  };
  for (const auto& [model, failing] : std::vector<Case>{{"decoder_joint", 1}, {"decoder_joint", 30}, {"decoder_joint", 77},
                                                        {"encoder_int8", 2}}) {
    const auto m = enNemoLoaded(1120, nemotronSet(1120));
    const auto words = nemotronWords(20, 11);
    const auto samples = tone::renderWords(words);
    int failures = 0;
    {
      platform::ml::ScopedPredictionFailure failure(model, [&](int64_t n) { return n == failing; });
      // Feeds 5000-sample slices; each slice may complete a chunk and trigger a decode.
      for (size_t at = 0; at < samples.size(); at += 5000) {
        const size_t n = std::min<size_t>(5000, samples.size() - at);
        m->appendAudio(nemotronBuffer(samples.data() + at, n));
        try {
          // A thrown failure must leave the chunk buffered, so the next processBufferedAudio
          // retries it.
          m->processBufferedAudio();
        } catch (const std::exception&) {
          ++failures;
          // Nothing of the failed chunk was committed.
          EXPECT_GE(m->bufferedSampleCount(), 17920u);
        }
      }
      // The hook fires exactly once, so the retry runs unfailed.
      EXPECT_EQ(failure.failuresInjected(), 1);
    }
    EXPECT_EQ(failures, 1) << model << failing;
    const auto done = m->finishWithTokenTimings();
    // Each word must appear exactly once with its own timing, so nothing emitted by the failed
    // attempt may survive.
    EXPECT_EQ(done.text, nemotronText(words)) << model << failing;
    expectEnNemoTimings(done.timings, words, 0);
  }
}

TEST(StreamingNemotronAsrManager, TheProbeNeedsAnEncodedOutput) {
  nemo::Variant noEncoded;
  noEncoded.omitOutputs = {"encoded"};
  // A unique temporary folder keeps runs apart; it is removed at the end.
  const fs::path folder = platform::paths::temporaryDirectory() / ("nemotron-noenc-" + platform::uuidString());
  // Writes a 560 ms model set whose encoder lacks the `encoded` output.
  nemo::writeModelSet(folder, 560, noEncoded);
  NemoManager m(enNemoCpu(), NemotronChunkSize::ms560);
  try {
    m.loadModelsFrom(folder);
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    // The load-time encoder probe turns the missing output into processingFailed.
    EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    EXPECT_EQ(e.text(), "Encoder probe produced no `encoded` output");
  }
  fs::remove_all(folder);
}

// A default-constructed manager uses 2240 ms chunks (35840 samples) and the default compute units.
TEST(StreamingNemotronAsrManager, BeforeLoadingOnlyAudioIsTaken) {
  NemoManager m;
  EXPECT_EQ(m.displayName(), "Nemotron 0.6B (2240ms)");
  EXPECT_EQ(m.config().chunkSamples(), 35840);
  EXPECT_EQ(m.mlConfiguration().computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(m.getPartialTranscript(), "");
  const std::vector<float> samples(3000, 0.0f);
  // appendAudio works before any model is loaded.
  m.appendAudio(nemotronBuffer(samples.data(), samples.size()));
  EXPECT_EQ(m.bufferedSampleCount(), 3000u);
  const auto buffer = nemotronBuffer(samples.data(), samples.size());
  // Each of the three decode entry points must throw notInitialized. None of them may consume the
  // buffered audio, which the check after the loop confirms.
  for (const auto& op : std::vector<std::function<void()>>{
           [&] { m.processBufferedAudio(); }, [&] { m.finish(); }, [&] { m.process(buffer); }}) {
    try {
      op();
      ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
    }
  }
  EXPECT_EQ(m.bufferedSampleCount(), 3000u);
  // reset empties the buffer even when nothing is loaded.
  m.reset();
  EXPECT_EQ(m.bufferedSampleCount(), 0u);
  m.loadModelsFrom(nemotronSet(2240));
  // cleanup unloads everything: decoding throws again and the fused flag clears, even though the
  // 2240 ms set had a fused model.
  m.cleanup();
  EXPECT_THROW(m.processBufferedAudio(), ASRError);
  EXPECT_FALSE(m.hasFusedDecoder());
  // A load after cleanup works again, so cleanup does not end the manager's life.
  m.loadModelsFrom(nemotronSet(2240));
  const auto words = nemotronWords(6, 1);
  enNemoFeed(m, tone::renderWords(words), 3, false);
  EXPECT_EQ(m.finish(), nemotronText(words));
}

// This encoder outputs all zeros, so the load-time probe rejects the set with
// encoderInstantiationFailed.
TEST(StreamingNemotronAsrManager, LoadChecksProbeMetadataAndReload) {
  nemo::Variant zero;
  zero.zeroEncoder = true;
  {
    NemoManager m(enNemoCpu(), NemotronChunkSize::ms1120);
    try {
      m.loadModelsFrom(nemotronSet(1120, zero, "zero"));
      ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::encoderInstantiationFailed);
      EXPECT_EQ(e.text(),
                "Nemotron int8 encoder returned all-zero output on a load-time probe \xE2\x80\x94 the ANE program did "
                "not instantiate (see CoreML ANEProgramProcessRequestDirect status=0x12). This is the iPadOS "
                "cold-start failure in issue #739; re-download or update the encoder model.");
    }
  }
  struct Bad {
    std::string metadata;
    std::string text;
  };
  // The first case is JSON that is not an object. The second has a blank_idx too large for 32
  // bits. The third has total_mel_frames 5, which the message compares against a pre_encode_cache
  // of 9. All three give processingFailed.
  for (const auto& [metadata, text] : std::vector<Bad>{
           {"[1, 2]", "Invalid metadata.json format"},
           {R"({"chunk_mel_frames": 112, "total_mel_frames": 121, "blank_idx": 5000000000})",
            "metadata.json blank_idx 5000000000 does not fit in a 32-bit token id"},
           {R"({"chunk_mel_frames": 112, "total_mel_frames": 5})",
            "metadata.json total_mel_frames 5 leaves no room after pre_encode_cache 9"}}) {
    const fs::path folder = platform::paths::temporaryDirectory() / ("nemotron-meta-" + platform::uuidString());
    copyNemotronSet(nemotronSet(1120), folder);
    // Only metadata.json is replaced in the copied set; every model file stays valid.
    platform::files::writeAtomically(folder / "metadata.json", metadata);
    NemoManager m(enNemoCpu(), NemotronChunkSize::ms1120);
    try {
      m.loadModelsFrom(folder);
      ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
      EXPECT_EQ(e.text(), text);
    }
    // A failed load leaves the manager unloaded, so decoding still throws.
    EXPECT_THROW(m.processBufferedAudio(), ASRError);
    fs::remove_all(folder);
  }
  // A reload from a folder without the fused model drops the earlier one.
  nemo::Variant separate;
  separate.fused = false;
  // Reloading from a set without the fused model must clear hasFusedDecoder and still decode
  // correctly through the separate networks.
  const auto m = enNemoLoaded(1120, nemotronSet(1120));
  EXPECT_TRUE(m->hasFusedDecoder());
  m->loadModelsFrom(nemotronSet(1120, separate, "separate"));
  EXPECT_FALSE(m->hasFusedDecoder());
  const auto words = nemotronWords(8, 9);
  enNemoFeed(*m, tone::renderWords(words), 4, false);
  EXPECT_EQ(m->finish(), nemotronText(words));
}

// Without metadata.json, chunkMelFrames is ms/10 and totalMelFrames is ms/10 + 9; for example, 560
// ms gives 56 and 65.
TEST(StreamingNemotronAsrManager, AFolderWithoutMetadataRunsTheRequestedSizesDefaults) {
  nemo::Variant bare;
  bare.withMetadata = false;
  for (const int ms : {560, 2240}) {
    const auto m = enNemoLoaded(ms, nemotronSet(ms, bare, "bare"));
    const auto config = m->config();
    EXPECT_EQ(config.chunkMs, ms);
    EXPECT_EQ(config.chunkMelFrames, ms / 10);
    EXPECT_EQ(config.totalMelFrames, ms / 10 + 9);
    EXPECT_EQ(config.cacheChannelShape, (std::vector<int64_t>{1, 24, 70, 1024}));
    const auto words = nemotronWords(8, static_cast<unsigned>(ms));
    enNemoFeed(*m, tone::renderWords(words), 6, false);
    const auto done = m->finishWithTokenTimings();
    EXPECT_EQ(done.text, nemotronText(words)) << ms;
    expectEnNemoTimings(done.timings, words, 0);
  }
}

// HubTest provides the fake hub, the root folder and the captured logs used below.
class NemotronHubTest : public testkit::HubTest {};

TEST_F(NemotronHubTest, CacheDownloadAndInterruptedDownload) {
  // Downloads land under base/nemotron-streaming/<size>ms.
  const fs::path base = root / "models";
  const fs::path folder = base / "nemotron-streaming" / "560ms";
  const fs::path served = root / "served";
  copyNemotronSet(nemotronSet(560), served);
  // The catalogue's required names include a preprocessor the recogniser does not read.
  writeFile(served / "preprocessor.mlmodelc" / "coremldata.bin", "x");
  // Serves the copied set under the repository's nemotron_coreml_560ms/ prefix.
  hub.addFolder("Quellmark/nemotron-streaming-en-0.6b-coreml", "nemotron_coreml_560ms/", served.string());
  const auto words = nemotronWords(8, 21);
  const auto samples = tone::renderWords(words);
  {
    // Constructed without a configuration; the one passed to loadModels must take effect, as the
    // next check shows.
    NemoManager m(std::nullopt, NemotronChunkSize::ms560);
    m.loadModels(base, enNemoCpu());
    EXPECT_EQ(m.mlConfiguration().computeUnits, platform::ml::ComputeUnits::cpuOnly);
    EXPECT_TRUE(fs::exists(folder / "encoder" / "encoder_int8.mlmodelc"));
    // The download, config, fused-model and success messages must all be logged under
    // NemotronStreaming, with the success message last.
    const auto infos = logs.infos("NemotronStreaming");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Downloading Nemotron models to " + base.string() + "..."),
              infos.end());
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Loaded config: 560ms chunks, 56 mel frames"), infos.end());
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Loaded fused decoder_joint (B1) \xE2\x80\x94 merged inner-loop path enabled"),
              infos.end());
    EXPECT_EQ(infos.back(), "Nemotron models loaded successfully (560ms chunks).");
    m.appendAudio(nemotronBuffer(samples.data(), samples.size()));
    EXPECT_EQ(m.finish(), nemotronText(words));
    m.cleanup();
    // cleanup logs its own message last.
    EXPECT_EQ(logs.infos("NemotronStreaming").back(), "StreamingNemotronAsrManager resources cleaned up");
  }
  {
    // Everything the load reads is cached: no request.
    hub.clearRequests();
    NemoManager m(enNemoCpu(), NemotronChunkSize::ms560);
    // The second manager loads from the folder the first one filled.
    m.loadModels(base);
    EXPECT_EQ(hub.requestCount(), 0u);
    const auto infos = logs.infos("NemotronStreaming");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Using cached Nemotron models at " + folder.string()), infos.end());
  }
  // Removing either the tokenizer or the joint model must trigger new requests, and the transcript
  // must still come out whole.
  for (const std::string missing : {"tokenizer.json", "joint.mlmodelc"}) {
    // An interrupted download left the encoder: the rest is fetched.
    fs::remove_all(folder / missing);
    hub.clearRequests();
    NemoManager m(enNemoCpu(), NemotronChunkSize::ms560);
    m.loadModels(base);
    EXPECT_GT(hub.requestCount(), 0u) << missing;
    m.appendAudio(nemotronBuffer(samples.data(), samples.size()));
    EXPECT_EQ(m.finish(), nemotronText(words)) << missing;
  }
}

// The shared recovery helper gets a way to fill the cache from the served copy, the path
// decoder.mlmodelc inside it, and a load-and-transcribe check that must succeed.
TEST_F(NemotronHubTest, ABrokenCachedFolderIsFetchedAgainOnceButNotOffline) {
  const fs::path base = root / "models";
  const fs::path folder = base / "nemotron-streaming" / "560ms";
  const fs::path served = root / "served";
  copyNemotronSet(nemotronSet(560), served);
  writeFile(served / "preprocessor.mlmodelc" / "coremldata.bin", "x");
  hub.addFolder("Quellmark/nemotron-streaming-en-0.6b-coreml", "nemotron_coreml_560ms/", served.string());
  const auto words = nemotronWords(8, 21);
  const auto samples = tone::renderWords(words);
  testkit::expectBrokenCacheRecovery(hub, logs, folder, [&] { copyNemotronSet(served, folder); },
                                     folder / "decoder.mlmodelc", [&] {
                                       NemoManager m(enNemoCpu(), NemotronChunkSize::ms560);
                                       m.loadModels(base);
                                       m.appendAudio(nemotronBuffer(samples.data(), samples.size()));
                                       EXPECT_EQ(m.finish(), nemotronText(words));
                                     });
}

}  // namespace
}  // namespace sonavek

/*
 * Unit tests for the Parakeet value types and helpers, each built directly from literals without
 * loading any model: encoder-frame arithmetic and fixed constants, the default configuration and
 * its concurrency floor, per-version model constants, error messages with their diagnostic
 * descriptions and file-URL payloads, ASRResult's speed ratio, rescoring and JSON form, the
 * grouping of subword timings into word timings, and the fixed-capacity ring buffer. The tests
 * share no state and can run in any order.
 */
#include "Sonavek/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavek/ASR/Parakeet/ASRConstants.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/ASR/Parakeet/ASRResult.hpp"
#include "Sonavek/ASR/Parakeet/AsrModelVersion.hpp"
#include "Sonavek/ASR/Parakeet/AsrModelsError.hpp"
#include "Sonavek/ASR/Parakeet/AudioBuffer.hpp"

#include "Platform/Core/Error.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

using namespace sonavek;

TEST(ASRConstantsTest, EncoderFramesAndMinimumSamples) {
  // The pairs fit ceiling division by 1,280 samples a frame: 1 to 1,280 samples give one frame,
  // 1,281 give two, and 240,000 (187.5 frames) round up to 188.
  const std::pair<long long, int> frames[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
  for (auto [samples, expected] : frames) {
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), expected) << samples;
  }
  // The minimum is 0.3 of the rate (16,000 gives 4,800, 44,100 gives 13,230), and rate 1 gives 0,
  // so the product is truncated, not rounded up.
  EXPECT_EQ(ASRConstants::minimumRequiredSamples(16000), 4800);
  EXPECT_EQ(ASRConstants::minimumRequiredSamples(44100), 13230);
  EXPECT_EQ(ASRConstants::minimumRequiredSamples(1), 0);
  EXPECT_EQ(ASRConstants::samplesPerEncoderFrame,
            ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
  EXPECT_EQ(ASRConstants::sentencePieceWordBoundary, "\xE2\x96\x81");
  EXPECT_EQ(ASRConstants::punctuationTokens, (std::array<int, 3>{7883, 7952, 7948}));
}

TEST(ASRConfigTest, DefaultsAndConcurrencyFloor) {
  const auto& d = ASRConfig::defaultConfig();
  EXPECT_EQ(d.sampleRate, 16000);
  EXPECT_EQ(d.encoderHiddenSize, 1024);
  EXPECT_EQ(d.parallelChunkConcurrency, 4);
  EXPECT_TRUE(d.streamingEnabled);
  EXPECT_EQ(d.streamingThreshold, 480000);
  EXPECT_TRUE(d.melChunkContext);
  EXPECT_FALSE(d.dualDecodeArbitration);
  EXPECT_EQ(d.tdtConfig, TdtConfig::defaultConfig());
  EXPECT_EQ(&ASRConfig::defaultConfig(), &d);

  const auto& t = TdtConfig::defaultConfig();
  EXPECT_TRUE(t.includeTokenDuration);
  EXPECT_EQ(t.maxSymbolsPerStep, 10);
  EXPECT_EQ(t.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(t.blankId, 8192);
  EXPECT_EQ(t.boundarySearchFrames, 20);
  EXPECT_EQ(t.maxTokensPerChunk, 150);
  EXPECT_EQ(t.consecutiveBlankLimit, 5);

  // The constructor's fourth argument is the concurrency: zero and negative values are stored as
  // 1, positive ones as given.
  for (auto [given, stored] : {std::pair{0, 1}, {-3, 1}, {1, 1}, {2, 2}}) {
    ASRConfig c(16000, t, 1024, given, true, 480000, true, false);
    EXPECT_EQ(c.parallelChunkConcurrency, stored) << given;
  }
}

TEST(AsrModelVersionTest, ConstantsPerVersion) {
  struct Row {
    AsrModelVersion v;
    int layers, blank, hidden;
    bool fused;
    const char* name;
  };
  // Of the four versions listed, tdtCtc110m alone has a fused encoder, a single decoder layer and
  // a 512 hidden size; v2 and tdtCtc110m share blank id 1024.
  const Row rows[] = {{AsrModelVersion::v2, 2, 1024, 1024, false, "v2"},
                      {AsrModelVersion::v3, 2, 8192, 1024, false, "v3"},
                      {AsrModelVersion::tdtCtc110m, 1, 1024, 512, true, "tdtCtc110m"},
                      {AsrModelVersion::tdtJa, 2, 3072, 1024, false, "tdtJa"}};
  for (const auto& r : rows) {
    EXPECT_EQ(decoderLayers(r.v), r.layers) << r.name;
    EXPECT_EQ(blankId(r.v), r.blank) << r.name;
    EXPECT_EQ(encoderHiddenSize(r.v), r.hidden) << r.name;
    EXPECT_EQ(hasFusedEncoder(r.v), r.fused) << r.name;
    EXPECT_EQ(name(r.v), r.name);
  }
}

TEST(ASRErrorTest, MessagesAndDiagnosticForms) {
  // processingFailed prefixes its argument in the message, what() returns the same text, and the
  // description is the kind name with the argument quoted in parentheses.
  const auto p = ASRError::processingFailed("Duration bin index out of range: 5");
  EXPECT_EQ(p.message(), "ASR processing failed: Duration bin index out of range: 5");
  EXPECT_STREQ(p.what(), p.message().c_str());
  EXPECT_EQ(p.description(), "processingFailed(\"Duration bin index out of range: 5\")");
  EXPECT_EQ(p.kind(), ASRError::Kind::processingFailed);

  // unsupportedPlatform uses its argument verbatim, with no prefix; a kind without a payload, like
  // notInitialized, is described by its bare name.
  EXPECT_EQ(ASRError::unsupportedPlatform("nope").message(), "nope");
  EXPECT_EQ(ASRError::notInitialized().message(),
            "AsrManager not initialized. Call initialize() first.");
  EXPECT_EQ(ASRError::notInitialized().description(), "notInitialized");
  EXPECT_EQ(ASRError::invalidAudioData().message(),
            "Invalid audio data provided. Must be at least 300ms of 16kHz audio.");
  EXPECT_EQ(ASRError::modelLoadFailed().message(), "Failed to load Parakeet CoreML models.");
  EXPECT_EQ(ASRError::modelCompilationFailed().message(),
            "CoreML model compilation failed after recovery attempts.");
  EXPECT_EQ(ASRError::encoderInstantiationFailed("x").message(),
            "Encoder ANE program failed to instantiate: x");

  // The inner error's message is appended to the file message, while the description holds the
  // path as a file URL followed by the inner error's own description.
  const platform::SystemError inner("FileError", 260, "No such file.", "/a/b.wav");
  const auto f = ASRError::fileAccessFailed("/a/b.wav", inner);
  EXPECT_EQ(f.message(), "Failed to access audio file at /a/b.wav: No such file.");
  EXPECT_EQ(f.description(),
            "fileAccessFailed(file:///a/b.wav, " + inner.description() + ")");
  // The address percent-encodes what a URL path cannot hold as it is.
  EXPECT_EQ(ASRError::fileAccessFailed("/tmp/my take #1/\u00e9t\u00e9 50%.wav", inner).payload().front(),
            "file:///tmp/my%20take%20%231/%C3%A9t%C3%A9%2050%25.wav");
  // The models error puts its URL last in the payload, and ';', '=', '@' and ':' stay unescaped in
  // the path.
  EXPECT_EQ(AsrModelsError::modelNotFound("vocab.json", "/m/a;b=c/@x:y/vocab.json").payload().back(),
            "file:///m/a;b=c/@x:y/vocab.json");
  const auto s = ASRError::streamingConversionFailed(std::runtime_error("disk full"));
  EXPECT_EQ(s.message(), "Streaming audio conversion failed: disk full");
  EXPECT_EQ(s.description(), "streamingConversionFailed(disk full)");
}

TEST(AsrModelsErrorTest, Messages) {
  EXPECT_EQ(AsrModelsError::modelNotFound("Decoder.mlmodelc", "/m/x").message(),
            "ASR model 'Decoder.mlmodelc' not found at: /m/x");
  EXPECT_EQ(AsrModelsError::modelCompilationFailed("m").message(),
            "Failed to compile ASR models: m. Try deleting the models and re-downloading.");
  EXPECT_EQ(AsrModelsError::downloadFailed("d").message(), "Failed to download ASR models: d");
  const auto l = AsrModelsError::loadingFailed("Vocabulary parsing failed");
  EXPECT_EQ(l.message(), "Failed to load ASR models: Vocabulary parsing failed");
  EXPECT_EQ(l.description(), "loadingFailed(\"Vocabulary parsing failed\")");
}

TEST(ASRResultTest, RtfxAndRescoring) {
  // rtfx divides duration by processing time, 30 / 1.5 = 20; division by zero is not
  // special-cased, so 30 / 0 gives +inf and 0 / 0 gives NaN.
  ASRResult r{"hi", 0.9f, 30.0, 1.5, std::nullopt, std::nullopt,
              std::vector<std::string>{"a"}, std::vector<std::string>{"b"}};
  EXPECT_FLOAT_EQ(r.rtfx(), 20.0f);
  r.processingTime = 0;
  EXPECT_TRUE(std::isinf(r.rtfx()) && r.rtfx() > 0);
  r.duration = 0;
  EXPECT_TRUE(std::isnan(r.rtfx()));

  // withRescoring replaces the text and both term lists, here with absent ones, and copies the
  // other fields such as confidence.
  const auto rescored = r.withRescoring("new", std::nullopt, std::nullopt);
  EXPECT_EQ(rescored.text, "new");
  EXPECT_FALSE(rescored.ctcDetectedTerms.has_value());
  EXPECT_FALSE(rescored.ctcAppliedTerms.has_value());
  EXPECT_EQ(rescored.confidence, r.confidence);
}

TEST(ASRResultTest, JsonLeavesOutAbsentFieldsAndRoundTrips) {
  const ASRResult plain{"hello", 0.9f, 1.25, 0.5, {}, {}, {}, {}};
  const auto json = plain.toJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  // The keys are compared in order with text first, so the order toJson writes them in is part of
  // the check, and absent optionals leave no key at all.
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "confidence", "duration", "processingTime"}));
  EXPECT_EQ(json["confidence"].dump(), "0.9");
  EXPECT_EQ(ASRResult::fromJson(json), plain);

  ASRResult full = plain;
  full.tokenTimings = std::vector<TokenTiming>{{" he", 7, 0.0, 0.08, 0.5f}, {"llo", 9, 0.08, 0.2, 1.0f}};
  full.performanceMetrics = ASRPerformanceMetrics{0.01, 0.5, 0.25, 0.8, 37.5f, 812.25f, 12.5f};
  full.ctcDetectedTerms = std::vector<std::string>{"x"};
  full.ctcAppliedTerms = std::vector<std::string>{};
  const auto text = full.jsonString();
  EXPECT_EQ(ASRResult::fromJsonString(text), full);
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["tokenTimings"][0]["tokenId"], 7);
  EXPECT_EQ(parsed["tokenTimings"][0]["token"], " he");
  EXPECT_TRUE(parsed["performanceMetrics"].contains("gpuUtilization"));
}

TEST(ASRResultTest, DecodingRequiresTheFourFields) {
  // Decoding throws when processingTime is missing or text has the wrong type; a null optional
  // reads as absent, an unknown key is ignored and integer 2 reads as the double 2.0.
  EXPECT_THROW(ASRResult::fromJsonString(R"({"text":"a","confidence":1,"duration":1})"),
               platform::Error);
  EXPECT_THROW(
      ASRResult::fromJsonString(
          R"({"text":1,"confidence":1,"duration":1,"processingTime":1})"),
      platform::Error);
  const auto r = ASRResult::fromJsonString(
      R"({"text":"a","confidence":1,"duration":1,"processingTime":2,"tokenTimings":null,"extra":3})");
  EXPECT_FALSE(r.tokenTimings.has_value());
  EXPECT_EQ(r.processingTime, 2.0);
}

TEST(BuildWordTimingsTest, GroupsPiecesIntoWords) {
  // m holds the same bytes as ASRConstants::sentencePieceWordBoundary: a piece starting with it
  // opens a new word, pieces without it join the word before them, and a first piece without it
  // still starts a word.
  const std::string m = "\xE2\x96\x81";
  struct Case {
    std::vector<TokenTiming> tokens;
    std::vector<WordTiming> words;
  };
  // Traced: blank, pad and empty pieces are skipped, a piece holding only the marker adds no text
  // and its times are not used, a word spans its first text piece's start to its last piece's end
  // (Hel plus lo is 0.0 to 0.2), and whitespace inside a word is kept.
  const Case cases[] = {
      {{{m + "Hel", 1, 0.0, 0.1, 1}, {"lo", 2, 0.1, 0.2, 1}, {m + "world", 3, 0.3, 0.5, 1}},
       {{"Hello", 0.0, 0.2}, {"world", 0.3, 0.5}}},
      {{{"<blank>", 0, 0, 0.1, 1}, {m, 1, 0.1, 0.2, 1}, {"hi", 2, 0.4, 0.6, 1}}, {{"hi", 0.4, 0.6}}},
      {{{" a", 1, 0.0, 0.1, 1}, {m, 2, 0.1, 0.2, 1}}, {{"a", 0.0, 0.1}}},
      {{}, {}},
      {{{"<pad>", 0, 0, 1, 1}, {"", 0, 0, 1, 1}, {"x", 1, 1, 2, 1}, {"y", 2, 2, 3, 1}},
       {{"xy", 1, 3}}},
      {{{m + "a\xC2\xA0", 1, 0, 1, 1}, {"\tb", 2, 1, 2, 1}}, {{"a\xC2\xA0\tb", 0, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(buildWordTimings(c.tokens), c.words);
  // Spaces (also non-breaking ones) around a word are trimmed, line breaks are not.
  EXPECT_EQ(buildWordTimings({{m + "\xC2\xA0word\t", 1, 0, 1, 1}}),
            (std::vector<WordTiming>{{"word", 0, 1}}));
  EXPECT_EQ(buildWordTimings({{m + "word\n", 1, 0, 1, 1}}),
            (std::vector<WordTiming>{{"word\n", 0, 1}}));
}


// Capacity 4: getChunk removes what it returns while peekAvailable does not, so after reading 1
// and 2 the append of 4, 5, 6 fills the buffer by wrapping; the refused append leaves its content
// and count unchanged.
TEST(AudioBufferTest, RingBufferWrapsAndRefusesOverflow) {
  AudioBuffer b(4);
  b.append({1, 2, 3});
  EXPECT_EQ(b.availableSamples(), 3);
  EXPECT_FLOAT_EQ(b.utilization(), 0.75f);
  EXPECT_EQ(*b.getChunk(2), (std::vector<float>{1, 2}));
  b.append({4, 5, 6});  // wraps around the end
  EXPECT_EQ(b.peekAvailable(), (std::vector<float>{3, 4, 5, 6}));
  EXPECT_THROW(b.append({7}), ASRError);
  EXPECT_EQ(b.availableSamples(), 4);
  EXPECT_FALSE(b.getChunk(5).has_value());
  // Asking for more than is available: without partial nothing is read, with partial all four come
  // back and empty the buffer, so the next partial request finds nothing and returns no value.
  EXPECT_FALSE(b.getChunkWithPartial(5, false).has_value());
  EXPECT_EQ(*b.getChunkWithPartial(5, true), (std::vector<float>{3, 4, 5, 6}));
  EXPECT_FALSE(b.getChunkWithPartial(1, true).has_value());
  b.append({8});
  b.clear();
  EXPECT_EQ(b.availableSamples(), 0);
  EXPECT_FLOAT_EQ(b.utilization(), 0.0f);
}

// Nemotron chunk sizes, both metadata.json readers, the prompt lookup, the
// mel front end and the multilingual tokenizer.

#include "Sonavek/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace nemotest {

namespace fs = std::filesystem;

/// A file of `text` in a fresh folder.
inline fs::path nemotronFile(const std::string& text, const std::string& name = "metadata.json") {
  // Each call gets a fresh uniquely named folder, so files from different cases never collide.
  const fs::path dir = platform::paths::temporaryDirectory() / ("nemotron-" + platform::uuidString());
  fs::create_directories(dir);
  platform::files::writeAtomically(dir / name, text);
  return dir / name;
}

}  // namespace nemotest

namespace sonavek {
namespace {

using nemotest::nemotronFile;

TEST(NemotronChunkSize, RawValuesRepositoriesAndFolders) {
  // allCases lists the sizes from largest to smallest.
  EXPECT_EQ(NemotronChunkSizes::allCases(),
            (std::array<NemotronChunkSize, 3>{NemotronChunkSize::ms2240, NemotronChunkSize::ms1120, NemotronChunkSize::ms560}));
  EXPECT_EQ(NemotronChunkSizes::fromRawValue(560), NemotronChunkSize::ms560);
  EXPECT_EQ(NemotronChunkSizes::fromRawValue(2240), NemotronChunkSize::ms2240);
  // 320 is not a supported chunk size, so there is no value.
  EXPECT_EQ(NemotronChunkSizes::fromRawValue(320), std::nullopt);
  EXPECT_EQ(NemotronChunkSizes::subdirectory(NemotronChunkSize::ms560), "nemotron_coreml_560ms");
  EXPECT_EQ(NemotronChunkSizes::subdirectory(NemotronChunkSize::ms1120), "nemotron_coreml_1120ms");
  EXPECT_EQ(NemotronChunkSizes::repo(NemotronChunkSize::ms1120), Repo::nemotronStreaming1120);
  // The repo's sub-path equals the chunk size's subdirectory name.
  EXPECT_EQ(subPath(NemotronChunkSizes::repo(NemotronChunkSize::ms2240)), "nemotron_coreml_2240ms");
}

TEST(NemotronStreamingConfig, EmptyFilesGiveTheReadersDefaultsAndTheValueItsOwn) {
  // The English reader given "{}" uses 112 mel frames, 1120 ms and 121 total frames, which differ
  // from the defaults of a default-constructed value.
  const NemotronStreamingConfig english = NemotronStreamingConfig::fromFile(nemotronFile("{}"));
  NemotronStreamingConfig expected;
  expected.chunkMelFrames = 112;
  expected.chunkMs = 1120;
  expected.totalMelFrames = 121;
  EXPECT_EQ(english, expected);
  // 1120 ms at 16 samples per ms is 17920 samples; the constructed default's 2240 ms gives 35840.
  EXPECT_EQ(english.chunkSamples(), 17920);
  EXPECT_EQ(NemotronStreamingConfig{}.chunkSamples(), 35840);
  EXPECT_EQ(NemotronStreamingConfig{}.totalMelFrames, 233);

  const auto multi = NemotronMultilingualStreamingConfig::fromFile(nemotronFile("{}"));
  // The multilingual reader given "{}" yields exactly the default-constructed value.
  EXPECT_EQ(multi, NemotronMultilingualStreamingConfig{});
  EXPECT_EQ(multi.vocabSize, 13087);
  EXPECT_EQ(multi.blankIdx, 13087);
  EXPECT_EQ(multi.cacheChannelShape, (std::vector<int64_t>{1, 24, 56, 1024}));
  EXPECT_EQ(multi.promptDictionary, (std::map<std::string, int64_t>{{"auto", 101}}));
  EXPECT_TRUE(multi.langTagTokenIds.empty());
}

TEST(NemotronStreamingConfig, UsableIntegersAndDerivedDefaults) {
  struct Case {
    std::string json;
    int64_t sampleRate, chunkMs, totalMelFrames, blankIdx;
  };
  // English: nothing is derived.
  for (const Case& c : std::vector<Case>{
           {R"({"vocab_size": 500})", 16000, 1120, 121, 1024},
           {R"({"sample_rate": "16000"})", 16000, 1120, 121, 1024},
           {R"({"sample_rate": 16000.5})", 16000, 1120, 121, 1024},
           {R"({"sample_rate": 8000.0})", 8000, 1120, 121, 1024},
           {R"({"sample_rate": true})", 16000, 1120, 121, 1024},
           {R"({"sample_rate": null, "chunk_ms": 560, "total_mel_frames": 65, "blank_idx": 7})", 16000, 560, 65, 7},
           {R"({"sample_rate": 18446744073709551615})", 16000, 1120, 121, 1024},
           {R"({"chunk_mel_frames": 56})", 16000, 1120, 121, 1024},
       }) {
    const auto e = NemotronStreamingConfig::fromFile(nemotronFile(c.json));
    EXPECT_EQ(e.sampleRate, c.sampleRate) << c.json;
    EXPECT_EQ(e.chunkMs, c.chunkMs) << c.json;
    EXPECT_EQ(e.totalMelFrames, c.totalMelFrames) << c.json;
    EXPECT_EQ(e.blankIdx, c.blankIdx) << c.json;
  }
  // Multilingual: chunk_ms, total_mel_frames and blank_idx follow what was read.
  for (const Case& c : std::vector<Case>{
           {R"({"chunk_mel_frames": 56})", 16000, 560, 65, 13087},
           {R"({"chunk_mel_frames": 112, "pre_encode_cache": 16})", 16000, 1120, 121, 13087},
           {R"({"vocab_size": 500})", 16000, 1120, 121, 500},
           {R"({"vocab_size": 500, "blank_idx": 7})", 16000, 1120, 121, 7},
           {R"({"vocab_size": 500, "blank_idx": "7"})", 16000, 1120, 121, 500},
           {R"({"vocab_size": "500"})", 16000, 1120, 121, 13087},
           {R"({"chunk_mel_frames": 56.5, "sample_rate": 16000.5})", 16000, 1120, 121, 13087},
       }) {
    const auto m = NemotronMultilingualStreamingConfig::fromFile(nemotronFile(c.json));
    EXPECT_EQ(m.sampleRate, c.sampleRate) << c.json;
    EXPECT_EQ(m.chunkMs, c.chunkMs) << c.json;
    EXPECT_EQ(m.totalMelFrames, c.totalMelFrames) << c.json;
    EXPECT_EQ(m.blankIdx, c.blankIdx) << c.json;
  }
  // 560 ms at 16 samples per ms is 8960 samples.
  EXPECT_EQ(NemotronMultilingualStreamingConfig::fromFile(nemotronFile(R"({"chunk_mel_frames": 56})")).chunkSamples(),
            8960);
}

TEST(NemotronStreamingConfig, ShapesTablesAndTagSets) {
  // The "3" string makes the whole channel shape fall back, while 4.0 is accepted in the time
  // shape. Duplicate tag ids collapse into a set, and unknown keys are ignored.
  const auto m = NemotronMultilingualStreamingConfig::fromFile(nemotronFile(R"({
      "cache_channel_shape": [1, 2, "3", 4], "cache_time_shape": [1, 2, 16, 4.0],
      "prompt_dictionary": {"en": 3, "en-US": 4}, "lang_tag_token_ids": [5, 5, 9],
      "num_prompts": 16, "default_prompt_id": 2, "unknown": [1]})"));
  EXPECT_EQ(m.cacheChannelShape, (std::vector<int64_t>{1, 24, 56, 1024}));
  EXPECT_EQ(m.cacheTimeShape, (std::vector<int64_t>{1, 2, 16, 4}));
  EXPECT_EQ(m.promptDictionary, (std::map<std::string, int64_t>{{"en", 3}, {"en-US", 4}}));
  EXPECT_EQ(m.langTagTokenIds, (std::set<int64_t>{5, 9}));
  EXPECT_EQ(m.numPrompts, 16);
  EXPECT_EQ(m.defaultPromptId, 2);
  // A table or a tag list with one bad member is the default as a whole.
  const auto bad = NemotronMultilingualStreamingConfig::fromFile(
      nemotronFile(R"({"prompt_dictionary": {"en": 3, "fr": "x"}, "lang_tag_token_ids": [5, null]})"));
  EXPECT_EQ(bad.promptDictionary, (std::map<std::string, int64_t>{{"auto", 101}}));
  EXPECT_TRUE(bad.langTagTokenIds.empty());
  // The English reader takes cache_channel_shape too.
  const auto english = NemotronStreamingConfig::fromFile(nemotronFile(R"({"cache_channel_shape": [1, 2, 8, 16]})"));
  EXPECT_EQ(english.cacheChannelShape, (std::vector<int64_t>{1, 2, 8, 16}));
}

TEST(NemotronStreamingConfig, FilesThatAreNoObjectFail) {
  // Valid JSON that is not an object throws ASRError, with a message specific to each reader.
  for (const std::string text : {"[1, 2]", "17", "\"x\""}) {
    try {
      NemotronStreamingConfig::fromFile(nemotronFile(text));
      ADD_FAILURE() << text;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.text(), "Invalid metadata.json format");
    }
    try {
      NemotronMultilingualStreamingConfig::fromFile(nemotronFile(text));
      ADD_FAILURE() << text;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.text(), "Invalid multilingual metadata.json format");
    }
  }
  // Not JSON, and no file: the reader's and the file system's errors.
  EXPECT_THROW(NemotronStreamingConfig::fromFile(nemotronFile("")), platform::Error);
  EXPECT_THROW(NemotronStreamingConfig::fromFile(nemotronFile("{")), platform::Error);
  // A missing file throws; the test does not pin the type.
  EXPECT_ANY_THROW(NemotronMultilingualStreamingConfig::fromFile("/nonexistent/metadata.json"));
}

TEST(NemotronMultilingualStreamingConfig, PromptLookup) {
  const NemotronMultilingualStreamingConfig defaults;
  for (const auto& language : std::vector<std::optional<std::string>>{std::nullopt, "", "auto", "de", "EN-gb"}) {
    // The default dictionary has only "auto", so every language, none included, resolves to 101.
    EXPECT_EQ(defaults.promptId(language), 101) << language.value_or("(none)");
  }
  NemotronMultilingualStreamingConfig c;
  c.promptDictionary = {{"en", 3}, {"en-US", 4}, {"zh-HANT", 5}, {"pt_BR", 6}};
  // Examples: "en_us", "en-us" and "En-Us" reach "en-US", and "en-GB", "-en" and "en-" fall back
  // to "en". "pt_BR" matches only as written, while "pt-br" gets 101 even though this dictionary
  // has no "auto" entry.
  const std::vector<std::pair<std::string, int64_t>> cases{
      {"en", 3},    {"en_us", 4},  {"en-us", 4},  {"EN", 3},  {"en-GB", 3}, {"-en", 3},   {"en-", 3},
      {"zh-hant", 5}, {"zh_Hant", 5}, {"pt_BR", 6}, {"pt-br", 101}, {"fr", 101}, {"--", 101}, {"En-Us", 4}};
  for (const auto& [language, id] : cases) EXPECT_EQ(c.promptId(language), id) << language;
}

TEST(NemotronMelExtractor, ShapesAndTheFrameMajorValuesTransposed) {
  const NemotronMelExtractor extractor(128);
  // 160 samples per frame at 16 kHz.
  EXPECT_EQ(extractor.hopLength(), 160);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> samples(17920);
  for (auto& s : samples) s = noise(rng);
  const auto mel = extractor.melSpectrogram(samples);
  // 17920 samples give 113 frames, 17920 / 160 + 1, in a [1, mels, frames] layout.
  EXPECT_EQ(mel.shape(), (platform::ml::Shape{1, 128, 113}));
  AudioMelSpectrogram reference(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-08f,
                                AudioMelSpectrogram::LogFloorMode::additive, false);
  const auto flat = reference.computeFlatTransposed(samples, 0.0f);
  // The reference returns frame-major values (t × 128 + m), while the extractor's output is
  // indexed [0, m, t]; the values must match exactly.
  for (int64_t t : {0, 56, 112})
    for (int64_t m : {0, 64, 127})
      EXPECT_EQ(mel.value(std::vector<int64_t>{0, m, t}), flat.mel[static_cast<size_t>(t * 128 + m)]) << t << " " << m;
  struct Case {
    size_t samples;
    int64_t frames;
  };
  // 35840 samples give 225 = 224 + 1 frames and 8960 give 57; 47 samples give one frame and 48
  // give two.
  for (const Case& c : std::vector<Case>{{35840, 225}, {8960, 57}, {47, 1}, {48, 2}}) {
    EXPECT_EQ(extractor.melSpectrogram(std::vector<float>(c.samples, 0.01f)).shape()[2], c.frames) << c.samples;
  }
  const auto empty = extractor.melSpectrogram({});
  // An empty input yields a single frame of zeros instead of an empty array.
  EXPECT_EQ(empty.shape(), (platform::ml::Shape{1, 128, 1}));
  for (float v : empty.toFloats()) EXPECT_EQ(v, 0.0f);
}

TEST(NemotronMultilingualTokenizer, TagsLanguageAndBlankRuns) {
  const auto path = nemotronFile(
      R"({"0": "<unk>", "1": "▁a", "2": "▁", "3": "▁b", "4": "<en>", "5": "<de>", "6": "fr", "7": "<>", "8": "▁x\t\ty"})",
      "tokenizer.json");
  // Id 99 is listed as a tag id but has no token in the file.
  const NemotronMultilingualTokenizer tok(path, {4, 5, 6, 7, 99});
  // The base tokenizer keeps every space token, so two lone "▁" tokens between a and b give three
  // spaces.
  EXPECT_EQ(tok.base().decode({1, 2, 2, 3}), "a   b");
  // The multilingual decode collapses runs of blanks and reports no language when no tag is
  // present.
  EXPECT_EQ(tok.decode({1, 2, 2, 3}), (NemotronMultilingualDecoded{"a b", std::nullopt}));
  // Tag tokens are removed from the text; of the two tags, the language reported is "en", from the
  // first.
  EXPECT_EQ(tok.decode({4, 1, 5, 3}), (NemotronMultilingualDecoded{"a b", "en"}));
  // The unknown id 99 is skipped, so <de> supplies the language.
  EXPECT_EQ(tok.decode({99, 5, 1}), (NemotronMultilingualDecoded{"a", "de"}));
  // A tag without angle brackets is used as the language as it stands.
  EXPECT_EQ(tok.decode({6, 3}), (NemotronMultilingualDecoded{"b", "fr"}));
  // "<>" yields an empty language string, not none.
  EXPECT_EQ(tok.decode({7}), (NemotronMultilingualDecoded{"", ""}));
  EXPECT_EQ(tok.decode({}), (NemotronMultilingualDecoded{"", std::nullopt}));
  // Tabs stay: only runs of blanks are collapsed.
  EXPECT_EQ(tok.decode({8}).text, "x\t\ty");
  EXPECT_EQ(tok.rawToken(4), "<en>");
  EXPECT_EQ(tok.rawToken(42), std::nullopt);
  EXPECT_EQ(tok.langTagTokenId("en"), 4);
  // The lookup is case-sensitive: "EN" does not find "<en>".
  EXPECT_EQ(tok.langTagTokenId("EN"), std::nullopt);
  // Token 6 is "fr" without brackets, and the lookup does not find it.
  EXPECT_EQ(tok.langTagTokenId("fr"), std::nullopt);
  const NemotronMultilingualTokenizer without(path, {5});
  // Only ids in the tag set are searched, so "<en>" (id 4) is not found here.
  EXPECT_EQ(without.langTagTokenId("en"), std::nullopt);
  EXPECT_ANY_THROW(NemotronMultilingualTokenizer("/nonexistent/tokenizer.json", {}));
}

}  // namespace
}  // namespace sonavek

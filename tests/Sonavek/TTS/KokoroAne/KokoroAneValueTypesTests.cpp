// The Kokoro voice's value types and the shared synthesis types: presets,
// variants, stages, messages, vocabulary, voice packs, arrays and the cache root.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/DSP/Float16.hpp"
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneVoicePack.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"
#include "Sonavek/TTS/Shared/TTSError.hpp"
#include "Sonavek/TTS/Shared/TtsCacheDirectory.hpp"
#include "Sonavek/TTS/Shared/TtsComputeUnitPreset.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace sonavek;
namespace fs = std::filesystem;
using platform::ml::ArrayDataType;
using platform::ml::ComputeUnits;
using platform::ml::MultiArray;

namespace {

fs::path freshFolder(const std::string& label) {
  const auto dir = platform::paths::temporaryDirectory() / (label + "-" + platform::uuidString());
  fs::create_directories(dir);
  return dir;
}

// Writes raw bytes so voice pack files hold exact float32 bit patterns and arbitrary byte counts.
void writeBytes(const fs::path& file, const void* data, size_t size) { platform::files::writeAtomically(file, data, size); }

}  // namespace

TEST(TtsSharedTypesTest, PresetsByCommandLineAndRawValue) {
  using P = TtsComputeUnitPreset;
  // The command-line parser ignores case and takes aliases such as "ane", "neural-engine", "gpu"
  // and "m5", but rejects the empty string, surrounding spaces and underscores.
  const std::vector<std::pair<std::string, std::optional<P>>> cli = {
      {"default", P::default_},     {"all-ane", P::allAne},        {"ane", P::allAne},
      {"NEURAL-ENGINE", P::allAne}, {"GPU", P::cpuAndGpu},          {"cpuAndGpu", P::cpuAndGpu},
      {"cpu-and-gpu", P::cpuAndGpu}, {"Cpu", P::cpuOnly},           {"cpuonly", P::cpuOnly},
      {"m5", P::aneTailGpu},         {"ane-tail-gpu", P::aneTailGpu}, {"", std::nullopt},
      {" cpu", std::nullopt},        {"cpu_only", std::nullopt},     {"cpu-only ", std::nullopt}};
  for (const auto& [text, want] : cli) EXPECT_EQ(ttsComputeUnitPresetFromCliValue(text), want) << text;
  // cliValue and rawValue each round-trip through their parsers for every preset.
  for (auto p : allTtsComputeUnitPresets()) {
    EXPECT_EQ(ttsComputeUnitPresetFromCliValue(cliValue(p)), p);
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue(rawValue(p)), p);
  }
  // The raw-value parser does not ignore case the way the command-line parser does.
  EXPECT_EQ(ttsComputeUnitPresetFromRawValue("AllAne"), std::nullopt);
  EXPECT_EQ(cliValue(P::cpuAndGpu), "cpu-and-gpu");
  // uniformUnits gives a value only for presets that use one unit set on every stage; default_ and
  // aneTailGpu split stages between engines, as the stage checks below show, so they give nullopt.
  EXPECT_EQ(uniformUnits(P::default_), std::nullopt);
  EXPECT_EQ(uniformUnits(P::aneTailGpu), std::nullopt);
  EXPECT_EQ(uniformUnits(P::cpuOnly), ComputeUnits::cpuOnly);
  EXPECT_EQ(uniformUnits(P::allAne), ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(uniformUnits(P::cpuAndGpu), ComputeUnits::cpuAndGPU);
}

TEST(TtsSharedTypesTest, ErrorMessages) {
  EXPECT_STREQ(TTSError::downloadFailed("x").what(), "Download failed: x");
  EXPECT_STREQ(TTSError::corruptedModel("x").what(), "Model x is corrupted");
  EXPECT_STREQ(TTSError::modelNotFound("x").what(), "Model x not found");
  EXPECT_STREQ(TTSError::processingFailed("x").what(), "Processing failed: x");
  // description() renders the case name with its argument quoted, unlike the sentence produced by
  // what().
  EXPECT_EQ(TTSError::modelNotFound("x").description(), "modelNotFound(\"x\")");
}

TEST(TtsSharedTypesTest, CacheRootIsCreatedOnceUnderTheCacheHome) {
  const auto home = freshFolder("cache-home");
  const auto previous = platform::env::get("XDG_CACHE_HOME");
  // Two levels below the temporary folder don't exist yet; ensure must create the whole chain.
  platform::env::set("XDG_CACHE_HOME", (home / "nested" / ".cache").string());
  const auto root = TtsCacheDirectory::ensure();
  EXPECT_EQ(root, home / "nested" / ".cache" / "sonavek");
  EXPECT_TRUE(fs::is_directory(root));
  // ensure creates only the root itself, no subfolders.
  EXPECT_FALSE(fs::exists(root / "Models"));
  platform::files::writeAtomically(root / "marker", std::string("kept"));
  // A second call returns the same path and keeps what is already inside.
  EXPECT_EQ(TtsCacheDirectory::ensure(), root);
  EXPECT_TRUE(fs::exists(root / "marker"));
  // A regular file at the root counts as existing.
  platform::env::set("XDG_CACHE_HOME", (home / "file-root").string());
  fs::create_directories(home / "file-root");
  // A regular file named sonavek already sits at the root path; ensure returns that path without
  // error.
  platform::files::writeAtomically(home / "file-root" / "sonavek", std::string("x"));
  EXPECT_EQ(TtsCacheDirectory::ensure(), home / "file-root" / "sonavek");
  // An unwritable parent is the file system's error.
  platform::env::set("XDG_CACHE_HOME", (home / "file-root" / "sonavek" / "below").string());
  EXPECT_THROW(TtsCacheDirectory::ensure(), platform::SystemError);
  if (previous) platform::env::set("XDG_CACHE_HOME", *previous);
  else platform::env::unset("XDG_CACHE_HOME");
}

TEST(KokoroAneTypesTest, VariantsStagesAndComputeUnits) {
  EXPECT_EQ(kokoroAneVariantFromRawValue("english"), KokoroAneVariant::english);
  // Raw values are matched case-sensitively.
  EXPECT_EQ(kokoroAneVariantFromRawValue("English"), std::nullopt);
  // Only english keeps voice packs at the folder's top level; the other two use a voices
  // subdirectory, matching where the downloader places them.
  const std::vector<std::tuple<KokoroAneVariant, Repo, std::string, bool>> variants = {
      {KokoroAneVariant::english, Repo::kokoroAne, "af_heart", false},
      {KokoroAneVariant::mandarin, Repo::kokoroAneZh, "zf_001", true},
      {KokoroAneVariant::japanese, Repo::kokoroAneJa, "jf_alpha", true}};
  for (const auto& [v, r, voice, subdir] : variants) {
    EXPECT_EQ(repo(v), r);
    EXPECT_EQ(variantDefaultVoice(v), voice);
    EXPECT_EQ(useVoicesSubdir(v), subdir);
  }
  const std::vector<std::pair<std::string, std::string>> stages = {
      {"albert", "KokoroAlbert.mlmodelc"},       {"postAlbert", "KokoroPostAlbert.mlmodelc"},
      {"alignment", "KokoroAlignment.mlmodelc"}, {"prosody", "KokoroProsody.mlmodelc"},
      {"noise", "KokoroNoise_v2.mlmodelc"},      {"vocoder", "KokoroVocoder.mlmodelc"},
      {"tail", "KokoroTail.mlmodelc"}};
  // allKokoroAneStages is checked index by index against the order listed here; the noise bundle's
  // name is the only one with a _v2 suffix.
  for (size_t i = 0; i < stages.size(); ++i) {
    const auto stage = allKokoroAneStages()[i];
    EXPECT_EQ(rawValue(stage), stages[i].first);
    EXPECT_EQ(bundleName(stage), stages[i].second);
    EXPECT_EQ(kokoroAneStageFromRawValue(stages[i].first), stage);
  }
  EXPECT_EQ(kokoroAneStageFromRawValue("Tail"), std::nullopt);

  // totalMs sums the stage fields: zero for a default value, 1.5 + 2.0 = 3.5 once albert and tail
  // are set.
  KokoroAneStageTimings t;
  EXPECT_EQ(t.totalMs(), 0.0);
  t.albert = 1.5;
  t.tail = 2.0;
  EXPECT_EQ(t.totalMs(), 3.5);
  EXPECT_NE(t, KokoroAneStageTimings{});

  using U = KokoroAneComputeUnits;
  EXPECT_EQ(U::fromPreset(TtsComputeUnitPreset::cpuOnly), U::cpuOnly);
  EXPECT_EQ(U::fromPreset(TtsComputeUnitPreset::default_), U::default_);
  EXPECT_EQ(U::fromPreset(TtsComputeUnitPreset::aneTailGpu), U::default_);
  // aneTailGpu maps to default_, which runs noise and tail on CPU and GPU and every other stage on
  // CPU and Neural Engine.
  EXPECT_EQ(U::default_, U::aneTailGpu);
  const auto ane = U::fromPreset(TtsComputeUnitPreset::allAne);
  for (auto stage : allKokoroAneStages()) EXPECT_EQ(ane.units(stage), ComputeUnits::cpuAndNeuralEngine);
  for (auto stage : allKokoroAneStages()) {
    const bool gpu = stage == KokoroAneStage::noise || stage == KokoroAneStage::tail;
    EXPECT_EQ(U::default_.units(stage), gpu ? ComputeUnits::cpuAndGPU : ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(U::fromPreset(TtsComputeUnitPreset::cpuAndGpu).units(stage), ComputeUnits::cpuAndGPU);
  }
}

TEST(KokoroAneTypesTest, EveryErrorMessage) {
  struct Case {
    KokoroAneError error;
    std::string message;
  };
  // The wrapped exception's what() text "boom" becomes the tail of the prediction-failure message.
  const std::runtime_error underlying("boom");
  const Case cases[] = {
      {KokoroAneError::modelNotLoaded("KokoroAlbert.mlmodelc"),
       "KokoroAne model 'KokoroAlbert.mlmodelc' not loaded. Call initialize() first."},
      {KokoroAneError::downloadFailed("Invalid voice name: --"), "KokoroAne download failed: Invalid voice name: --"},
      {KokoroAneError::vocabMissing("/tmp/k/vocab.json"), "KokoroAne vocab.json not found at /tmp/k/vocab.json."},
      {KokoroAneError::vocabParseFailed("/tmp/k/vocab.json", "expected top-level JSON object"),
       "KokoroAne vocab.json at /tmp/k/vocab.json is malformed: expected top-level JSON object"},
      {KokoroAneError::voicePackMissing("/v/af.bin"), "KokoroAne voice pack not found at /v/af.bin."},
      {KokoroAneError::invalidVoicePack("x"), "KokoroAne voice pack is invalid: x"},
      {KokoroAneError::phonemeSequenceTooLong(600), "KokoroAne phoneme sequence has 600 characters (max 510)."},
      {KokoroAneError::inputProcessingFailed("x"), "KokoroAne input processing failed: x"},
      {KokoroAneError::acousticFramesExceedCap(2350, 2000),
       "KokoroAne PostAlbert produced T_a=2350 frames > MAX_FRAMES=2000. Chunk the input."},
      {KokoroAneError::predictionFailed("prosody", underlying), "KokoroAne stage 'prosody' failed: boom"},
      {KokoroAneError::unexpectedOutputShape("tail", "MLMultiArray for 'audio'", "nil"),
       "KokoroAne stage 'tail' returned unexpected shape (expected MLMultiArray for 'audio', got nil)."},
      {KokoroAneError::audioConversionFailed("x"), "KokoroAne audio conversion failed: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
  // description() renders the case name with its raw numeric arguments, unlike message().
  EXPECT_EQ(KokoroAneError::acousticFramesExceedCap(2001, 2000).description(), "acousticFramesExceedCap(2001, 2000)");
}

TEST(KokoroAneTypesTest, VocabularyLoadingAndEncoding) {
  const auto dir = freshFolder("vocab");
  // The inner catch checks the error kind, then rethrows so EXPECT_THROW still sees the type.
  EXPECT_THROW(
      {
        try {
          KokoroAneVocab::load(dir / "vocab.json");
        } catch (const KokoroAneError& e) {
          EXPECT_EQ(e.kind(), KokoroAneError::Kind::vocabMissing);
          throw;
        }
      },
      KokoroAneError);
  // Valid JSON that isn't an object is refused with a vocabulary error naming the path.
  platform::files::writeAtomically(dir / "list.json", std::string("[1, 2]"));
  try {
    KokoroAneVocab::load(dir / "list.json");
    ADD_FAILURE() << "a list loaded";
  } catch (const KokoroAneError& e) {
    EXPECT_EQ(e.message(), "KokoroAne vocab.json at " + (dir / "list.json").string() +
                               " is malformed: expected top-level JSON object");
  }
  platform::files::writeAtomically(dir / "broken.json", std::string("{\"a\": "));
  // Truncated JSON is only expected to fail as platform::Error, with no vocabulary-specific
  // message checked.
  EXPECT_THROW(KokoroAneVocab::load(dir / "broken.json"), platform::Error);
  // Two-character keys, empty keys, texts, fractions and values outside 32
  // bits are skipped; a decomposed key is one character.
  platform::files::writeAtomically(
      dir / "vocab.json",
      std::string(R"({"a": 5, "ab": 6, "": 7, "b": "8", "c": 1.5, "d": 4294967296, "e": -2147483649, )"
                  R"("f": -2147483648, "e\u0301": 9, "ʧ": 2147483647, "g": true})"));
  const auto vocab = KokoroAneVocab::load(dir / "vocab.json");
  const std::map<std::string, int32_t> want = {
      {"a", 5}, {"f", INT32_MIN}, {"\xC3\xA9", 9}, {"ʧ", INT32_MAX}};
  EXPECT_EQ(vocab.map, want);

  const KokoroAneVocab only_a(std::map<std::string, int32_t>{{"a", 5}});
  // encode pads with id 0 at both ends and drops characters absent from the map: "" gives {0, 0},
  // and "ab" gives {0, 5, 0} since b is unknown.
  EXPECT_EQ(only_a.encode(""), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(only_a.encode("ab"), (std::vector<int32_t>{0, 5, 0}));
  // Input is normalised like the keys, so decomposed e plus a combining accent finds the
  // precomposed key with id 9.
  EXPECT_EQ(vocab.encode("e\xCC\x81" "a"), (std::vector<int32_t>{0, 9, 5, 0}));  // canonical equivalence
  // 510 characters is the limit: 510 ids plus 2 pads make 512; at 511 encode throws
  // phonemeSequenceTooLong carrying the count.
  EXPECT_EQ(only_a.encode(std::string(510, 'a')).size(), 512u);
  try {
    only_a.encode(std::string(511, 'a'));
    ADD_FAILURE() << "511 characters encoded";
  } catch (const KokoroAneError& e) {
    EXPECT_EQ(e.kind(), KokoroAneError::Kind::phonemeSequenceTooLong);
    EXPECT_EQ(e.description(), "phonemeSequenceTooLong(511)");
  }
  // Characters, not bytes or code points, are counted.
  std::string clusters;
  // 510 clusters of 3 bytes (1530 bytes, 1020 code points) still fit, because each cluster counts
  // as one character.
  for (int i = 0; i < 510; ++i) clusters += "e\xCC\x81";
  EXPECT_EQ(vocab.encode(clusters).size(), 512u);
}

TEST(KokoroAneTypesTest, VoicePacksRowsAndSizes) {
  const auto dir = freshFolder("voices");
  // 130560 floats is 510 rows of 256; value i at index i makes every row offset readable in the
  // checks below.
  std::vector<float> values(130560);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  writeBytes(dir / "ok.bin", values.data(), values.size() * 4);
  // One float short fails the element count; 10 bytes fails the multiple-of-4 check before any
  // count is taken.
  writeBytes(dir / "short.bin", values.data(), (values.size() - 1) * 4);
  writeBytes(dir / "odd.bin", values.data(), 10);

  const auto pack = KokoroAneVoicePack::load(dir / "ok.bin");
  // slice(count) picks row count - 1 clamped to 0..509: counts 0 and 1 give row 0, 2 gives row 1,
  // 510 and 9000 give row 509, and -4 gives row 0.
  const std::vector<std::pair<long long, long long>> rows = {{0, 0}, {1, 0}, {2, 1}, {510, 509}, {9000, 509}, {-4, 0}};
  for (const auto& [count, row] : rows) {
    const auto [styleS, timbre] = pack.slice(count);
    ASSERT_EQ(styleS.size(), 128u);
    ASSERT_EQ(timbre.size(), 128u);
    // The first 128 values of a row go to timbre and the last 128 to styleS; count 2 gives row 1,
    // so timbre is 256..383 and styleS is 384..511.
    EXPECT_EQ(timbre.front(), static_cast<float>(row * 256)) << count;
    EXPECT_EQ(timbre.back(), static_cast<float>(row * 256 + 127)) << count;
    EXPECT_EQ(styleS.front(), static_cast<float>(row * 256 + 128)) << count;
    EXPECT_EQ(styleS.back(), static_cast<float>(row * 256 + 255)) << count;
  }
  try {
    KokoroAneVoicePack::load(dir / "short.bin");
    ADD_FAILURE();
  } catch (const KokoroAneError& e) {
    EXPECT_EQ(e.message(), "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 130559");
  }
  try {
    KokoroAneVoicePack::load(dir / "odd.bin");
    ADD_FAILURE();
  } catch (const KokoroAneError& e) {
    EXPECT_EQ(e.message(), "KokoroAne voice pack is invalid: file size 10 is not a multiple of sizeof(Float)=4");
  }
  try {
    KokoroAneVoicePack::load(dir / "missing.bin");
    ADD_FAILURE();
  } catch (const KokoroAneError& e) {
    EXPECT_EQ(e.kind(), KokoroAneError::Kind::voicePackMissing);
  }
  // The constructor applies the same length rule as load, so a 3-element vector throws.
  EXPECT_THROW(KokoroAneVoicePack(std::vector<float>(3)), KokoroAneError);
}

TEST(KokoroAneTypesTest, ArraysKeepValuesThroughEveryLayout) {
  namespace A = KokoroAneArrays;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-100.0f, 100.0f);
  std::vector<float> values(2 * 3 * 5);
  for (auto& v : values) v = dist(rng);
  std::vector<float> halves;
  // Expected float16 results: each value rounded through half precision and back, since
  // float16Array stores halves.
  for (float v : values) halves.push_back(platform::dsp::halfToFloat(platform::dsp::floatToHalf(v)));

  const auto f32 = A::float32Array({2, 3, 5}, values);
  EXPECT_EQ(f32.dataType(), ArrayDataType::float32);
  EXPECT_EQ(A::readFloats(f32), values);
  const auto f16 = A::float16Array({2, 3, 5}, values);
  EXPECT_EQ(A::readFloats(f16), halves);
  EXPECT_EQ(A::readFloats(A::int32Array({3}, {1, -2, 3})), (std::vector<float>{1, -2, 3}));
  EXPECT_EQ(A::readFloats(A::float16Array({1}, std::vector<float>{1.0f})), (std::vector<float>{1.0f}));
  // An array with a zero extent reads back as an empty vector.
  EXPECT_TRUE(A::readFloats(MultiArray({0, 4}, ArrayDataType::float32)).empty());

  // A transposed (strided) view of each type reads and converts like a dense copy.
  for (auto type : {ArrayDataType::float16, ArrayDataType::float32, ArrayDataType::float64, ArrayDataType::int32}) {
    SCOPED_TRACE(platform::ml::name(type));
    MultiArray dense({5, 6}, type);
    // Values are rounded to integers of magnitude at most 100, which float16, float64 and int32
    // all hold exactly, so every type must read back the same numbers.
    for (int64_t i = 0; i < 30; ++i) dense.setValue(i, std::round(values[static_cast<size_t>(i)]));
    // Shape {6, 5} with strides {1, 6} over the 5×6 dense array is its transpose, so memory order
    // differs from logical order.
    const auto view = MultiArray::view(dense, 0, {6, 5}, {1, 6});
    EXPECT_FALSE(A::isContiguous(view));
    std::vector<float> linear;
    // The expected order comes from the view's own logical indexing, which readFloats must follow
    // rather than the raw memory order.
    for (int64_t i = 0; i < 30; ++i) linear.push_back(static_cast<float>(view.value(i)));
    EXPECT_EQ(A::readFloats(view), linear);
    EXPECT_EQ(A::readFloats(A::float32Array({6, 5}, view)), linear);
    EXPECT_EQ(A::readFloats(A::float16Array({30}, view)), linear);  // small integers are exact halves
    // Converting a strided view yields a dense array.
    EXPECT_TRUE(A::float16Array({6, 5}, view).isContiguous());
  }
  // Extents of 1 with odd strides still count as contiguous.
  const auto odd = MultiArray::view(f32, 0, {1, 30}, {999, 1});
  EXPECT_TRUE(A::isContiguous(odd));
  EXPECT_EQ(A::readFloats(A::float16Array({30}, odd)), halves);
}

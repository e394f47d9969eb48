/*
 * Tests SortformerModels: loading a compiled model or a package, its six fixed-shape inputs,
 * main-model runs, the config read from metadata, the choice of compute units by memory, the
 * default configuration under CI, and bundle fetches from a test hub. runMainModel copies features
 * and state into preallocated input arrays, zeroes what the given lengths leave unused, and stores
 * the lengths. It then reads predictions, valid lengths and embeddings from outputs that may carry
 * either of two names, and throws SortformerError if one is absent. Fixture models are written
 * into the per-test root, and an injected physical memory size is reset after each test.
 */
#include "Sonavek/Diarizer/Sortformer/SortformerModels.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tools/FixtureModels/SortformerFixture.hpp"

#include <gmock/gmock.h>

#include <cmath>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
namespace sf = fixtures::sortformer;
using ::testing::Contains;
using ::testing::StartsWith;
using platform::ml::ArrayDataType;
using platform::ml::ComputeUnits;

// Builds models from fixture writers or from hand-made graphs, all with the default config, under
// the hub fixture's temporary root.
class SortformerModelsTest : public testkit::HubTest {
 protected:
  void TearDown() override {
    // Clears the memory size a test injected so that recommendedComputeUnits in later tests sees
    // the real machine.
    SortformerModels::setPhysicalMemoryForTesting(std::nullopt);
    HubTest::TearDown();
  }
  SortformerModels loadFixture(const sf::Options& options = {}) {
    // A fresh folder per call lets one test load several variants side by side.
    const auto folder = sf::writeModel(root / ("m-" + platform::uuidString()), options);
    return SortformerModels(config, platform::ml::Model::load(folder), 0.0);
  }
  // A model with the six inputs and the given metadata whose only output is `output`.
  SortformerModels bareModel(const std::map<std::string, std::string>& metadata, const std::string& output = "other") {
    fixtures::ModelBuilder b("Bare");
    b.input("chunk", ArrayDataType::float32, {1, 112, 128});
    b.input("chunk_lengths", ArrayDataType::int32, {1});
    b.input("spkcache", ArrayDataType::float32, {1, 188, 512});
    b.input("spkcache_lengths", ArrayDataType::int32, {1});
    b.input("fifo", ArrayDataType::float32, {1, 40, 512});
    b.input("fifo_lengths", ArrayDataType::int32, {1});
    for (const auto& [k, v] : metadata) b.metadata(k, v);
    // The identity op only gives the graph one valid int32 output.
    b.op("identity", {"fifo_lengths"}, {output});
    b.output(output, ArrayDataType::int32, {1});
    const auto folder = b.writeCompiled(root / ("bare-" + platform::uuidString()));
    return SortformerModels(config, platform::ml::Model::load(folder), 0.0);
  }
  // Each mel frame has 128 bands, so a frame count becomes frames * 128 floats.
  static std::vector<float> melFrames(int frames, float value) { return std::vector<float>(frames * 128, value); }

  SortformerConfig config = SortformerConfig::defaultConfig();
};

TEST_F(SortformerModelsTest, LoadCompilesThePackageAndAllocatesTheInputs) {
  // The true flag writes an uncompiled .mlpackage, so load must go through the compile step that
  // is logged below.
  const auto package = sf::writeModel(root / "pkg", {}, true);
  ASSERT_EQ(package.extension(), ".mlpackage");
  auto models = SortformerModels::load(config, package, ComputeUnits::cpuOnly);
  EXPECT_EQ(models.mainModel()->configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_GE(models.compilationDuration(), 0.0);
  const std::vector<std::string> lines = logs.infos("SortformerModels");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Loading Sortformer models from local paths (combined pipeline mode)");
  EXPECT_EQ(lines[1], "Compiling main model...");
  EXPECT_EQ(lines[2], "Loaded main Sortformer model (computeUnits=0)");
  EXPECT_THAT(lines[3], StartsWith("Models loaded in "));
  // The timing line ends with the seconds unit.
  EXPECT_EQ(lines[3].back(), 's');

  struct Input {
    const platform::ml::MultiArray& array;
    std::vector<int64_t> shape;
    ArrayDataType type;
  };
  const Input inputs[] = {
      {models.chunkArray(), {1, 112, 128}, ArrayDataType::float32},
      {models.fifoArray(), {1, 40, 512}, ArrayDataType::float32},
      {models.spkcacheArray(), {1, 188, 512}, ArrayDataType::float32},
      {models.chunkLengthArray(), {1}, ArrayDataType::int32},
      {models.fifoLengthArray(), {1}, ArrayDataType::int32},
      {models.spkcacheLengthArray(), {1}, ArrayDataType::int32},
  };
  for (const auto& in : inputs) {
    EXPECT_EQ(in.array.shape(), in.shape);
    EXPECT_EQ(in.array.dataType(), in.type);
    // Every input buffer must start on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(in.array.dataPointer()) % 64, 0u);
  }
  // Field order matches the metadata keys: chunk_len 6, left context 1, right context 7, fifo_len
  // 40, spkcache_len 188.
  EXPECT_EQ(models.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));

  // Not a package: the compiler refuses it and the error passes unchanged.
  EXPECT_THROW(SortformerModels::load(config, root / "missing.mlpackage"), platform::ml::ModelError);
}

TEST_F(SortformerModelsTest, TailsAreZeroedAndLengthsStoredForEveryChunk) {
  auto models = loadFixture();
  const std::vector<float> cache(3 * 512, -20.0f), fifo(2 * 512, -20.0f);
  // With 112 mel frames the fixture reports ceil(112 / 8) = 14 valid chunk frames.
  auto full = models.runMainModel(melFrames(112, 0.5f), 112, cache, 3, fifo, 2, config);
  EXPECT_EQ(full.chunkLength, 14);
  EXPECT_EQ(models.fifoLengthArray().value(0), 2);
  EXPECT_EQ(models.spkcacheLengthArray().value(0), 3);
  // A shorter chunk and an empty FIFO: nothing of the first run remains.
  auto shorter = models.runMainModel(melFrames(50, 0.25f), 50, cache, 3, {}, 0, config);
  const auto chunk = models.chunkArray().toFloats();
  EXPECT_EQ(chunk[50 * 128 - 1], 0.25f);
  EXPECT_TRUE(std::all_of(chunk.begin() + 50 * 128, chunk.end(), [](float v) { return v == 0.0f; }));
  const auto fifoValues = models.fifoArray().toFloats();
  EXPECT_TRUE(std::all_of(fifoValues.begin(), fifoValues.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(models.chunkLengthArray().value(0), 50);
  EXPECT_EQ(models.fifoLengthArray().value(0), 0);
  EXPECT_EQ(models.spkcacheLengthArray().value(0), 3);
  // The fixture counts ceil(50 / 8) valid frames and packs cache, then chunk.
  EXPECT_EQ(shorter.chunkLength, 7);
  // Predictions cover the full 188 cache, 40 FIFO and 14 chunk rows with 4 speakers each, whatever
  // lengths were passed; embeddings cover 14 chunk frames of 512.
  ASSERT_EQ(shorter.predictions.size(), static_cast<size_t>((188 + 40 + 14) * 4));
  ASSERT_EQ(shorter.chunkEmbeddings.size(), static_cast<size_t>(14 * 512));
  // Cache frames filled with -20 come out near zero.
  EXPECT_LT(shorter.predictions[0], 0.01f);  // a silent cache frame
  // With an empty FIFO the chunk rows follow the 3 cache rows, so rows 3 to 8 hold chunk frames.
  for (int t = 0; t < 6; ++t) EXPECT_GT(shorter.predictions[static_cast<size_t>((3 + t) * 4)], 0.99f) << t;
  // Rows from 3 + 7 = 10 onward lie past the valid cache and chunk frames and must be zero.
  EXPECT_TRUE(std::all_of(shorter.predictions.begin() + (3 + 7) * 4, shorter.predictions.end(),
                          [](float v) { return v == 0.0f; }));
  // The first embedding past the 7 valid frames is zero.
  EXPECT_EQ(shorter.chunkEmbeddings[7 * 512], 0.0f);
  // Too long a sequence is cut to its array.
  const std::vector<float> longCache(200 * 512, 1.0f);
  // 200 cache frames and 200 mel frames exceed the 188- and 112-frame arrays; only what fits is
  // copied.
  EXPECT_NO_THROW(models.runMainModel(melFrames(200, 0.0f), 112, longCache, 188, fifo, 2, config));
}

TEST_F(SortformerModelsTest, OutputNamesAndFloat16EmbeddingsFallBack) {
  // The result is unused; the call only prepares the fixture's band tables before the comparisons
  // below.
  const auto mel = sf::expectedLevels(melFrames(112, 0.0f), 112);  // warm the band tables
  (void)mel;
  std::vector<float> chunk(112 * 128);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i))) * 3.0f;
  std::vector<float> fifo(4 * 512, 0.0f);
  // FIFO frame f gets 2.0 in dimension f, since f % 4 equals f for f < 4.
  for (int f = 0; f < 4; ++f) fifo[static_cast<size_t>(f * 512 + f % 4)] = 2.0f;
  auto standard = loadFixture();
  // 100 valid mel frames out of 112, with no cache and 4 FIFO frames.
  const auto plain = standard.runMainModel(chunk, 100, {}, 0, fifo, 4, config);
  ASSERT_EQ(standard.mainModel()->modelDescription().outputs.size(), 3u);

  // A variant with other output names must yield identical results.
  auto outModels = loadFixture(*sf::variantNamed("out-names"));
  const auto out = outModels.runMainModel(chunk, 100, {}, 0, fifo, 4, config);
  EXPECT_EQ(out.predictions, plain.predictions);
  EXPECT_EQ(out.chunkEmbeddings, plain.chunkEmbeddings);
  EXPECT_EQ(out.chunkLength, plain.chunkLength);

  // Embeddings stored as float16 are read back as floats and must agree to within 0.01.
  auto halfModels = loadFixture(*sf::variantNamed("float16-embeddings"));
  const auto half = halfModels.runMainModel(chunk, 100, {}, 0, fifo, 4, config);
  EXPECT_EQ(half.predictions, plain.predictions);
  ASSERT_EQ(half.chunkEmbeddings.size(), plain.chunkEmbeddings.size());
  for (size_t i = 0; i < half.chunkEmbeddings.size(); ++i)
    EXPECT_NEAR(half.chunkEmbeddings[i], plain.chunkEmbeddings[i], 0.01f) << i;

  // The chunk predictions follow the band levels of the mel frames.
  const auto levels = sf::expectedLevels(chunk, 100);
  // ceil(100 / 8) = 13 chunk rows follow the 4 FIFO rows, which is why row 4 + t is checked.
  for (int t = 0; t < 13; ++t)
    for (int s = 0; s < 4; ++s)
      EXPECT_NEAR(plain.predictions[static_cast<size_t>((4 + t) * 4 + s)],
                  sf::expectedProbability(levels[static_cast<size_t>(t * 4 + s)]), 1e-4);
}

TEST_F(SortformerModelsTest, MissingOutputsAreInferenceFailures) {
  struct Case {
    const char* output;
    const char* message;
  };
  // Output lookups are checked in this order: predictions, then lengths, then embeddings; this
  // case fails at the first.
  const Case cases[] = {
      {"other", "Inference failed: Missing speaker_preds or speaker_preds_out"},
  };
  for (const auto& c : cases) {
    auto models = bareModel({}, c.output);
    try {
      models.runMainModel(melFrames(112, 0.0f), 112, {}, 0, {}, 0, config);
      ADD_FAILURE();
    } catch (const SortformerError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // Predictions present, lengths missing; then lengths present, embeddings missing.
  fixtures::ModelBuilder b("Partial");
  b.input("chunk", ArrayDataType::float32, {1, 112, 128});
  b.input("chunk_lengths", ArrayDataType::int32, {1});
  b.input("spkcache", ArrayDataType::float32, {1, 188, 512});
  b.input("spkcache_lengths", ArrayDataType::int32, {1});
  b.input("fifo", ArrayDataType::float32, {1, 40, 512});
  b.input("fifo_lengths", ArrayDataType::int32, {1});
  // Only a predictions output exists, so the run fails at the lengths lookup.
  b.op("identity", {"chunk"}, {"speaker_preds"});
  b.output("speaker_preds", ArrayDataType::float32, {1, 112, 128});
  SortformerModels partial(config, platform::ml::Model::load(b.writeCompiled(root / "partial")), 0);
  try {
    partial.runMainModel(melFrames(112, 0.0f), 112, {}, 0, {}, 0, config);
    ADD_FAILURE();
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.message(), "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
  }
  // The same builder gains a lengths output, so the failure moves on to the embeddings lookup.
  b.op("identity", {"chunk_lengths"}, {"chunk_pre_encoder_lengths_out"});
  b.output("chunk_pre_encoder_lengths_out", ArrayDataType::int32, {1});
  SortformerModels noEmbeddings(config, platform::ml::Model::load(b.writeCompiled(root / "partial2")), 0);
  try {
    noEmbeddings.runMainModel(melFrames(112, 0.0f), 112, {}, 0, {}, 0, config);
    ADD_FAILURE();
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.message(), "Inference failed: Missing chunk_pre_encoder_embs_out");
  }
}

// A value must be an optional sign followed by decimal digits that fit int64. Spaces, fractions,
// hex, an empty string, a lone sign, overflow or a missing key each make the whole embedded config
// absent.
TEST_F(SortformerModelsTest, EmbeddedConfigReadsFiveDecimalIntegers) {
  const std::map<std::string, std::string> base = {{"chunk_len", "6"},   {"chunk_left_context", "1"},
                                                   {"chunk_right_context", "7"}, {"fifo_len", "40"},
                                                   {"spkcache_len", "188"}};
  struct Case {
    const char* key;
    std::optional<std::string> value;  // absent: the key is removed
    std::optional<int64_t> chunkLen;  // expected chunkLen when the key is chunk_len
    bool present;
  };
  const Case cases[] = {
      {"chunk_len", "6", 6, true},
      {"chunk_len", "+6", 6, true},
      {"chunk_len", "-6", -6, true},
      {"chunk_len", "6.0", std::nullopt, false},
      {"chunk_len", " 6", std::nullopt, false},
      {"chunk_len", "", std::nullopt, false},
      {"chunk_len", "+", std::nullopt, false},
      {"chunk_len", "9223372036854775807", INT64_MAX, true},
      {"chunk_len", "-9223372036854775808", INT64_MIN, true},
      {"chunk_len", "9223372036854775808", std::nullopt, false},
      {"chunk_len", "99999999999999999999", std::nullopt, false},
      {"spkcache_len", std::nullopt, std::nullopt, false},
      {"fifo_len", "0x28", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto metadata = base;
    // A case without a value removes the key instead.
    if (c.value) metadata[c.key] = *c.value;
    else metadata.erase(c.key);
    const auto embedded = bareModel(metadata).embeddedConfig();
    // One bad or missing key voids all five fields, not just that one.
    ASSERT_EQ(embedded.has_value(), c.present) << c.key << "=" << c.value.value_or("(none)");
    if (embedded && c.chunkLen) {
      EXPECT_EQ(embedded->chunkLen, *c.chunkLen);
    }
  }
  EXPECT_FALSE(bareModel({}).embeddedConfig());
  EXPECT_FALSE(loadFixture(*sf::variantNamed("malformed-metadata")).embeddedConfig());
  EXPECT_FALSE(loadFixture(*sf::variantNamed("no-metadata")).embeddedConfig());
}

// Large fp16 highContextV2 or V2_1 heads below 8 GiB get cpuOnly and one warning. At exactly 8
// GiB, with palettized precision, for the default config or with no model variant, the result is
// all and nothing is logged.
TEST_F(SortformerModelsTest, RecommendedComputeUnitsGuardTheLargeHeadOnSmallMachines) {
  using ModelNames::Sortformer::ModelPrecision;
  struct Case {
    SortformerConfig config;
    std::optional<ModelPrecision> precision;
    uint64_t memory;
    ComputeUnits want;
    bool warns;
  };
  const uint64_t gib = 1ull << 30;
  auto noVariant = SortformerConfig::highContextV2();
  // A config with no variant is not treated as a large head.
  noVariant.modelVariant.reset();
  const Case cases[] = {
      {SortformerConfig::highContextV2(), std::nullopt, 8 * gib - 1, ComputeUnits::cpuOnly, true},
      {SortformerConfig::highContextV2_1(), std::nullopt, 4 * gib, ComputeUnits::cpuOnly, true},
      {SortformerConfig::highContextV2(), std::nullopt, 8 * gib, ComputeUnits::all, false},
      {SortformerConfig::highContextV2(), std::nullopt, 16 * gib, ComputeUnits::all, false},
      {SortformerConfig::highContextV2(), ModelPrecision::palettized, 2 * gib, ComputeUnits::all, false},
      {SortformerConfig::defaultConfig(), std::nullopt, 2 * gib, ComputeUnits::all, false},
      {noVariant, std::nullopt, 2 * gib, ComputeUnits::all, false},
  };
  for (const auto& c : cases) {
    auto cfg = c.config;
    if (c.precision) cfg.precision = *c.precision;
    // The memory size is injected before each call; TearDown clears it.
    SortformerModels::setPhysicalMemoryForTesting(c.memory);
    const size_t before = logs.warnings("SortformerModels").size();
    EXPECT_EQ(SortformerModels::recommendedComputeUnits(cfg), c.want);
    EXPECT_EQ(logs.warnings("SortformerModels").size(), before + (c.warns ? 1 : 0));
  }
  // The first case's 8 GiB - 1 is reported as 8.0GB.
  EXPECT_EQ(logs.warnings("SortformerModels").front(),
            "Loading large fp16 highContextV2 head on a 8.0GB device with .cpuOnly to avoid the multi-minute ANE "
            "compile hang (issue #726). Use SortformerConfig.precision = .palettized for an ANE-friendly ~330MB "
            "build, or pass computeUnits explicitly to override.");
  EXPECT_THAT(logs.warnings("SortformerModels")[1], StartsWith("Loading large fp16 highContextV2_1 head on a 4.0GB "));
}

// Having CI set, even to an empty string, selects cpuAndNeuralEngine; only an unset CI gives all.
// Low-precision GPU accumulation is allowed either way.
TEST_F(SortformerModelsTest, DefaultConfigurationFollowsCI) {
  const auto saved = platform::env::get("CI");
  platform::env::set("CI", "");
  EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  platform::env::unset("CI");
  EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, ComputeUnits::all);
  EXPECT_TRUE(SortformerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  // The saved value is restored; if there was none, CI stays unset.
  if (saved) platform::env::set("CI", *saved);
}

// Serves a compiled fixture under the bundle path on the test hub, and loads it into a cache
// folder inside the root.
class SortformerHubTest : public SortformerModelsTest {
 protected:
  void SetUp() override {
    SortformerModelsTest::SetUp();
    compiled = sf::writeModel(root / "fixture");
  }
  const std::string bundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
  fs::path cache() const { return root / "cache"; }
  fs::path modelFolder() const { return cache() / "sortformer" / bundle; }
  void serve() { hub.addFolder(remotePath(Repo::sortformer), bundle + "/", compiled.string()); }
  // coremldata.bin marks a complete bundle; this counts how often the hub was asked for it.
  size_t markerRequests() const { return hub.fileRequests(remotePath(Repo::sortformer), bundle + "/coremldata.bin").size(); }
  size_t firstLoadLines() const {
    size_t n = 0;
    // rfind at position 0 matches only warnings that start with the prefix.
    for (const auto& w : logs.warnings("DownloadUtils")) n += w.rfind("First load failed: ", 0) == 0;
    return n;
  }
  fs::path compiled;
};

TEST_F(SortformerHubTest, TheBundleIsFetchedAndLoaded) {
  EXPECT_EQ(folderName(Repo::sortformer), "sortformer");
  serve();
  int reports = 0;
  // The progress callback must fire at least once during the download.
  auto models = SortformerModels::loadFromHuggingFace(config, cache(), ComputeUnits::cpuOnly,
                                                      [&](const DownloadProgress&) { ++reports; });
  EXPECT_TRUE(fs::exists(modelFolder() / "coremldata.bin"));
  EXPECT_EQ(markerRequests(), 1u);
  EXPECT_GT(reports, 0);
  EXPECT_EQ(models.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));
  const auto lines = logs.infos("SortformerModels");
  EXPECT_THAT(lines, Contains("Loading Sortformer models from HuggingFace..."));
  EXPECT_THAT(lines, Contains("Downloading Sortformer models from HuggingFace from bundle: " + bundle + "..."));
  EXPECT_THAT(lines, Contains(StartsWith("Sortformer models loaded from HuggingFace in ")));
  EXPECT_EQ(firstLoadLines(), 0u);
  // A second load uses the cache.
  hub.clearRequests();
  SortformerModels::loadFromHuggingFace(config, cache());
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(SortformerHubTest, ABrokenBundleIsPurgedAndFetchedAgain) {
  serve();
  fs::create_directories(modelFolder().parent_path());
  // A cached copy with its marker removed fails to load, is deleted and then fetched again.
  fs::copy(compiled, modelFolder(), fs::copy_options::recursive);
  fs::remove(modelFolder() / "coremldata.bin");
  auto models = SortformerModels::loadFromHuggingFace(config, cache());
  EXPECT_EQ(firstLoadLines(), 1u);
  EXPECT_THAT(logs.infos("DownloadUtils"), Contains("Deleting cache and re-downloading\u2026"));
  EXPECT_TRUE(fs::exists(modelFolder() / "coremldata.bin"));
  EXPECT_TRUE(models.embeddedConfig());
}

TEST_F(SortformerHubTest, OfflineCancelledAndUnsupportedLoads) {
  serve();
  // Offline mode blocks the re-download, so a missing bundle becomes a DownloadError and the hub
  // is never contacted.
  HFClient::setOfflineMode(true);
  EXPECT_THROW(SortformerModels::loadFromHuggingFace(config, cache()), DownloadError);
  EXPECT_THAT(logs.warnings("DownloadUtils"), Contains(StartsWith("Offline mode: load failed and re-download blocked. ")));
  EXPECT_EQ(hub.requestCount(), 0u);
  HFClient::setOfflineMode(false);

  // A cancelled load keeps what is cached.
  const fs::path kept = cache() / "sortformer" / "v3" / "palettized" / "kept.txt";
  writeFile(kept, "cached");
  std::stop_source stop;
  // The stop is requested before the call, so the load is cancelled without logging a failed first
  // load.
  stop.request_stop();
  EXPECT_THROW(SortformerModels::loadFromHuggingFace(config, cache(), std::nullopt, {}, stop.get_token()),
               platform::CancellationError);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_THAT(logs.infos("DownloadUtils"), Contains(StartsWith("Load cancelled; preserving model cache. ")));
  EXPECT_EQ(firstLoadLines(), 0u);

  auto unsupported = config;
  // Without a model variant no bundle can be chosen, and loading fails with a SortformerError.
  unsupported.modelVariant.reset();
  try {
    SortformerModels::loadFromHuggingFace(unsupported, cache());
    ADD_FAILURE();
  } catch (const SortformerError& e) {
    EXPECT_EQ(e.message(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
  }
}

}  // namespace
}  // namespace sonavek

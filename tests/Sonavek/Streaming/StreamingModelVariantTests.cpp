// The streaming variant catalogue as tables, and every variant created by
// the factory, loaded from the model cache and fed through the interface.

#include "Sonavek/Streaming/StreamingModelVariant.hpp"

#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonavek/Streaming/StreamingAsrManager.hpp"
#include "Sonavek/Streaming/StreamingEouAsrManager.hpp"
#include "Sonavek/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonavek/Unified/UnifiedAsrManager.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/Sonavek/Streaming/EouTestSupport.hpp"
#include "tests/Sonavek/Streaming/NemotronTestSupport.hpp"
#include "tests/Sonavek/Unified/UnifiedTestSupport.hpp"

#include "Platform/Core/Environment.hpp"

#include <gtest/gtest.h>

namespace sonavek {
namespace {

namespace SMVs = StreamingModelVariants;
using SMV = StreamingModelVariant;

// Checks each variant's catalogue entry against one table row: raw value both ways, display name,
// engine family, repo, and the chunk setting of its own family. Each row fills exactly one of the
// three chunk columns, except the offline row, which fills none.
TEST(StreamingModelVariant, CatalogueTable) {
  struct Row {
    SMV variant;
    std::string raw, name;
    SMVs::EngineFamily family;
    Repo repo;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    std::optional<std::pair<int64_t, int64_t>> unified;
  };
  using F = SMVs::EngineFamily;
  // Row order must match allCases(), because the loop below compares the two by index.
  const std::vector<Row> rows = {
      {SMV::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", F::parakeetEou, Repo::parakeetEou160, StreamingChunkSize::ms160, {}, {}},
      {SMV::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", F::parakeetEou, Repo::parakeetEou320, StreamingChunkSize::ms320, {}, {}},
      {SMV::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", F::parakeetEou, Repo::parakeetEou1280, StreamingChunkSize::ms1280, {}, {}},
      {SMV::nemotron2240ms, "nemotron-2240ms", "Nemotron 0.6B (2240ms)", F::nemotron, Repo::nemotronStreaming2240, {}, NemotronChunkSize::ms2240, {}},
      {SMV::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", F::nemotron, Repo::nemotronStreaming1120, {}, NemotronChunkSize::ms1120, {}},
      {SMV::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", F::nemotron, Repo::nemotronStreaming560, {}, NemotronChunkSize::ms560, {}},
      {SMV::parakeetUnified2080ms, "parakeet-unified-2080ms", "Parakeet Unified 0.6B (2080ms)", F::parakeetUnified, Repo::parakeetUnified, {}, {}, std::pair<int64_t, int64_t>{13, 13}},
      {SMV::parakeetUnified1120ms, "parakeet-unified-1120ms", "Parakeet Unified 0.6B (1120ms)", F::parakeetUnified, Repo::parakeetUnified, {}, {}, std::pair<int64_t, int64_t>{7, 7}},
      {SMV::parakeetUnified320ms, "parakeet-unified-320ms", "Parakeet Unified 0.6B (320ms)", F::parakeetUnified, Repo::parakeetUnified, {}, {}, std::pair<int64_t, int64_t>{2, 2}},
      {SMV::parakeetUnified640ms, "parakeet-unified-640ms", "Parakeet Unified 0.6B (640ms)", F::parakeetUnified, Repo::parakeetUnified, {}, {}, std::pair<int64_t, int64_t>{7, 1}},
      {SMV::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)", F::parakeetUnified, Repo::parakeetUnified, {}, {}, {}},
  };
  // Asserted rather than expected, so a length mismatch stops the test before allCases()[i] is
  // indexed out of range.
  ASSERT_EQ(SMVs::allCases().size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(SMVs::allCases()[i], r.variant) << r.raw;
    EXPECT_EQ(SMVs::rawValue(r.variant), r.raw);
    EXPECT_EQ(SMVs::fromRawValue(r.raw), r.variant);
    EXPECT_EQ(SMVs::displayName(r.variant), r.name);
    EXPECT_EQ(SMVs::engineFamily(r.variant), r.family);
    EXPECT_EQ(SMVs::repo(r.variant), r.repo);
    EXPECT_EQ(SMVs::eouChunkSize(r.variant), r.eou);
    EXPECT_EQ(SMVs::nemotronChunkSize(r.variant), r.nemotron);
    const auto config = SMVs::unifiedConfig(r.variant);
    // Only streaming unified rows carry a config; the offline row must yield none, which also
    // keeps it away from the substr/stoll step below.
    ASSERT_EQ(config.has_value(), r.unified.has_value()) << r.raw;
    if (config) {
      // Every streaming unified config keeps 70 left context frames; only chunk and right frames
      // differ between variants.
      EXPECT_EQ(config->leftFrames, 70);
      EXPECT_EQ(std::make_pair(config->chunkFrames, config->rightFrames), *r.unified);
      // Index 17 is the first character after "parakeet-unified-", so "2080ms" is cut and stoll
      // reads 2080, stopping at 'm'. With 1280-sample frames at 16000 Hz (80 ms each), the
      // expected latencies equal (chunk + right) frames × 80 ms: (13+13)×80 = 2080, (7+7)×80 =
      // 1120, (2+2)×80 = 320 and (7+1)×80 = 640.
      EXPECT_EQ(config->latencyMs(), std::stoll(r.raw.substr(17)));
      EXPECT_EQ((std::vector<int64_t>{config->sampleRate, config->frameSamples, config->melFeatures, config->decoderLayers,
                                      config->decoderHidden, config->blankIdx, config->maxSymbolsPerFrame}),
                (std::vector<int64_t>{16000, 1280, 128, 2, 640, 1024, 10}));
    }
  }
  // Lookup must be an exact, case-sensitive match. Capitalised, upper-case suffix, family-only,
  // empty and leading-space inputs all give nullopt.
  for (const std::string text : {"Parakeet-eou-320ms", "parakeet-eou-320MS", "parakeet-eou", "", " nemotron-560ms"}) {
    EXPECT_EQ(SMVs::fromRawValue(text), std::nullopt) << text;
  }
  // Family lookup accepts the bare family prefixes, also case-sensitively.
  EXPECT_EQ(SMVs::engineFamilyFromRawValue("parakeet-unified"), F::parakeetUnified);
  EXPECT_EQ(SMVs::engineFamilyFromRawValue("nemotron"), F::nemotron);
  EXPECT_EQ(SMVs::engineFamilyFromRawValue("parakeet-eou"), F::parakeetEou);
  EXPECT_EQ(SMVs::engineFamilyFromRawValue("Nemotron"), std::nullopt);
}

// Every variant is built twice, with and without an explicit model configuration. Each must yield
// a non-null manager of its family's concrete type with an empty partial transcript, before any
// model is loaded.
TEST(StreamingModelVariant, TheFactoryCreatesUnloadedRecognisers) {
  platform::ml::ModelConfiguration cpu;
  cpu.computeUnits = platform::ml::ComputeUnits::cpuOnly;
  const std::map<SMV, std::string> names = {{SMV::parakeetEou320ms, "Parakeet EOU 120M (630ms)"},
                                            {SMV::nemotron560ms, "Nemotron 0.6B (2240ms)"},
                                            {SMV::parakeetUnified640ms, "Parakeet Unified 0.6B (640ms)"},
                                            {SMV::parakeetUnifiedOffline15s, "Parakeet Unified 0.6B (offline 15s batch)"}};
  for (const SMV v : SMVs::allCases()) {
    for (const bool given : {false, true}) {
      const auto manager = SMVs::createManager(v, given ? std::optional(cpu) : std::nullopt);
      ASSERT_NE(manager, nullptr);
      if (auto it = names.find(v); it != names.end()) {
        EXPECT_EQ(manager->displayName(), it->second);
      }
      EXPECT_EQ(manager->getPartialTranscript(), "") << SMVs::rawValue(v);
      // Branch order matters. The offline variant has neither a Nemotron chunk size nor a unified
      // config, so it reaches the third branch, and only EOU variants reach the final else.
      if (const auto n = SMVs::nemotronChunkSize(v)) {
        const auto* nemotron = dynamic_cast<const StreamingNemotronAsrManager*>(manager.get());
        ASSERT_NE(nemotron, nullptr);
        EXPECT_EQ(nemotron->requestedChunkSize(), n);
        // With no configuration passed, the manager must hold a default-constructed
        // configuration's compute units.
        EXPECT_EQ(nemotron->mlConfiguration().computeUnits,
                  given ? platform::ml::ComputeUnits::cpuOnly : platform::ml::ModelConfiguration{}.computeUnits);
      } else if (const auto u = SMVs::unifiedConfig(v)) {
        const auto* unified = dynamic_cast<const StreamingUnifiedAsrManager*>(manager.get());
        ASSERT_NE(unified, nullptr);
        EXPECT_EQ(unified->config().contextSuffix(), u->contextSuffix());
        // Streaming unified managers use an int8 encoder whether or not a configuration is given.
        EXPECT_EQ(unified->encoderPrecision(), UnifiedEncoderPrecision::int8);
      } else if (v == SMV::parakeetUnifiedOffline15s) {
        const auto* offline = dynamic_cast<const UnifiedAsrManager*>(manager.get());
        ASSERT_NE(offline, nullptr);
        // The offline manager carries the same 70/13/13 left/chunk/right numbers as the 2080 ms
        // streaming row.
        EXPECT_EQ(offline->config().contextSuffix(), "70_13_13");
      } else {
        const auto* eou = dynamic_cast<const StreamingEouAsrManager*>(manager.get());
        ASSERT_NE(eou, nullptr);
        EXPECT_EQ(eou->chunkSize(), *SMVs::eouChunkSize(v));
      }
    }
  }
}

/// Points the model cache at a fresh folder for one test and back after it.
class VariantCacheTest : public testkit::HubTest {
 protected:
  // The base setup runs first. The previous value is kept so TearDown can restore it, or unset the
  // variable if it was absent, before the base teardown runs.
  void SetUp() override {
    HubTest::SetUp();
    previous = platform::env::get("XDG_DATA_HOME");
    // Models then resolve below the fixture's root for this test only.
    platform::env::set("XDG_DATA_HOME", (root / "data").string());
  }
  void TearDown() override {
    if (previous) platform::env::set("XDG_DATA_HOME", *previous);
    else platform::env::unset("XDG_DATA_HOME");
    HubTest::TearDown();
  }
  std::optional<std::string> previous;
};

// Copies every model fixture into the redirected cache and loads each variant with CPU-only
// compute. It streams the same spoken words in small pieces and expects one shared final
// transcript without any hub request.
TEST_F(VariantCacheTest, EveryVariantLoadsFromTheCacheAndTranscribesThroughTheInterface) {
  namespace fs = std::filesystem;
  // Read after SetUp has redirected XDG_DATA_HOME.
  const fs::path models = MLModelConfigurationUtils::defaultModelsDirectory();
  const auto place = [&](const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    // Recursive copy with overwrite, so placing into a folder that already exists replaces files
    // instead of failing.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  };
  for (const auto& [size, name] : std::vector<std::pair<StreamingChunkSize, std::string>>{
           {StreamingChunkSize::ms160, "160ms"}, {StreamingChunkSize::ms320, "320ms"}, {StreamingChunkSize::ms1280, "1280ms"}}) {
    // EOU fixtures go one level deeper, below a "parakeet-eou-streaming" folder. Nemotron and
    // unified fixtures sit directly under the models directory.
    place(eoutest::fixtureFolder(name), models / "parakeet-eou-streaming" / folderName(StreamingChunkSizes::repo(size)));
  }
  for (const int ms : {2240, 1120, 560}) {
    // Dereferenced unchecked; 2240, 1120 and 560 are the values the catalogue maps to Nemotron
    // chunk sizes.
    place(nemotest::nemotronSet(ms), models / folderName(NemotronChunkSizes::repo(*NemotronChunkSizes::fromRawValue(ms))));
  }
  // All five unified variants share Repo::parakeetUnified in the catalogue, so one copied set
  // serves all of them.
  place(unitest::unifiedSet(), models / folderName(Repo::parakeetUnified));

  const std::vector<std::string> words = {"one", "two", "two", "three", "period", "yes", "no", "nine"};
  const std::vector<float> plain = fixtures::parakeet::renderWords(words);
  // Unified variants get audio from their own renderer; EOU and Nemotron variants share the plain
  // rendering.
  const std::vector<float> hummed = fixtures::unified::renderWords(words);
  platform::ml::ModelConfiguration cpu;
  cpu.computeUnits = platform::ml::ComputeUnits::cpuOnly;
  for (const SMV v : SMVs::allCases()) {
    const auto manager = SMVs::createManager(v, cpu);
    manager->loadModels();
    // Bound by reference to one of the two vectors above, so no samples are copied per variant.
    const auto& samples = SMVs::engineFamily(v) == SMVs::EngineFamily::parakeetUnified ? hummed : plain;
    for (size_t at = 0; at < samples.size(); at += 320) {
      // Pieces are 320 samples; the last piece takes whatever remains. For 1000 samples, that
      // gives 320, 320, 320 and 40.
      const size_t n = std::min<size_t>(320, samples.size() - at);
      // The same buffer helper wraps the samples for every family. Processing after each append
      // pushes audio through incrementally rather than all at finish.
      manager->appendAudio(nemotest::nemotronBuffer(samples.data() + at, n));
      manager->processBufferedAudio();
    }
    // The spoken word "period" is expected to come out as a full stop after "three".
    EXPECT_EQ(manager->finish(), "one two two three. yes no nine") << SMVs::rawValue(v);
    manager->cleanup();
  }
  // Zero requests confirms that every variant loaded from the copied cache and nothing was fetched
  // from the hub.
  EXPECT_EQ(hub.requestCount(), 0u);
}

}  // namespace
}  // namespace sonavek

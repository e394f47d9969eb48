// The StyleTTS2 resource downloader and model store against the fake hub
// serving the fixture set: warm caches, whole-repository and per-bundle
// fetches, buckets, load order and compute units, partial loads, unload.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tools/FixtureModels/KokoroG2PFixture.hpp"
#include "tools/FixtureModels/StyleTTS2Fixture.hpp"

#include <gtest/gtest.h>

using namespace sonavek;
namespace fs = std::filesystem;
namespace D = StyleTTS2ResourceDownloader;
using Units = platform::ml::ComputeUnits;
using Stage = StyleTTS2ModelStore::Stage;

namespace {

// Repository ids the fake hub serves in SetUp; tests also use the Kokoro id to script failing
// replies.
const std::string st2StyleRepo = "Quellmark/styletts2-coreml";
const std::string st2KokoroRepo = "Quellmark/kokoro-82m-coreml";

/// The fake hub serving the fixture set in the repository's layout, the
/// synthesis cache (through XDG_CACHE_HOME) inside the test's folder.
class StyleTTS2AssetsTest : public testkit::HubTest {
 protected:
  static const fs::path& fixtureFolder() {
    // Built once per process on first call, so every test in this file shares one written fixture
    // set instead of writing it again; the UUID keeps separate runs from colliding.
    static const fs::path folder = [] {
      const auto dir = platform::paths::temporaryDirectory() / ("styletts2-fixture-" + platform::uuidString());
      fixtures::styletts2::writeModelSet(dir / "compiled");
      fixtures::kokoro_g2p::writeAssets(dir / "kokoro");
      return dir;
    }();
    return folder;
  }
  void SetUp() override {
    HubTest::SetUp();
    // The old XDG_CACHE_HOME is saved so TearDown can restore it or unset it. Pointing it inside
    // the test root keeps downloads with no explicit directory out of the real cache.
    previousCache = platform::env::get("XDG_CACHE_HOME");
    platform::env::set("XDG_CACHE_HOME", (root / "cache").string());
    // Where the downloader puts files when no directory is given, as the tests calling
    // ensureDefaultModels() and ensureLexiconCache() with no arguments check.
    defaultRoot = root / "cache" / "sonavek" / "Models";
    // The style repository serves the compiled fixture under the "iteration_3/compiled/" prefix,
    // and the Kokoro repository serves the front-end assets at its root.
    hub.addFolder(st2StyleRepo, "iteration_3/compiled/", (fixtureFolder() / "compiled").string());
    hub.addFolder(st2KokoroRepo, "", (fixtureFolder() / "kokoro").string());
  }
  void TearDown() override {
    if (previousCache) platform::env::set("XDG_CACHE_HOME", *previousCache);
    else platform::env::unset("XDG_CACHE_HOME");
    HubTest::TearDown();
  }
  fs::path styleFolder(const fs::path& modelsRoot) const { return modelsRoot / "styletts2"; }
  void copyDefaults(const fs::path& folder) {
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(fixtureFolder() / "compiled")) {
      const auto name = entry.path().filename().string();
      // Names containing "_t" are skipped unless they begin with "text_". For example,
      // "bert_fp16_t128.mlmodelc" is not copied, so per-bucket bundles stay on the hub and only
      // the default set lands in the folder.
      if (name.find("_t") != std::string::npos && name.rfind("text_", 0) != 0) continue;
      fs::copy(entry.path(), folder / name, fs::copy_options::recursive);
    }
  }
  // Counts only file downloads: requests whose path has "/resolve/" in it. Any other request is
  // left out.
  size_t fileRequests() const {
    size_t n = 0;
    for (const auto& r : hub.requests())
      if (r.path.find("/resolve/") != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> resolvedPaths() const {
    std::vector<std::string> out;
    for (const auto& r : hub.requests())
      if (r.path.find("/resolve/") != std::string::npos) out.push_back(r.path);
    return out;
  }
  // Turns a thrown std::exception into its message, and a normal return into "no error", so one
  // EXPECT_EQ covers both outcomes.
  static std::string errorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return platform::messageOf(e);
    }
    return "no error";
  }

  fs::path defaultRoot;
  std::optional<std::string> previousCache;
};

bool st2Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

TEST_F(StyleTTS2AssetsTest, DefaultModelsWarmCacheAndOneMissingFile) {
  const fs::path models = root / "models";
  // Every default bundle is already in place, so ensureDefaultModels must return the folder
  // without contacting the hub.
  copyDefaults(styleFolder(models));
  EXPECT_EQ(D::ensureDefaultModels(models), styleFolder(models));
  EXPECT_EQ(hub.requestCount(), 0u) << "a warm cache makes no request";
  EXPECT_TRUE(st2Contains(logs.infos("StyleTTS2ResourceDownloader"),
                       "StyleTTS2 default models found in cache at " + styleFolder(models).string()));

  // Removing one bundle makes the next call download again. The check is that the bundle's
  // coremldata.bin comes back and the repository download is logged.
  fs::remove_all(styleFolder(models) / "decoder_pre_fp16.mlmodelc");
  EXPECT_EQ(D::ensureDefaultModels(models), styleFolder(models));
  EXPECT_TRUE(fs::exists(styleFolder(models) / "decoder_pre_fp16.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(st2Contains(logs.infos("StyleTTS2ResourceDownloader"),
                       "Downloading StyleTTS2 LibriTTS models (iteration_3) from HuggingFace\u2026"));

  // Without a directory: the default root.
  EXPECT_EQ(D::ensureDefaultModels(), styleFolder(defaultRoot));
  EXPECT_TRUE(fs::exists(styleFolder(defaultRoot) / "bert_fp16.mlmodelc"));

  // In offline mode the missing bundle cannot be fetched, so the call must throw and the message
  // must start with the download-failed prefix.
  HFClient::setOfflineMode(true);
  fs::remove_all(styleFolder(models) / "bert_fp16.mlmodelc");
  const auto message = errorOf([&] { D::ensureDefaultModels(models); });
  EXPECT_EQ(message.rfind("StyleTTS2 download failed: ", 0), 0u) << message;
}

TEST_F(StyleTTS2AssetsTest, BucketsFetchOnlyTheMissingBundles) {
  const fs::path folder = styleFolder(root / "models");
  fs::create_directories(folder);
  // 100 is not one of the bucket sizes 64, 128 and 256, so ensureBucket throws the
  // noBucketAvailable message.
  EXPECT_EQ(errorOf([&] { D::ensureBucket(100, folder); }),
            "No StyleTTS2 token-axis bucket fits 100 tokens (max bucket = 256).");
  // The BERT bundle for T=128 is already present, so only one bundle of that bucket is missing.
  // The log must say "1 bundles" and every resolved path must belong to the sampler bundle.
  fs::copy(fixtureFolder() / "compiled" / "bert_fp16_t128.mlmodelc", folder / "bert_fp16_t128.mlmodelc",
           fs::copy_options::recursive);
  hub.clearRequests();
  D::ensureBucket(128, folder);
  EXPECT_TRUE(st2Contains(logs.infos("StyleTTS2ResourceDownloader"), "Fetching StyleTTS2 bucket T=128 (1 bundles)"));
  EXPECT_TRUE(fs::exists(folder / "fused_diffusion_sampler_fp16_t128.mlmodelc" / "coremldata.bin"));
  for (const auto& path : resolvedPaths())
    EXPECT_NE(path.find("fused_diffusion_sampler_fp16_t128.mlmodelc/"), std::string::npos) << path;
  EXPECT_GT(fileRequests(), 0u);
  hub.clearRequests();
  // With both T=128 bundles present, a second call makes no request at all.
  D::ensureBucket(128, folder);
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(StyleTTS2AssetsTest, FrontEndAssetsAndTheLexiconUnderTheDefaultRoot) {
  const fs::path models = root / "models";
  // The G2P encoder lands in models/kokoro. The second call must make no request and log nothing,
  // which the info count taken beforehand checks.
  D::ensureG2PAssets(models);
  EXPECT_TRUE(fs::exists(models / "kokoro" / "G2PEncoder.mlmodelc"));
  hub.clearRequests();
  const size_t infosBefore = logs.infos("StyleTTS2ResourceDownloader").size();
  D::ensureG2PAssets(models);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_EQ(logs.infos("StyleTTS2ResourceDownloader").size(), infosBefore) << "nothing logged when present";

  // The lexicon always goes under the default root, whatever directory the
  // caller works with.
  EXPECT_EQ(D::ensureLexiconCache(), defaultRoot / "kokoro");
  EXPECT_TRUE(fs::exists(defaultRoot / "kokoro" / "us_lexicon_cache.json"));
  hub.clearRequests();
  EXPECT_EQ(D::ensureLexiconCache(), defaultRoot / "kokoro");
  EXPECT_EQ(hub.requestCount(), 0u);

  fs::remove(defaultRoot / "kokoro" / "us_lexicon_cache.json");
  // With the lexicon file removed, six 404 replies are queued for it. The failure message must
  // name the file after the download-failed prefix.
  hub.script(st2KokoroRepo, "us_lexicon_cache.json", std::vector<testsupport::FakeHub::Reply>(6, testsupport::FakeHub::Reply::withStatus(404)));
  const auto message = errorOf([] { D::ensureLexiconCache(); });
  EXPECT_EQ(message.rfind("StyleTTS2 download failed: us_lexicon_cache.json: ", 0), 0u) << message;
}

TEST_F(StyleTTS2AssetsTest, StoreLoadsTheStagesInOrderWithTheirUnits) {
  // The units passed to the store, and the units each of the eight stages must end up with, in
  // stages() order.
  struct Case {
    Units units;
    std::vector<Units> expected;
  };
  const Case cases[] = {
      {Units::cpuOnly, std::vector<Units>(8, Units::cpuOnly)},
      {Units::all,
       {Units::cpuOnly, Units::all, Units::cpuAndGPU, Units::all, Units::cpuOnly, Units::cpuOnly,
        Units::cpuAndNeuralEngine, Units::cpuOnly}},
  };
  for (const auto& c : cases) {
    // A separate models folder for each case, named by the enum's integer value, so the two stores
    // do not share files.
    const fs::path models = root / ("models-" + std::to_string(static_cast<int>(c.units)));
    StyleTTS2ModelStore store(models, c.units);
    const size_t before = logs.infos("StyleTTS2ModelStore").size();
    store.loadIfNeeded();
    std::vector<std::string> loadedLines;
    // Only lines starting with "Loaded " are kept; the last eight must list the stage files in
    // stages() order, which checks load order.
    for (const auto& line : logs.infos("StyleTTS2ModelStore"))
      if (line.rfind("Loaded ", 0) == 0) loadedLines.push_back(line);
    std::vector<std::string> expectedLines;
    for (Stage stage : StyleTTS2ModelStore::stages()) expectedLines.push_back("Loaded " + std::string(StyleTTS2ModelStore::fileName(stage)));
    ASSERT_GE(loadedLines.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(loadedLines.end() - 8, loadedLines.end()), expectedLines);
    for (size_t i = 0; i < 8; ++i) {
      const auto stage = StyleTTS2ModelStore::stages()[i];
      EXPECT_EQ(store.model(stage)->configuration().computeUnits, c.expected[i]) << StyleTTS2ModelStore::fileName(stage);
    }
    // 100 tokens resolves to a bucket model, which gets cpuOnly when the store is cpuOnly and all
    // otherwise.
    const auto bucket = store.bertModel(100);
    EXPECT_EQ(bucket->configuration().computeUnits, c.units == Units::cpuOnly ? Units::cpuOnly : Units::all);
    // A second load does nothing and logs nothing.
    const size_t after = logs.infos("StyleTTS2ModelStore").size();
    store.loadIfNeeded();
    EXPECT_EQ(logs.infos("StyleTTS2ModelStore").size(), after);
    // The first load logged something, and the second added nothing.
    EXPECT_GT(after, before);
  }
}

TEST_F(StyleTTS2AssetsTest, StoreStopsAtAMissingReferenceEncoder) {
  const fs::path folder = root / "partial";
  copyDefaults(folder);
  // The reference encoder is missing, so loading throws modelFileNotFound naming it. ADD_FAILURE
  // records the case where no exception is thrown.
  fs::remove_all(folder / "ref_encoder_fp16.mlmodelc");
  StyleTTS2ModelStore store(std::nullopt, Units::all);
  store.setModelFolderProviderForTesting([&] { return folder; });
  try {
    store.loadIfNeeded();
    ADD_FAILURE();
  } catch (const StyleTTS2Error& e) {
    EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::modelFileNotFound);
    EXPECT_EQ(e.message(), "StyleTTS2 model file not found: ref_encoder_fp16.mlmodelc");
  }
  // Stages before the reference encoder are kept loaded; the reference encoder and later stages
  // still report notInitialized.
  EXPECT_NE(store.textEncoder(), nullptr);
  EXPECT_NE(store.bert(), nullptr);
  EXPECT_EQ(errorOf([&] { store.refEncoder(); }), StyleTTS2Error::notInitialized().message());
  // Only the text encoder is tested: a second load returns at once.
  store.loadIfNeeded();
  // Because the second load returned at once, decoderPre is still not loaded.
  EXPECT_EQ(errorOf([&] { store.decoderPre(); }), StyleTTS2Error::notInitialized().message());

  // A bundle that cannot be loaded.
  const fs::path broken = root / "broken";
  copyDefaults(broken);
  // The bundle folder exists but its coremldata.bin is gone, so loading reports corruptedModel
  // with the underlying reason in parentheses after the name.
  fs::remove(broken / "decoder_pre_fp16.mlmodelc" / "coremldata.bin");
  StyleTTS2ModelStore second(std::nullopt, Units::cpuOnly);
  second.setModelFolderProviderForTesting([&] { return broken; });
  const auto message = errorOf([&] { second.loadIfNeeded(); });
  EXPECT_EQ(message.rfind("StyleTTS2 model appears corrupted: decoder_pre_fp16.mlmodelc (", 0), 0u) << message;
}

TEST_F(StyleTTS2AssetsTest, BucketsResolveLoadOnceAndUnloadKeepsTheFolder) {
  // resolveBucket picks the smallest bucket at least as large as the count: 0 and 64 give 64, 65
  // gives 128, 256 gives 256, and 257 exceeds every bucket and throws.
  EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(0), 64);
  EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(64), 64);
  EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(65), 128);
  EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(256), 256);
  EXPECT_EQ(errorOf([] { StyleTTS2ModelStore::resolveBucket(257); }),
            "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");

  StyleTTS2ModelStore store(root / "models", Units::cpuOnly);
  // Before a load, bucket lookups and repoDir both throw notInitialized.
  EXPECT_EQ(errorOf([&] { store.bertModel(100); }), StyleTTS2Error::notInitialized().message());
  EXPECT_EQ(errorOf([&] { store.repoDir(); }), StyleTTS2Error::notInitialized().message());
  store.loadIfNeeded();
  // 57 tokens returns the main BERT and sampler models themselves, not a bucket model.
  EXPECT_EQ(store.bertModel(57), store.bert());
  EXPECT_EQ(store.samplerModel(57), store.fusedDiffusionSampler());
  // 58 tokens needs the 64 bucket. Its model is loaded on first request, and the call for 64
  // returns the same pointer.
  const auto b64 = store.bertModel(58);
  EXPECT_EQ(b64->name(), "bert_fp16_t64");
  EXPECT_EQ(store.bertModel(64), b64) << "cached";
  EXPECT_EQ(store.bertModel(65)->name(), "bert_fp16_t128");
  EXPECT_EQ(store.samplerModel(200)->name(), "fused_diffusion_sampler_fp16_t256");
  EXPECT_EQ(errorOf([&] { store.samplerModel(257); }),
            "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
  const auto folder = store.repoDir();
  EXPECT_EQ(folder, styleFolder(root / "models"));
  // unload drops the loaded stages, so textEncoder and bertModel(57) throw. repoDir stays set, so
  // bertModel(58) can load its bucket again from that folder.
  store.unload();
  EXPECT_EQ(errorOf([&] { store.textEncoder(); }), StyleTTS2Error::notInitialized().message());
  EXPECT_EQ(errorOf([&] { store.bertModel(57); }), StyleTTS2Error::notInitialized().message());
  EXPECT_EQ(store.bertModel(58)->name(), "bert_fp16_t64") << "buckets load again from the known folder";
  EXPECT_EQ(store.repoDir(), folder);
}

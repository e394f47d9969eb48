// The Supertonic-3 voice on its fixture repository: files fetched from the
// fake hub, models and buckets loaded, chunks synthesised, and the audio
// read back by the tone detector as the tagged text it was made from.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3ModelStore.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Synthesizer.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/Sonavek/TTS/Supertonic3/Supertonic3TestSupport.hpp"
#include "tools/FixtureModels/Supertonic3Fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace sonavek;
namespace fs = std::filesystem;
namespace st3downloader = Supertonic3ResourceDownloader;
namespace st3fx = fixtures::supertonic3;
using platform::ml::ComputeUnits;

namespace {
namespace st3voice {

// Whether `line` appears among the logged lines, compared as a whole line.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Builds the fixture repository once per process, in a UUID-named temporary folder. The
// function-local static makes every later call return the same path, and tests either serve it
// from the hub or copy it into the cache.
const fs::path& repository() {
  static const fs::path folder = [] {
    const auto dir = platform::paths::temporaryDirectory() / ("supertonic3-repo-" + platform::uuidString());
    st3fx::writeRepository(dir);
    return dir;
  }();
  return folder;
}

// Loads a style straight from the repository rather than the cache, so no download is needed.
Supertonic3VoiceStyle style(const std::string& voice = "M1") {
  return Supertonic3VoiceStyle::load(repository() / "voice_styles" / (voice + ".json"));
}

/// Seconds the fixture predicts for a tagged text at `speed`.
float predicted(const std::string& tagged, float speed) {
  // Duration in seconds = code points × steps per position × samples per step ÷ 44100 ÷ speed.
  // With the 2.5 steps per position noted below, "<en>Hi.</en>" has 12 positions and so 30 latent
  // steps at speed 1.
  const auto positions = static_cast<float>(platform::text::codePointCount(tagged));
  const float d = positions * static_cast<float>(st3fx::stepsPerPosition * st3fx::samplesPerStep / 44100.0) / speed;
  // Anything shorter than 0.05 s is raised to 0.05 s, which is 2205 samples at 44100 Hz.
  return std::max(d, 0.05f);
}

const std::vector<std::string> storeLog = {"Supertonic3ModelStore"};

// Each test gets a fake hub and a cache root from HubTest. Tests either let the voice download
// from the hub or fill the cache directly.
class Supertonic3VoiceTest : public testkit::HubTest {
 protected:
  void SetUp() override {
    testkit::HubTest::SetUp();
    // The hub serves the fixture repository under the voice's repo id, so downloads can find every
    // file.
    hub.addFolder(repoId(), "", repository().string());
  }
  static std::string repoId() { return remotePath(Repo::supertonic3); }
  fs::path modelFolder() const { return root / folderName(Repo::supertonic3); }
  /// The cache filled without the hub (every model, every style).
  void fillCache() const { fs::copy(repository(), modelFolder(), fs::copy_options::recursive); }
  // Builds a store over the test's cache root with the chosen estimator and compute units, then
  // loads it.
  std::shared_ptr<Supertonic3ModelStore> loadedStore(Supertonic3VectorEstimator ve, ComputeUnits units = ComputeUnits::all) {
    auto store = std::make_shared<Supertonic3ModelStore>(root, units, ve);
    store->loadIfNeeded();
    return store;
  }
  Supertonic3Synthesizer synthesizer(Supertonic3VectorEstimator ve = Supertonic3VectorEstimator::dynamic(
                                         Supertonic3Quantization::int8)) {
    // The synthesizer shares the loaded store and uses the fixture's indexer.
    return Supertonic3Synthesizer(loadedStore(ve), Supertonic3UnicodeProcessor(st3fx::indexer()));
  }
  /// Replaces one bundle of the cached repository by `model`.
  void replaceModel(const fs::path& relativeFolder, const fixtures::ModelBuilder& model) const {
    const auto target = modelFolder() / relativeFolder;
    // The bundle replaced is the one named after `model`, so the builder's name must match a
    // bundle the store loads. The old folder is removed first so that no file of it remains next
    // to the new one.
    fs::remove_all(target / (model.name() + ".mlmodelc"));
    model.writeCompiled(target);
  }
};

}  // namespace st3voice
}  // namespace

using st3voice::Supertonic3VoiceTest;

TEST_F(Supertonic3VoiceTest, ModelsAreDownloadedForTheVariantThenFoundInTheCache) {
  const auto folder = st3downloader::ensureModels(root, std::string("ane-int8"));
  EXPECT_EQ(folder, modelFolder());
  // Asking for "ane-int8" must fetch the shared models and the int8 buckets.
  for (const char* present : {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc", "tts.json",
                              "unicode_indexer.json", "VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc",
                              "VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc"}) {
    EXPECT_TRUE(fs::exists(folder / present)) << present;
  }
  // Nothing else is fetched: not the half-precision or dynamic estimator, not another
  // quantization, and no voice style.
  for (const char* absent : {"VectorEstimator.mlmodelc", "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc",
                             "VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc", "voice_styles"}) {
    EXPECT_FALSE(fs::exists(folder / absent)) << absent;
  }
  EXPECT_TRUE(st3voice::contains(logs.infos("Supertonic3ResourceDownloader"),
                                 "Downloading Supertonic-3 CoreML assets from HuggingFace\u2026"));
  hub.clearRequests();
  // The second call finds everything in the cache and makes no request.
  EXPECT_EQ(st3downloader::ensureModels(root, std::string("ane-int8")), folder);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_TRUE(st3voice::contains(logs.infos("Supertonic3ResourceDownloader"),
                                 "Supertonic-3 assets found in cache at " + folder.string()));
  // The half-precision estimator is another variant: fetched now.
  st3downloader::ensureModels(root, std::nullopt);
  EXPECT_TRUE(fs::exists(folder / "VectorEstimator.mlmodelc"));
  // A hub that fails: the voice's error with the download's text.
  const auto other = root / "other";
  // The new cache root forces a fresh download, and every reply scripted for the indexer file is a
  // 404.
  hub.script(repoId(), "unicode_indexer.json",
             {testsupport::FakeHub::Reply::withStatus(404, "gone"), testsupport::FakeHub::Reply::withStatus(404, "gone"),
              testsupport::FakeHub::Reply::withStatus(404, "gone")});
  const auto message = st3readback::errorMessage([&] { st3downloader::ensureModels(other, std::string("dyn-int4")); });
  // Only the prefix is fixed; the rest is the download's own text.
  EXPECT_EQ(message.rfind("Supertonic3 download failed: ", 0), 0u) << message;
}

TEST_F(Supertonic3VoiceTest, AVoiceStyleIsFetchedAloneAndLoaded) {
  // Fetches F2 alone: neither another style nor any model lands in the cache.
  const auto file = st3downloader::downloadVoiceStyle(Supertonic3Voice::f2, root);
  EXPECT_EQ(file, modelFolder() / "voice_styles" / "F2.json");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(modelFolder() / "voice_styles" / "F1.json"));
  EXPECT_FALSE(fs::exists(modelFolder() / "TextEncoder.mlmodelc"));
  EXPECT_TRUE(st3voice::contains(logs.infos("Supertonic3ResourceDownloader"),
                                 "Downloading Supertonic-3 voice F2 from HuggingFace\u2026"));
  hub.clearRequests();
  // The style is read from the cache without any request.
  const auto style = st3downloader::loadVoiceStyle(Supertonic3Voice::f2, root);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_EQ(style.name, "F2");
  EXPECT_FLOAT_EQ(style.ttlValues.front(), st3fx::voiceLevel("F2"));
  EXPECT_TRUE(st3voice::contains(logs.infos("Supertonic3ResourceDownloader"), "Supertonic-3 voice F2 found in cache"));

  // Listed nowhere on the hub: missing after the download.
  testsupport::FakeHub empty;
  // Points downloads at a second hub that holds only M2.
  platform::env::set("REGISTRY_URL", empty.baseUrl());
  empty.addFile(repoId(), "voice_styles/M2.json", st3fx::voiceStyleJson("M2"));
  // M3 is not on this hub, so the download ends without the file and the check that follows fails.
  EXPECT_EQ(st3readback::errorMessage([&] { st3downloader::downloadVoiceStyle(Supertonic3Voice::m3, root); }),
            "Supertonic3 download failed: voice M3 missing after download");
  // A 404 on the folder listing fails the download itself, with the voice named in the message.
  empty.scriptListing(repoId(), "voice_styles", {testsupport::FakeHub::Reply::withStatus(404, "no")});
  const auto message = st3readback::errorMessage([&] { st3downloader::downloadVoiceStyle(Supertonic3Voice::m4, root); });
  EXPECT_EQ(message.rfind("Supertonic3 download failed: voice M4: ", 0), 0u) << message;
}

TEST_F(Supertonic3VoiceTest, StoreLoadsEachEstimatorVariantOnItsUnits) {
  // The cache is filled directly, so the store loads without the hub.
  fillCache();
  {
    // Buckets: none at load; the smallest that holds the latent, once.
    auto store = loadedStore(Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int8), ComputeUnits::cpuAndGPU);
    // Shared models run on the units given to the store.
    EXPECT_EQ(store->textEncoder()->configuration().computeUnits, ComputeUnits::cpuAndGPU);
    EXPECT_EQ(store->vocoder()->configuration().computeUnits, ComputeUnits::cpuAndGPU);
    EXPECT_TRUE(store->loadedBuckets().empty());
    // 129 exceeds the 128 bucket, so the 256 bucket is chosen and the latent is padded to 256.
    const auto first = store->vectorEstimator(129);
    EXPECT_EQ(first.paddedLength, 256);
    EXPECT_EQ(first.model->name(), "VectorEstimator_L256_int8");
    // The bucket runs on CPU and Neural Engine even though the store was given CPU and GPU.
    EXPECT_EQ(first.model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    const auto again = store->vectorEstimator(200);
    // A bucket is loaded once and reused for any length it can hold.
    EXPECT_EQ(again.model, first.model);
    EXPECT_EQ(store->vectorEstimator(1).paddedLength, 128);
    // Loaded buckets are listed in ascending order.
    EXPECT_EQ(store->loadedBuckets(), (std::vector<int64_t>{128, 256}));
    // 513 is past the largest bucket, 512, and the error points to a dynamic estimator instead.
    EXPECT_EQ(st3readback::errorMessage([&] { store->vectorEstimator(513); }),
              "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest ANE bucket 512; use a "
              "dynamic VectorEstimator");
    EXPECT_TRUE(st3voice::contains(logs.infos("Supertonic3ModelStore"),
                                   "Loaded VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc"));
    // A bucket gone from disk, or broken: the store's errors, nothing cached.
    fs::remove_all(modelFolder() / "VectorEstimatorVariants" / "VectorEstimator_L512_int8.mlmodelc");
    // The missing bucket is reported by its path relative to the model folder.
    EXPECT_EQ(st3readback::errorMessage([&] { store->vectorEstimator(300); }),
              "Supertonic3 model file not found: VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc");
    fs::create_directories(modelFolder() / "VectorEstimatorVariants" / "VectorEstimator_L512_int8.mlmodelc");
    // An empty bundle folder is reported as corrupted; only the prefix is checked.
    EXPECT_EQ(st3readback::errorMessage([&] { store->vectorEstimator(300); })
                  .rfind("Supertonic3 model appears corrupted: VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc (", 0),
              0u);
    // Neither failure adds to the loaded buckets.
    EXPECT_EQ(store->loadedBuckets(), (std::vector<int64_t>{128, 256}));
    // Unloading drops the buckets and leaves the store uninitialised.
    store->unload();
    EXPECT_TRUE(store->loadedBuckets().empty());
    EXPECT_EQ(st3readback::errorMessage([&] { store->textEncoder(); }),
              "Supertonic3 manager has not been initialized. Call initialize() first.");
  }
  {
    auto store = loadedStore(Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int6));
    const auto ve = store->vectorEstimator(700);
    // A dynamic estimator pads nothing: the length asked for comes back unchanged.
    EXPECT_EQ(ve.paddedLength, 700);
    EXPECT_EQ(ve.model->name(), "VectorEstimator_int6");
    // With units set to all, the dynamic estimator runs on CPU and GPU.
    EXPECT_EQ(ve.model->configuration().computeUnits, ComputeUnits::cpuAndGPU);
    store->unload();
    EXPECT_THROW(store->vectorEstimator(10), Supertonic3Error);
  }
  {
    auto store = loadedStore(Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8), ComputeUnits::cpuOnly);
    EXPECT_EQ(store->vectorEstimator(5).model->configuration().computeUnits, ComputeUnits::cpuOnly);
    auto buckets = loadedStore(Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int4), ComputeUnits::cpuOnly);
    // CPU-only applies to every estimator, buckets included, overriding their Neural Engine
    // placement.
    EXPECT_EQ(buckets->vectorEstimator(5).model->configuration().computeUnits, ComputeUnits::cpuOnly);
    EXPECT_EQ(buckets->durationPredictor()->configuration().computeUnits, ComputeUnits::cpuOnly);
  }
  {
    auto store = loadedStore(Supertonic3VectorEstimator::fp16Dynamic(), ComputeUnits::cpuAndNeuralEngine);
    const auto ve = store->vectorEstimator(3);
    EXPECT_EQ(ve.model->name(), "VectorEstimator");
    // The half-precision estimator keeps the units it was given, here CPU and Neural Engine.
    EXPECT_EQ(ve.model->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(store->unicodeIndexerURL(), modelFolder() / "unicode_indexer.json");
  }
}

TEST_F(Supertonic3VoiceTest, AnIncompleteOrInvalidConfigurationKeepsTheDefaults) {
  fillCache();
  // A config with no "ttl" section is incomplete, so the store keeps its defaults and logs one
  // warning.
  platform::files::writeAtomically(modelFolder() / "tts.json",
                                   R"({"ae": {"sample_rate": 22050, "base_chunk_size": 256}})");
  auto store = loadedStore(Supertonic3VectorEstimator::fp16Dynamic());
  EXPECT_EQ(store->config(), Supertonic3Config::defaults());
  const auto warnings = logs.warnings("Supertonic3ModelStore");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Failed to decode tts.json (", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("); using compile-time defaults"), std::string::npos);

  // A zero base chunk size is rejected the same way.
  platform::files::writeAtomically(
      modelFolder() / "tts.json",
      R"({"ae": {"sample_rate": 44100, "base_chunk_size": 0}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})");
  // The config is read at load, so the store is unloaded and loaded again to pick up the new file;
  // each bad file adds one warning.
  store->unload();
  store->loadIfNeeded();
  EXPECT_EQ(store->config(), Supertonic3Config::defaults());
  EXPECT_EQ(logs.warnings("Supertonic3ModelStore").size(), 2u);
}

TEST_F(Supertonic3VoiceTest, AChunkIsSpokenAsItsTaggedTextOnEveryEstimator) {
  fillCache();
  const std::string tagged = Supertonic3UnicodeProcessor::preprocess("Hello world", "en");
  // Pins the tagged text so that the expected ids and duration are known: 21 positions.
  ASSERT_EQ(tagged, "<en>Hello world.</en>");
  const auto expected = st3readback::idsOf(tagged);
  for (const auto ve : {Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8),
                        Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int4),
                        Supertonic3VectorEstimator::fp16Dynamic()}) {
    // Eight steps with style F4; each estimator kind must produce the same tones.
    const auto result = synthesizer(ve).infer("Hello world", "en", st3voice::style("F4"), 8, 1.0f);
    const float d = st3voice::predicted(tagged, 1.0f);
    // At speed 1 the duration is exactly the fixture's prediction.
    EXPECT_FLOAT_EQ(result.duration, d);
    // 21 positions of 2.5 steps: 53 latent steps, trimmed to the duration.
    EXPECT_EQ(result.samples.size(), static_cast<size_t>(d * 44100.0f));
    const auto heard = st3readback::hear(result.samples, expected);
    // The failure names the estimator, with "fp16" for the one that has no variant.
    EXPECT_EQ(heard.ids, expected) << ve.downloadVariant().value_or("fp16");
    // The median over a tone's windows, its partly covered edge windows
    // included, sits a little below the style's level; the neighbouring
    // styles (0.40, 0.50) fall outside this band.
    for (const double level : heard.levels) {
      EXPECT_GT(level, 0.86 * st3fx::voiceLevel("F4"));
      EXPECT_LT(level, 1.0 * st3fx::voiceLevel("F4"));
    }
  }
}

TEST_F(Supertonic3VoiceTest, SpeedStepsAndNoise) {
  fillCache();
  // Uses the default estimator, dynamic int8.
  auto synth = synthesizer();
  const std::string tagged = "<en>Hi.</en>";
  // The ids that the tones of "Hi" must read back as.
  const auto expected = st3readback::idsOf(tagged);
  // Speed scales the duration; a very fast one stops at 0.05 s (2205
  // samples, one latent step), a speed of 0.05 or below counts as 0.05.
  const auto fast = synth.infer("Hi", "en", st3voice::style(), 1, 2.0f);
  // At speed 2 the predicted duration is halved.
  EXPECT_FLOAT_EQ(fast.duration, st3voice::predicted(tagged, 2.0f));
  const auto fastest = synth.infer("Hi", "en", st3voice::style(), 1, 1000.0f);
  EXPECT_FLOAT_EQ(fastest.duration, 0.05f);
  EXPECT_EQ(fastest.samples.size(), 2205u);
  EXPECT_FLOAT_EQ(synth.infer("Hi", "en", st3voice::style(), 1, 0.01f).duration,
                  synth.infer("Hi", "en", st3voice::style(), 1, 0.05f).duration);

  // One step lands on the text; none leaves the noise, which speaks nothing of it.
  EXPECT_EQ(st3readback::hear(synth.infer("Hi", "en", st3voice::style(), 1, 1.0f).samples, expected).ids, expected);
  // With zero steps the output is the starting noise, which must not read back as the text.
  EXPECT_NE(st3readback::hear(synth.infer("Hi", "en", st3voice::style(), 0, 1.0f).samples, expected).ids, expected);

  // Unseeded: the samples differ from call to call, the tones do not; a
  // fixed source repeats itself exactly.
  const auto a = synth.infer("Hi", "en", st3voice::style(), 4, 1.0f);
  const auto b = synth.infer("Hi", "en", st3voice::style(), 4, 1.0f);
  // Without a fixed source, successive calls draw different noise and so give different samples.
  EXPECT_NE(a.samples, b.samples);
  EXPECT_EQ(st3readback::hear(a.samples, expected).ids, st3readback::hear(b.samples, expected).ids);
  // A source returning a constant makes the noise, and with it the samples, repeat exactly.
  synth.setRandomSource([] { return 0.25f; });
  EXPECT_EQ(synth.infer("Hi", "en", st3voice::style(), 4, 1.0f).samples,
            synth.infer("Hi", "en", st3voice::style(), 4, 1.0f).samples);

  // Refused before any model runs: a negative step count, a speed that is
  // not a number.
  EXPECT_EQ(st3readback::errorMessage([&] { synth.infer("Hi", "en", st3voice::style(), -1, 1.0f); }),
            "Supertonic3 vector_estimator inference failed: totalSteps must not be negative, got -1");
  // A NaN speed is reported by the duration stage; only the prefix is checked.
  const auto nan = st3readback::errorMessage([&] { synth.infer("Hi", "en", st3voice::style(), 1, std::nanf("")); });
  EXPECT_EQ(nan.rfind("Supertonic3 duration_predictor inference failed: invalid duration", 0), 0u) << nan;
}

TEST_F(Supertonic3VoiceTest, BucketsPadAndCropTheLatent) {
  fillCache();
  auto synth = synthesizer(Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int8));
  // 12 positions: L = 30, run at 128 and cropped back before the vocoder.
  const auto result = synth.infer("Hi", "en", st3voice::style(), 2, 1.0f);
  // Only the 128 bucket was needed and loaded.
  EXPECT_EQ(synth.store()->loadedBuckets(), std::vector<int64_t>{128});
  EXPECT_EQ(st3readback::hear(result.samples, st3readback::idsOf("<en>Hi.</en>")).ids, st3readback::idsOf("<en>Hi.</en>"));
  // After cropping, the output holds exactly the predicted duration in samples.
  EXPECT_EQ(result.samples.size(), static_cast<size_t>(result.duration * 44100.0f));
  EXPECT_LE(result.samples.size(), 30u * 3072u);
}

TEST_F(Supertonic3VoiceTest, ModelAndStyleFaultsAreReportedByStage) {
  fillCache();
  // Each case swaps one model for a fixture whose output has a different name, and the error names
  // the stage and the output it lacked.
  const struct {
    fs::path folder;
    fixtures::ModelBuilder model;
    std::string message;
  } cases[] = {
      {"", st3fx::durationPredictorModel("dur"), "Supertonic3 duration_predictor inference failed: missing 'duration' output"},
      {"", st3fx::textEncoderModel("emb"), "Supertonic3 text_encoder inference failed: missing 'text_emb' output"},
      {"VectorEstimatorVariants", st3fx::vectorEstimatorModel("VectorEstimator_int8", std::nullopt, false, "latent"),
       "Supertonic3 vector_estimator inference failed: missing 'denoised_latent' output"},
      {"", st3fx::vocoderModel("audio"), "Supertonic3 vocoder inference failed: missing 'wav' output"},
  };
  for (const auto& c : cases) {
    // The cache is rebuilt from the repository for each case, so only one model is wrong at a
    // time.
    fs::remove_all(modelFolder());
    fillCache();
    replaceModel(c.folder, c.model);
    auto synth = synthesizer();
    EXPECT_EQ(st3readback::errorMessage([&] { synth.infer("Hi", "en", st3voice::style(), 2, 1.0f); }), c.message);
  }
  fs::remove_all(modelFolder());
  fillCache();
  // A vocoder that renders less than the predicted duration: all of it is returned.
  replaceModel("", st3fx::vocoderModel("wav", 1000));
  auto synth = synthesizer();
  const auto shortOut = synth.infer("Hi", "en", st3voice::style(), 1, 1.0f);
  // "Hi" makes 30 latent steps, and the output is 30 times the 1000 given to this vocoder fixture.
  EXPECT_EQ(shortOut.samples.size(), 30u * 1000u);
  // A style whose values do not fill its dims.
  auto broken = st3voice::style();
  // One value short of 1 × 50 × 256. Loading accepted such a style; synthesis refuses it when the
  // tensor is built.
  broken.ttlValues.pop_back();
  const auto message = st3readback::errorMessage([&] { synth.infer("Hi", "en", broken, 1, 1.0f); });
  EXPECT_EQ(message.rfind("Supertonic3 tensor tensor shape mismatch: expected [1, 50, 256], got len=12799 (", 0), 0u)
      << message;
  // "#" is removed and the spaces collapse, which leaves nothing to speak.
  EXPECT_EQ(st3readback::errorMessage([&] { synth.infer("  # ", "en", st3voice::style(), 1, 1.0f); }),
            "Supertonic3 received empty text after normalization.");
  synth.store()->unload();
  // After unload, the synthesizer finds its store uninitialised.
  EXPECT_EQ(st3readback::errorMessage([&] { synth.infer("Hi", "en", st3voice::style(), 1, 1.0f); }),
            "Supertonic3 manager has not been initialized. Call initialize() first.");
}

TEST_F(Supertonic3VoiceTest, ManagerSpeaksChunkAfterChunkWithSilences) {
  // No fillCache here, so the manager starts with an empty cache.
  Supertonic3Manager manager(root, ComputeUnits::all, Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8));
  const auto style = st3voice::style("M3");
  EXPECT_FALSE(manager.isAvailable());
  // Synthesizing before initialize fails at once and makes no hub request.
  EXPECT_EQ(st3readback::errorMessage([&] { manager.synthesize("Hi", "en", style); }),
            "Supertonic3 manager has not been initialized. Call initialize() first.");
  EXPECT_EQ(hub.requestCount(), 0u);
  manager.cleanup();  // nothing to clean
  manager.initialize();
  // A second initialize changes nothing; the ready line is logged once.
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  const auto infos = logs.infos("Supertonic3Manager");
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Supertonic-3 ready (compute units: all)"), 1);
  EXPECT_EQ(st3readback::errorMessage([&] { manager.synthesize("   \n ", "en", style); }),
            "Supertonic3 received empty text after normalization.");

  // Three sentences of 50 characters: three chunks, two silences of 2205 samples.
  const std::string s1 = "Alpha bravo charlie delta echo foxtrot golf hotel.";
  const std::string s2 = "India juliet kilo lima mike november oscar papa q.";
  const std::string s3 = "Romeo sierra tango uniform victor whiskey x ray y.";
  // Each sentence is 50 characters; two of them with their space make 101, over the 70 limit, so
  // each becomes its own chunk.
  ASSERT_EQ(s1.size(), 50u);
  ASSERT_EQ(s2.size(), 50u);
  ASSERT_EQ(s3.size(), 50u);
  // Three steps, speed 1, and 0.05 s of silence between chunks.
  const auto result = manager.synthesize(s1 + " " + s2 + " " + s3, "en", style, 3, 1.0f, 0.05f);
  std::vector<int64_t> expected;
  // Two gaps of 0.05 s give 0.1 s and 2 × 2205 samples before any chunk is counted.
  float duration = 0.1f;
  size_t samples = 2 * 2205;
  for (const auto& s : {s1, s2, s3}) {
    const auto tagged = Supertonic3UnicodeProcessor::preprocess(s, "en");
    const auto ids = st3readback::idsOf(tagged);
    expected.insert(expected.end(), ids.begin(), ids.end());
    duration += st3voice::predicted(tagged, 1.0f);
    // Samples are truncated per chunk, so the expected count adds each chunk's own truncated
    // length.
    samples += static_cast<size_t>(st3voice::predicted(tagged, 1.0f) * 44100.0f);
  }
  EXPECT_NEAR(result.duration, duration, 1e-4);
  EXPECT_EQ(result.samples.size(), samples);
  EXPECT_EQ(st3readback::hear(result.samples, expected).ids, expected);

  // No silence, or a negative one: no gap and nothing taken off the duration.
  const auto joined = manager.synthesize(s1 + " " + s2, "en", style, 1, 1.0f, 0.0f);
  const auto negative = manager.synthesize(s1 + " " + s2, "en", style, 1, 1.0f, -0.5f);
  // A negative silence behaves like zero: same length, same duration.
  EXPECT_EQ(negative.samples.size(), joined.samples.size());
  EXPECT_FLOAT_EQ(negative.duration, joined.duration);
  // An infinite silence raises invalid_argument rather than the voice's error.
  EXPECT_THROW(manager.synthesize("Hi", "en", style, 1, 1.0f, INFINITY), std::invalid_argument);
  EXPECT_EQ(st3readback::errorMessage([&] { manager.synthesize("Hi", "zz", style); }).rfind(
                "Supertonic3 unsupported language 'zz'.", 0),
            0u);

  // cleanup makes the manager unavailable, and a later initialize brings it back on the same
  // cache.
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_THROW(manager.synthesize("Hi", "en", style), Supertonic3Error);
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
}

TEST_F(Supertonic3VoiceTest, ALongKoreanChunkIsSplitAndSpokenWhole) {
  fillCache();
  // Created from a cache that is already filled, on CPU only.
  auto manager = Supertonic3Manager::downloadAndCreate(root, ComputeUnits::cpuOnly,
                                                       Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int4));
  // 57 syllables of three jamo each: 171 scalars, past the encoder's 128.
  std::string text;
  // Six syllables cycled 57 times with no spaces, so the chunker has no word break to cut at.
  const char* syllables[] = {"\uB300", "\uD55C", "\uBBFC", "\uAD6D", "\uC11C", "\uC6B8"};
  for (int i = 0; i < 57; ++i) text += syllables[i % 6];
  const auto chunks = Supertonic3Manager::speechChunks(text, "ko");
  ASSERT_GT(chunks.size(), 1u);
  std::vector<int64_t> expected;
  for (const auto& c : chunks) {
    const auto ids = st3readback::idsOf(Supertonic3UnicodeProcessor::preprocess(c, "ko"));
    // Each piece must fit the encoder once tagged.
    ASSERT_LE(ids.size(), 128u);
    expected.insert(expected.end(), ids.begin(), ids.end());
  }
  const auto result = manager->synthesize(text, "ko", st3voice::style("F1"), 1, 1.0f, 0.1f);
  const auto heard = st3readback::hear(result.samples, expected);
  EXPECT_EQ(heard.ids, expected);
  // Every jamo of the text is spoken.
  std::string jamo;
  for (const auto& c : chunks) jamo += c;
  // Compared after NFKD, so the pieces together must decompose to exactly the text's jamo, with
  // none lost and none repeated.
  EXPECT_EQ(platform::text::nfkd(jamo), platform::text::nfkd(text));
}

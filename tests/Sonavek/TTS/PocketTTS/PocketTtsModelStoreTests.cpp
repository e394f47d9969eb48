// The PocketTTS resources and model store against the fake hub serving the
// fixture pack, and the synthesizer's model-store binding.
#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsModelStore.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Context.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

using namespace sonavek;
namespace fs = std::filesystem;
namespace R = PocketTtsResourceDownloader;

namespace {
namespace storetest {

// Log categories the tests read back through logs.infos and logs.messages; the store and the
// downloader each log under their own.
const std::string storeCategory = "PocketTtsModelStore";
const std::string downloaderCategory = "PocketTtsResourceDownloader";

// Runs body and returns the what() text of the first std::exception it throws; if nothing is
// thrown the test is marked failed and an empty string comes back, so an expected error that never
// happens shows as a failure rather than as a passing comparison.
std::string errorMessage(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// Exact whole-line match, not a substring search, so a log line must equal the expected text in
// full.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Fixture on the hub test base, which supplies the hub, root and logs used below; each test gets
// the fake hub serving the shared repository folder.
class PocketTtsStoreTest : public testkit::HubTest {
 protected:
  // The repository as the hub serves it: the english pack, the Mimi
  // encoder, a french_24l folder holding only constants, and files the pack
  // filter leaves out.
  static const fs::path& repository() {
    // Built once per process by a static-local lambda and shared by every test in the suite;
    // nothing here removes the folder.
    static const fs::path folder = [] {
      const auto dir = platform::paths::temporaryDirectory() / ("pocket-repo-" + platform::uuidString());
      // Six layers for the english pack; the later expectations of six cache keys and six voice
      // snapshot layers follow from this count.
      fixtures::pockettts::writePack(dir / "v2.1" / "english", 6);
      fixtures::pockettts::mimiEncoderModel().writeCompiled(dir);
      // french_24l receives only constants, so its stateful model file is absent and ensureModels
      // for it must fail.
      fixtures::writePocketTtsConstants(dir / "v2.1" / "french_24l", 24, 2);
      // Files the asset filter is expected to drop: a hidden dot file, a wav, an mlpackage's
      // weights and a plain constants folder, each written with dummy content.
      for (const char* extra : {"v2.1/english/.DS_Store", "v2.1/english/verify.wav",
                                "v2.1/english/old.mlpackage/Data/weights.bin", "v2.1/english/constants/x.bin"}) {
        fs::create_directories((dir / extra).parent_path());
        std::ofstream(dir / extra) << "skip me";
      }
      return dir;
    }();
    return folder;
  }
  // Base SetUp runs first so the hub exists before the repository is registered under the
  // PocketTTS repo id.
  void SetUp() override {
    testkit::HubTest::SetUp();
    hub.addFolder(repoId(), "", repository().string());
  }
  // remotePath maps the catalogue entry to the id the fake hub serves it under.
  static std::string repoId() { return remotePath(Repo::pocketTts); }
  // Local cache location of a language pack, root/Models/<repo folder>/v2.1/<language>, which is
  // the path ensureModels is expected to return.
  fs::path languageRoot(const std::string& language = "english") const {
    return root / "Models" / folderName(Repo::pocketTts) / "v2.1" / language;
  }
};

// One pack through three calls: a first download with filtering and pruning, a cached call that
// only backfills, and a cached call whose backfill fails.
TEST_F(PocketTtsStoreTest, PacksAreDownloadedFilteredPrunedAndThenFoundInTheCache) {
  // Only the other precision's step model in the cache: incomplete.
  fs::create_directories(languageRoot() / "flowlm_stepv2.mlmodelc");
  // fp16 on gpu needs flowlm_step.mlmodelc; the pre-made flowlm_stepv2 folder, which int8 on gpu
  // loads in a later test, does not satisfy it, so the pack is downloaded and the leftover is
  // pruned.
  const auto lang = R::ensureModels(PocketTtsLanguage::english, root, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
  EXPECT_EQ(lang, languageRoot());
  EXPECT_TRUE(fs::exists(lang / "flowlm_step.mlmodelc" / "coremldata.bin"));
  EXPECT_FALSE(fs::exists(lang / "flowlm_stepv2.mlmodelc"));
  EXPECT_TRUE(fs::exists(lang / "constants_bin" / "mimi_init_state" / "attn0_offset.bin"));
  for (const char* skipped : {".DS_Store", "verify.wav", "old.mlpackage", "constants"}) {
    EXPECT_FALSE(fs::exists(lang / skipped)) << skipped;
  }
  // The prune of flowlm_stepv2 is logged at info under the downloader category.
  EXPECT_TRUE(contains(logs.infos(downloaderCategory), "Removed unused PocketTTS variant on disk: flowlm_stepv2.mlmodelc"));

  // Complete: no download, only the backfill of a missing voice-start vector.
  fs::remove(lang / "constants_bin" / "bos_before_voice.bin");
  // Counting from zero so the single request checked below is the backfill fetch alone.
  hub.clearRequests();
  EXPECT_EQ(R::ensureModels(PocketTtsLanguage::english, root, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu), lang);
  // Exactly one request: the pack is found complete and only bos_before_voice.bin is fetched.
  EXPECT_EQ(hub.requestCount(), 1u);
  // 4096 bytes is 1024 four-byte values, the length checked for bosBeforeVoice in the repair test.
  EXPECT_EQ(fs::file_size(lang / "constants_bin" / "bos_before_voice.bin"), 4096u);
  EXPECT_TRUE(contains(logs.infos(downloaderCategory), "PocketTTS english (fp16) models found in cache"));
  EXPECT_TRUE(contains(logs.infos(downloaderCategory), "Wrote bos_before_voice.bin (4096 bytes)"));

  // A failed backfill is a warning; the pack is still returned.
  fs::remove(lang / "constants_bin" / "bos_before_voice.bin");
  // Only the backfill file gets a scripted 404; every other path keeps being served normally.
  hub.script(repoId(), "v2.1/english/constants_bin/bos_before_voice.bin",
             {testsupport::FakeHub::Reply::withStatus(404)});
  // The ane placement still returns the same language root, so placement does not change the pack
  // folder.
  EXPECT_EQ(R::ensureModels(PocketTtsLanguage::english, root, PocketTtsPrecision::fp16, PocketTtsModelPlacement::ane), lang);
  // The backfill failure is logged with the error log type, so it is read back with that type.
  const auto warnings = logs.messages(downloaderCategory, platform::system::LogType::error);
  ASSERT_FALSE(warnings.empty());
  // rfind at position 0 checks that the message starts with this prefix; the detail after the
  // colon is not pinned.
  EXPECT_EQ(warnings.back().rfind("Failed to backfill bos_before_voice.bin for english: ", 0), 0u) << warnings.back();
  EXPECT_NE(warnings.back().find("shipped snapshot voices are unaffected."), std::string::npos);
}

// Table of repository paths and whether shouldSkipAsset drops each one.
TEST_F(PocketTtsStoreTest, TheAssetFilter) {
  struct Case {
    const char* path;
    bool skip;
  };
  // A component named exactly constants is skipped even at top level or after doubled slashes,
  // while constantsx and constants_bin are kept, so the match is on a whole path component;
  // anything inside an mlpackage is skipped as well.
  for (const auto& c : {Case{"v2.1/english/constants_bin/tokenizer.model", false}, Case{"v2.1/english/constants/x", true},
                        Case{"a/b.mlpackage", true}, Case{"a/b.mlpackage/Data/weights.bin", true},
                        Case{"v2.1/english/.DS_Store", true}, Case{"v2.1/english/verify.wav", true},
                        Case{"constants", true}, Case{"v2.1//constants/", true}, Case{"v2.1/constantsx/y", false},
                        Case{"v2.1/english/flowlm_step.mlmodelc/model.json", false}}) {
    EXPECT_EQ(R::shouldSkipAsset(c.path), c.skip) << c.path;
  }
}

// A stateful pack whose model is not published fails with modelNotFound, a cached encoder makes no
// requests, and voices are fetched under a cleaned-up name.
TEST_F(PocketTtsStoreTest, StatefulPacksNeedTheirModelAndVoicesAndTheEncoderAreFetchedOnce) {
  // Expected path of the missing stateful model, which the error text embeds.
  const auto missing = languageRoot("french_24l") / "pocket_state.mlmodelc";
  try {
    // int8 with aneState for french_24l: the repository has the constants but no
    // pocket_state.mlmodelc.
    R::ensureModels(PocketTtsLanguage::french24L, root, PocketTtsPrecision::int8, PocketTtsModelPlacement::aneState);
    ADD_FAILURE() << "no error";
  } catch (const PocketTTSError& e) {
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::modelNotFound);
    EXPECT_EQ(e.text(), "pocket_state.mlmodelc is required for the `.aneState` placement but is not published upstream. "
                        "Install the Trial 23 multifunction artifact (tamsor bench_pipeline_mlstate, "
                        "pocket_flowlm_mf_state.mlmodelc) at " +
                            missing.string() + ".");
  }

  const auto encoder = R::ensureMimiEncoder(root);
  EXPECT_TRUE(fs::exists(encoder / "coremldata.bin"));
  // Cleared so the next call can prove zero hub traffic when the encoder is already on disk.
  hub.clearRequests();
  EXPECT_EQ(R::ensureMimiEncoder(root), encoder);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_TRUE(contains(logs.infos(downloaderCategory), "Mimi encoder found in cache"));

  const auto lang = languageRoot();
  // The name narr-ator fetches narrator.safetensors, so the hyphen is dropped from the file name.
  const auto voice = R::ensureVoice("narr-ator", PocketTtsLanguage::english, lang);
  EXPECT_EQ(hub.fileRequests(repoId(), "v2.1/english/constants_bin/narrator.safetensors").size(), 1u);
  ASSERT_TRUE(voice.cacheSnapshot);
  // Six snapshot layers, matching the six-layer pack written for the repository.
  EXPECT_EQ(voice.cacheSnapshot->layers.size(), 6u);
  hub.script(repoId(), "v2.1/english/constants_bin/ghost.safetensors", {testsupport::FakeHub::Reply::withStatus(404)});
  // Download errors carry the HTTP status and which voice and language were being fetched.
  EXPECT_EQ(errorMessage([&] { R::ensureVoice("ghost", PocketTtsLanguage::english, lang); }),
            "Unexpected response (status 404) while downloading ghost voice prompt (english)");
  // A name made only of dots and a hyphen is refused with a processing error quoting the name as
  // given.
  EXPECT_EQ(errorMessage([&] { R::ensureVoice("..-", PocketTtsLanguage::english, lang); }),
            "Processing failed: Invalid voice name: ..-");
}

// Each precision and placement pair is loaded and checked against the info lines naming the models
// it picked.
TEST_F(PocketTtsStoreTest, EachPlacementLoadsItsModelsKeysAndConstants) {
  struct Case {
    PocketTtsPrecision precision;
    PocketTtsModelPlacement placement;
    std::vector<std::string> lines;
  };
  // The expected log lines pin which files each pair chooses and the compute units passed;
  // aneState reports two functions of one model instead of separate files.
  const std::vector<Case> cases = {
      {PocketTtsPrecision::int8, PocketTtsModelPlacement::gpu,
       {"Loaded cond_prefill.mlmodelc (computeUnits=2)", "Loaded flowlm_stepv2.mlmodelc (computeUnits=2)",
        "Loaded mimi_decoder.mlmodelc (computeUnits=0)"}},
      {PocketTtsPrecision::fp16, PocketTtsModelPlacement::ane,
       {"Loaded cond_prefill_ane.mlmodelc (computeUnits=2)", "Loaded flowlm_step_ane.mlmodelc (computeUnits=3)",
        "Loaded flow_decoder_fused.mlmodelc (computeUnits=2)"}},
      {PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState,
       {"Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)",
        "Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)"}},
  };
  for (const auto& c : cases) {
    // Failures are traced with the placement's raw value so the failing case is identifiable.
    SCOPED_TRACE(std::string(rawValue(c.placement)));
    PocketTtsModelStore store(PocketTtsLanguage::english, root, c.precision, c.placement);
    store.loadIfNeeded();
    for (const auto& line : c.lines) EXPECT_TRUE(contains(logs.messages(storeCategory, platform::system::LogType::info), line)) << line;
    // Same folder for every case, so placement changes only which files inside it are loaded.
    EXPECT_EQ(store.repoDir(), languageRoot());
    EXPECT_EQ(store.constants().bosEmbedding.size(), 32u);
    EXPECT_EQ(store.mimiDecoderKeys().stateMapping.size(), 3u);
    // aneState has no cond models: hasCondPrefill is false and condStep throws, while the state
    // models are loaded with named functions.
    if (c.placement == PocketTtsModelPlacement::aneState) {
      EXPECT_FALSE(store.hasCondPrefill());
      EXPECT_EQ(errorMessage([&] { store.condStep(); }), "Model PocketTTS cond_step model not loaded not found");
      EXPECT_EQ(store.stateModels().prefill->configuration().functionName, std::optional<std::string>("prefill"));
    } else {
      // For the other placements cond_step and cond_prefill are the same loaded model and share
      // their layer keys.
      EXPECT_EQ(store.condStep(), store.condPrefill());
      EXPECT_EQ(store.condStepLayerKeys().cacheKeys.size(), 6u);
      EXPECT_EQ(store.condPrefillStepLayerKeys(), store.condStepLayerKeys());
      // Only the ane placement's flowlm keys include separate value cache keys.
      EXPECT_EQ(store.flowLMStepLayerKeys().vCacheKeys.has_value(), c.placement == PocketTtsModelPlacement::ane);
      EXPECT_EQ(errorMessage([&] { store.stateModels(); }), "Model PocketTTS state models not loaded not found");
    }
    // A second load does nothing.
    hub.clearRequests();
    store.loadIfNeeded();
    EXPECT_EQ(hub.requestCount(), 0u);
  }
}

// Every accessor throws before loadIfNeeded; then encoder availability, the per-name voice cache
// and cloning are exercised.
TEST_F(PocketTtsStoreTest, AccessorsBeforeLoadingVoicesAndTheEncoder) {
  PocketTtsModelStore store(PocketTtsLanguage::english, root, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
  const std::vector<std::pair<std::function<void()>, std::string>> absent = {
      {[&] { store.stateModels(); }, "PocketTTS state models not loaded"},
      {[&] { store.condStep(); }, "PocketTTS cond_step model not loaded"},
      {[&] { store.condPrefill(); }, "PocketTTS cond_prefill model not loaded"},
      {[&] { store.flowlmStep(); }, "PocketTTS flowlm_step model not loaded"},
      {[&] { store.flowDecoder(); }, "PocketTTS flow_decoder model not loaded"},
      {[&] { store.mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded"},
      {[&] { store.constants(); }, "PocketTTS constants not loaded"},
      {[&] { store.condStepLayerKeys(); }, "PocketTTS cond_step layer keys not discovered"},
      {[&] { store.flowLMStepLayerKeys(); }, "PocketTTS flowlm_step layer keys not discovered"},
      {[&] { store.mimiDecoderKeys(); }, "PocketTTS mimi_decoder keys not discovered"},
      {[&] { store.repoDir(); }, "PocketTTS repository not loaded"},
      {[&] { store.voiceData("narrator"); }, "PocketTTS repository not loaded"},
      {[&] { store.mimiEncoder(); }, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
      {[&] { store.cloneVoice(std::vector<float>(48000)); }, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
  };
  // Each message arrives wrapped as "Model <text> not found", so the table holds only the inner
  // text.
  for (const auto& [call, text] : absent) EXPECT_EQ(errorMessage(call), "Model " + text + " not found");
  // These two report absence by value instead of throwing.
  EXPECT_FALSE(store.hasCondPrefill());
  EXPECT_FALSE(store.condPrefillStepLayerKeys());

  // Downloading the encoder does not make it available to a store that has not loaded yet.
  R::ensureMimiEncoder(root);
  EXPECT_FALSE(store.isMimiEncoderAvailable());
  store.loadIfNeeded();
  // loadIfNeeded picks up the encoder now on disk.
  EXPECT_TRUE(store.isMimiEncoderAvailable());

  // One file read per voice name.
  const auto voice = store.voiceData("narrator");
  fs::rename(store.repoDir() / "constants_bin" / "narrator.safetensors", root / "aside.safetensors");
  EXPECT_EQ(store.voiceData("narrator"), voice);
  fs::rename(root / "aside.safetensors", store.repoDir() / "constants_bin" / "narrator.safetensors");

  // Cloning with the encoder: a recording's level becomes the voice's.
  store.loadMimiEncoderIfNeeded();
  std::vector<float> tone(48000);
  // A 48000-sample sine wave of amplitude 0.4.
  for (std::size_t n = 0; n < tone.size(); ++n) tone[n] = 0.4f * std::sin(0.2f * static_cast<float>(n));
  const auto cloned = store.cloneVoice(tone);
  // 48000 samples become a 25-row prompt.
  EXPECT_EQ(cloned.promptLength, 25);
  // Row 3 of the 1024-wide prompt, at the fixture's level column, carries the tone's amplitude 0.4
  // within 0.01.
  EXPECT_NEAR(cloned.audioPrompt[1024 * 3 + fixtures::pockettts::levelColumn], 0.4f, 0.01f);
}

// A load that fails on a corrupted manifest leaves the store unloaded, so a later call loads again
// once the file is restored.
TEST_F(PocketTtsStoreTest, AFailedLoadIsRetriedOnceTheBundleIsRepaired) {
  R::ensureModels(PocketTtsLanguage::english, root, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
  const fs::path manifest = languageRoot() / "mimi_decoder.mlmodelc" / "model.json";
  const std::string good = readFile(manifest);
  // Invalid JSON in the mimi decoder manifest makes loading throw.
  writeFile(manifest, "{ broken");
  PocketTtsModelStore store(PocketTtsLanguage::english, root, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
  EXPECT_NE(errorMessage([&] { store.loadIfNeeded(); }), "");
  // Keys stay unavailable after the failed load, so no partial result is exposed.
  EXPECT_NE(errorMessage([&] { store.mimiDecoderKeys(); }), "");
  writeFile(manifest, good);
  store.loadIfNeeded();
  // After the repair everything loads, including the 1024-value voice-start vector.
  EXPECT_EQ(store.mimiDecoderKeys().audioOutput, "audio_out");
  EXPECT_EQ(store.constants().bosBeforeVoice->size(), 1024u);
}

// The model store binding is per thread and lasts one withModelStore call, also when the body
// throws and when calls nest.
TEST(PocketTtsSynthesizerContextTest, BindingsArePerThreadAndEndWithTheCall) {
  // No root is given; these stores are only bound, never loaded, so no files are needed.
  PocketTtsModelStore a(PocketTtsLanguage::english, std::nullopt, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
  PocketTtsModelStore b(PocketTtsLanguage::german24L, std::nullopt, PocketTtsPrecision::int8, PocketTtsModelPlacement::ane);
  // With nothing bound, requireModelStore throws.
  EXPECT_EQ(errorMessage([] { PocketTtsSynthesizer::requireModelStore(); }),
            "Processing failed: PocketTtsSynthesizer requires a model store context.");
  PocketTtsLanguage seenA{}, seenB{};
  std::thread first([&] {
    // The sleep keeps the first binding alive while the second thread binds b, yet each thread
    // still sees its own store.
    seenA = PocketTtsSynthesizer::withModelStore(a, [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return PocketTtsSynthesizer::requireModelStore().language();
    });
  });
  std::thread second([&] {
    seenB = PocketTtsSynthesizer::withModelStore(b, [] { return PocketTtsSynthesizer::requireModelStore().language(); });
  });
  first.join();
  second.join();
  EXPECT_EQ(seenA, PocketTtsLanguage::english);
  EXPECT_EQ(seenB, PocketTtsLanguage::german24L);
  // The main thread never saw either thread's binding.
  EXPECT_EQ(PocketTtsSynthesizer::Context::modelStore(), nullptr);
  // A throwing body's exception propagates unchanged and the binding is still removed.
  EXPECT_EQ(errorMessage([&] {
              PocketTtsSynthesizer::withModelStore(a, []() -> int { throw std::runtime_error("inside"); });
            }),
            "inside");
  EXPECT_EQ(PocketTtsSynthesizer::Context::modelStore(), nullptr);
  // Nested bindings restore the outer one.
  PocketTtsSynthesizer::withModelStore(a, [&] {
    // Once the inner call returns, the outer binding to a is back.
    PocketTtsSynthesizer::withModelStore(b, [] {});
    EXPECT_EQ(PocketTtsSynthesizer::Context::modelStore(), &a);
  });
}

}  // namespace storetest
}  // namespace

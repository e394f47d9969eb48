// The offline Unified recogniser: window layout, transcription of rendered
// recordings across seams, the streaming interface and loading.

#include "Sonavek/Unified/UnifiedAsrManager.hpp"
#include "Sonavek/Unified/UnifiedBatchLayout.hpp"
#include "Sonavek/Unified/UnifiedModelFiles.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "tests/Sonavek/Shared/Download/BrokenCacheRecovery.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/Sonavek/Unified/UnifiedTestSupport.hpp"

#include "Platform/ML/PredictionFailureHook.hpp"

#include <gtest/gtest.h>

namespace sonavek {
namespace {

using namespace unitest;

// Checks how recordings are cut into windows. For this preset a window is 239360 samples and the
// stride is the window minus the 32000-sample overlap, 239360 − 32000 = 207360. The cases show the
// rules: a total of zero or less gives no windows, and a total up to one window gives a single
// start at 0. One sample more, 239361, adds a start at 207360. 446720 is 207360 + 239360, so the
// second window ends exactly at the end, and 446721 needs a third start at 2 × 207360 = 414720.
TEST(UnifiedBatchLayout, WindowsOfJustUnderFifteenSecondsOverlappingByTwo) {
  const UnifiedBatchLayout layout{unifiedPreset(13, 13)};
  EXPECT_EQ(layout.windowSamples(), 239360);
  EXPECT_EQ(layout.overlapSamples(), 32000);
  EXPECT_EQ(layout.strideSamples(), 207360);
  struct Case {
    int64_t total;
    std::vector<int64_t> starts;
  };
  for (const Case& c : std::vector<Case>{{0, {}},
                                         {-3, {}},
                                         {1, {0}},
                                         {239360, {0}},
                                         {239361, {0, 207360}},
                                         {240000, {0, 207360}},
                                         {446720, {0, 207360}},
                                         {446721, {0, 207360, 414720}}}) {
    // The total is streamed into the failure message so a broken case names itself.
    EXPECT_EQ(layout.chunkStarts(c.total), c.starts) << c.total;
  }
}

// Covers how a configuration is passed on to the encoder. With an int8 encoder and default compute
// units, the configuration is replaced by one aimed at the CPU and Neural Engine. An fp16 encoder,
// or an explicit cpuAndGPU choice, passes through unchanged.
TEST(UnifiedModelFiles, AnInt8EncoderAskedForAllUnitsGoesToCpuAndNeuralEngine) {
  using platform::ml::ComputeUnits;
  platform::ml::ModelConfiguration all;
  all.allowLowPrecisionAccumulationOnGPU = true;
  all.predictionThreads = 9;  // never the default (at most 8)
  // `all` keeps its default compute units but has two other fields changed, so the checks below
  // can tell a rebuilt configuration from an edited copy.
  const auto steered = UnifiedModelFiles::encoderConfiguration(UnifiedEncoderPrecision::int8, all);
  EXPECT_EQ(steered.computeUnits, ComputeUnits::cpuAndNeuralEngine);
  // A fresh configuration: nothing else of the given one.
  EXPECT_FALSE(steered.allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(steered.predictionThreads, platform::ml::ModelConfiguration{}.predictionThreads);
  // Whole-configuration equality: fp16 leaves every field as given, including the 9 threads and
  // the GPU flag.
  EXPECT_EQ(UnifiedModelFiles::encoderConfiguration(UnifiedEncoderPrecision::fp16, all), all);
  platform::ml::ModelConfiguration gpu = all;
  gpu.computeUnits = ComputeUnits::cpuAndGPU;
  // An explicit GPU choice is respected even for int8, so the steering only replaces the default
  // compute units.
  EXPECT_EQ(UnifiedModelFiles::encoderConfiguration(UnifiedEncoderPrecision::int8, gpu), gpu);
  EXPECT_EQ(UnifiedModelFiles::cpuOnlyConfiguration().computeUnits, ComputeUnits::cpuOnly);

  // A given configuration is kept as it is.
  platform::ml::ModelConfiguration base;
  // An explicit base configuration with an int8 encoder; after loading, mlConfiguration must still
  // report exactly `base`.
  UnifiedAsrManager manager(base, unifiedPreset(13, 13), UnifiedEncoderPrecision::int8);
  manager.loadModelsFrom(unifiedSet());
  EXPECT_EQ(manager.mlConfiguration(), base);
}

// Builds a loaded manager with no configuration, the 13/13 preset and the int8 encoder, reading
// from the fixture set that is shared across the process.
std::unique_ptr<UnifiedAsrManager> loadedBatch() {
  auto manager = std::make_unique<UnifiedAsrManager>(std::nullopt, unifiedPreset(13, 13), UnifiedEncoderPrecision::int8);
  manager->loadModelsFrom(unifiedSet());
  return manager;
}

// Transcribes recordings rendered from known words and checks every token's id, frame, duration
// and confidence, then the joined text.
TEST(UnifiedAsrManager, RenderedRecordingsTranscribeExactlyWithGlobalFrames) {
  auto manager = std::make_unique<UnifiedAsrManager>(std::nullopt, unifiedPreset(13, 13), UnifiedEncoderPrecision::int8);
  manager->loadModelsFrom(unifiedSet());
  // 5 s, 20 s and 45 s: one, two and four windows; words repeat across seams.
  for (const auto& [count, seed] : std::vector<std::pair<size_t, unsigned>>{{10, 1}, {41, 2}, {93, 3}}) {
    const auto words = unifiedWords(count, seed);
    const auto samples = uni::renderWords(words);
    // Tokens come out in spoken order, one per word, even where a seam's overlap covers the same
    // word twice.
    const auto tokens = manager->transcribeTokens(samples);
    ASSERT_EQ(tokens.size(), words.size()) << count;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(tokens[i].token, uni::wordTokenId(*tone::wordIndex(words[i]))) << count << " word " << i;
      // The timestamp is a frame index counted from the start of the whole recording, not from the
      // start of its window, so later windows must add their own offset.
      EXPECT_EQ(tokens[i].timestamp, tone::burstStartFrame(i)) << count << " word " << i;
      EXPECT_EQ(tokens[i].duration, 0);
      EXPECT_GT(tokens[i].confidence, 0.99f);
    }
    // transcribe gives the same words as text, following the joining rule of unifiedText.
    EXPECT_EQ(manager->transcribe(samples), unifiedText(words)) << count;
  }
  // Empty input yields an empty string rather than an error.
  EXPECT_EQ(manager->transcribe(std::vector<float>{}), "");
}

// Checks the streaming interface of the batch manager, which collects audio and transcribes only
// on finish.
TEST(UnifiedAsrManager, FinishTranscribesTheCollectionAndCallsBackOnce) {
  const auto owner = loadedBatch();
  auto& manager = *owner;
  std::vector<std::string> calls;
  manager.setPartialTranscriptCallback([&](const std::string& t) { calls.push_back(t); });
  // finish with nothing collected returns "" and still calls the callback once, with "".
  EXPECT_EQ(manager.finish(), "");
  EXPECT_EQ(calls, (std::vector<std::string>{""}));
  const auto words = unifiedWords(30, 7);
  const auto samples = uni::renderWords(words);
  // Feeds 4000-sample blocks, a quarter second at 16 kHz. The min trims the last block to what is
  // left.
  for (size_t at = 0; at < samples.size(); at += 4000) {
    const size_t n = std::min<size_t>(4000, samples.size() - at);
    manager.appendAudio(unifiedBuffer(samples.data() + at, n));
    manager.processBufferedAudio();
  }
  // processBufferedAudio decodes nothing here: the partial stays empty and every appended sample
  // is still held.
  EXPECT_EQ(manager.getPartialTranscript(), "");
  EXPECT_EQ(manager.bufferedSampleCount(), samples.size());
  // finish transcribes everything collected, makes the second and only other callback, and empties
  // the buffer.
  EXPECT_EQ(manager.finish(), unifiedText(words));
  EXPECT_EQ(calls, (std::vector<std::string>{"", unifiedText(words)}));
  // The final text stays readable as the partial transcript until reset clears it.
  EXPECT_EQ(manager.getPartialTranscript(), unifiedText(words));
  EXPECT_EQ(manager.bufferedSampleCount(), 0u);
  manager.reset();
  EXPECT_EQ(manager.getPartialTranscript(), "");
  EXPECT_EQ(manager.displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
}

// A window that fails during finish must lose no audio, so a second finish can succeed.
TEST(UnifiedAsrManager, AFailedWindowKeepsTheAudioForARetry) {
  const auto owner = loadedBatch();
  auto& manager = *owner;
  const auto words = unifiedWords(41, 11);
  const auto samples = uni::renderWords(words);
  manager.appendAudio(unifiedBuffer(samples.data(), samples.size()));
  {
    // The predicate fails the second encoder prediction made inside this scope. The 41-word
    // recording spans two windows, so the second window fails after the first has run.
    platform::ml::ScopedPredictionFailure failure("parakeet_unified_encoder_int8", [](int64_t n) { return n == 2; });
    EXPECT_ANY_THROW(manager.finish());
  }
  // After the throw, every sample is still buffered and no partial text has been published.
  EXPECT_EQ(manager.bufferedSampleCount(), samples.size());
  EXPECT_EQ(manager.getPartialTranscript(), "");
  // With the failure scope closed, the retry gives the full text.
  EXPECT_EQ(manager.finish(), unifiedText(words));
}

// Checks behaviour before loading, after cleanup and after reloading.
TEST(UnifiedAsrManager, NothingWorksBeforeLoadingAndCleanupUnloads) {
  UnifiedAsrManager manager(std::nullopt, unifiedPreset(13, 13), UnifiedEncoderPrecision::fp16);
  // With no configuration given, an fp16 manager uses the CPU and Neural Engine and allows
  // low-precision GPU accumulation.
  EXPECT_EQ(manager.mlConfiguration().computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
  const std::vector<float> second(16000, 0.0f);
  // Use before loading must throw ASRError of kind notInitialized; reaching ADD_FAILURE means
  // nothing was thrown.
  try {
    manager.transcribe(second);
    ADD_FAILURE() << "no error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
  }
  manager.loadModelsFrom(unifiedSet());
  const auto words = unifiedWords(6, 5);
  EXPECT_EQ(manager.transcribe(uni::renderWords(words)), unifiedText(words));
  // cleanup unloads the models, so transcribe throws again until the next load, after which the
  // same words transcribe as before.
  manager.cleanup();
  EXPECT_THROW(manager.transcribe(second), ASRError);
  manager.loadModelsFrom(unifiedSet());
  EXPECT_EQ(manager.transcribe(uni::renderWords(words)), unifiedText(words));
}

class UnifiedBatchHubTest : public testkit::HubTest {};

// Loads from a base folder, from a partly downloaded folder and from the default cache.
TEST_F(UnifiedBatchHubTest, CachedCompleteFoldersLoadAndIncompleteOnesAreDownloaded) {
  // Complete: no request at all.
  const fs::path base = root / "models";
  const fs::path folder = base / "parakeet-unified-en-0.6b";
  // The models sit in a subfolder of `base` named after the model; loadModels(base) looks there.
  copyUnifiedSet(folder);
  {
    UnifiedAsrManager manager(std::nullopt, unifiedPreset(13, 13), UnifiedEncoderPrecision::int8);
    manager.loadModels(base);
    EXPECT_EQ(hub.requestCount(), 0u);
    const auto infos = logs.infos("UnifiedOffline");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Using cached Parakeet Unified offline models at " + folder.string()),
              infos.end());
    // The last info line reports the 15 s window and 2 s overlap.
    EXPECT_EQ(infos.back(), "Parakeet Unified offline models loaded (15 s window, 2 s overlap).");
  }
  // An interrupted download left the encoder but not the joint: the
  // download fetches what is missing and the load succeeds.
  const fs::path served = root / "served";
  copyUnifiedSet(served);
  // From here the hub serves a full copy under this repository name, so missing parts can be
  // fetched.
  hub.addFolder("Quellmark/parakeet-unified-en-0.6b-coreml", "", served.string());
  // Deleting the joint model leaves the cached folder incomplete, which must trigger a download.
  fs::remove_all(folder / "parakeet_unified_joint_decision_single_step.mlmodelc");
  UnifiedAsrManager manager(std::nullopt, unifiedPreset(13, 13), UnifiedEncoderPrecision::int8);
  manager.loadModels(base);
  EXPECT_GT(hub.requestCount(), 0u);
  const auto infos = logs.infos("UnifiedOffline");
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Downloading Parakeet Unified offline models to " + base.string() + "..."),
            infos.end());
  EXPECT_TRUE(fs::exists(folder / "parakeet_unified_joint_decision_single_step.mlmodelc"));
  const auto words = unifiedWords(8, 9);
  EXPECT_EQ(manager.transcribe(uni::renderWords(words)), unifiedText(words));

  // The default folder: the model cache, filled from the hub.
  UnifiedAsrManager fresh(std::nullopt, unifiedPreset(13, 13), UnifiedEncoderPrecision::fp16);
  // With no folder given, the models are fetched into the application support folder. The fp16
  // encoder is the file without the int8 suffix.
  fresh.loadModels();
  EXPECT_TRUE(fs::exists(platform::paths::applicationSupport() / "Sonavek" / "Models" / "parakeet-unified-en-0.6b" /
                         "parakeet_unified_encoder.mlmodelc"));
  EXPECT_EQ(fresh.transcribe(uni::renderWords(words)), unifiedText(words));
  // The default cache is shared, so it is removed to keep later tests from finding it.
  fs::remove_all(platform::paths::applicationSupport() / "Sonavek" / "Models" / "parakeet-unified-en-0.6b");
}

// The broken-cache helper gets a way to fill the folder, the decoder as the part to break, and a
// loader that builds a fresh int8 manager and checks one transcription.
TEST_F(UnifiedBatchHubTest, ABrokenCachedFolderIsFetchedAgainOnceButNotOffline) {
  const fs::path base = root / "models";
  const fs::path folder = base / "parakeet-unified-en-0.6b";
  const fs::path served = root / "served";
  copyUnifiedSet(served);
  hub.addFolder("Quellmark/parakeet-unified-en-0.6b-coreml", "", served.string());
  const auto words = unifiedWords(8, 9);
  testkit::expectBrokenCacheRecovery(hub, logs, folder, [&] { copyUnifiedSet(folder); },
                                     folder / "parakeet_unified_decoder.mlmodelc", [&] {
                                       UnifiedAsrManager m(std::nullopt, unifiedPreset(13, 13),
                                                           UnifiedEncoderPrecision::int8);
                                       m.loadModels(base);
                                       EXPECT_EQ(m.transcribe(uni::renderWords(words)), unifiedText(words));
                                     });
}

// Removing any one of the decoder, the vocabulary or the int8 encoder must fail the load and leave
// the manager unusable.
TEST(UnifiedAsrManager, AMissingFileFailsTheLoad) {
  for (const std::string missing : {"parakeet_unified_decoder.mlmodelc", "vocab.json", "parakeet_unified_encoder_int8.mlmodelc"}) {
    // A uuid-named folder per case, so the cases never share a damaged copy.
    const fs::path folder = platform::paths::temporaryDirectory() / ("unified-missing-" + platform::uuidString());
    copyUnifiedSet(folder);
    fs::remove_all(folder / missing);
    UnifiedAsrManager manager(std::nullopt, unifiedPreset(13, 13), UnifiedEncoderPrecision::int8);
    EXPECT_ANY_THROW(manager.loadModelsFrom(folder)) << missing;
    // A failed load leaves nothing half-loaded: transcribe still throws ASRError.
    EXPECT_THROW(manager.transcribe(std::vector<float>(1000, 0.0f)), ASRError) << missing;
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace sonavek

/*
 * Exercises OfflineDiarizerModels::load against either a fake model hub that serves compiled
 * fixture models or a scripted loader hook that stands in for the hub. The scripted hook records
 * every call, so tests can check three things. First, the two load groups: three models on the
 * configured compute units, then FBank on CPU only. Second, the directory and variant passed.
 * Third, how failures are retried, purged or passed on. Other cases cover how the PLDA psi vector
 * is found and decoded from plda-parameters.json. TearDown clears the loader hook and offline
 * mode, which are process-wide, so no test leaks them into the next.
 */
#include "Sonavek/Diarizer/Offline/OfflineDiarizerModels.hpp"

#include "Platform/Core/Error.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Names of the first load group in the exact order the loader must request them; tests compare
// whole vectors, so a reordering fails them.
const std::vector<std::string> kFirstGroup = {"Segmentation.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"};
// Loaded on its own in a second call, always with CPU-only compute units whatever the caller
// configured.
const std::vector<std::string> kSecondGroup = {"FBank.mlmodelc"};

class OfflineDiarizerModelsTest : public testkit::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // Scripted steps and the fake hub both read the compiled fixture models from here.
    compiled = fixtures::speakers::writeOfflineModels(root / "fixture");
    cpu.computeUnits = ComputeUnits::cpuOnly;
  }
  void TearDown() override {
    // An empty function removes the test hook so the next test reaches the real hub path again.
    OfflineDiarizerModels::setHubLoaderForTesting({});
    ModelHub::setOfflineMode(false);
    HubTest::TearDown();
  }

  fs::path models() const { return root / "models"; }
  // The diarizer cache folder under the models root; a purge deletes it, which the stray file
  // reveals.
  fs::path cacheFolder() const { return models() / folderName(Repo::diarizer); }
  // Registers the compiled fixture folder at the diarizer's remote path, so unscripted loads
  // really download.
  void serve() { hub.addFolder(remotePath(Repo::diarizer), "", compiled.string()); }
  // The stray file is needed by no model, so its survival shows whether the cache folder was
  // deleted.
  fs::path seedStray() {
    const fs::path stray = cacheFolder() / "stray.txt";
    writeFile(stray, "left by an earlier run");
    return stray;
  }

  // One recorded loader invocation: what was asked for, where, on which units and with which
  // variant.
  struct Call {
    std::vector<std::string> names;
    fs::path directory;
    ComputeUnits units;
    std::optional<std::string> variant;
  };
  using Step = std::function<ModelHub::LoadedModels(const std::vector<std::string>& names)>;
  // Each single attempt runs the next step; the psi file goes where the
  // hub would put it.
  void scriptLoads(std::vector<Step> steps) {
    // Held in a shared_ptr so the copyable hook lambda shares one step list that outlives this
    // call.
    auto shared = std::make_shared<std::vector<Step>>(std::move(steps));
    OfflineDiarizerModels::setHubLoaderForTesting(
        [this, shared](Repo repo, const std::vector<std::string>& names, const fs::path& directory, ComputeUnits units,
                       const std::optional<std::string>& variant, const OfflineDiarizerModels::ProgressHandler&) {
          EXPECT_EQ(repo, Repo::diarizer);
          calls.push_back({names, directory, units, variant});
          // calls already holds the new entry, so call n runs step n-1; once the steps run out,
          // the last one repeats. With {succeed()} both groups succeed; with {succeed(), fail} the
          // first group loads, and the second and any later call fail.
          return (*shared)[std::min(calls.size(), shared->size()) - 1](names);
        });
  }
  ModelHub::LoadedModels loadNamed(const std::vector<std::string>& names) const {
    ModelHub::LoadedModels out;
    // Loads only the names requested, so each group gets its own subset of the compiled models.
    for (const auto& n : names) out[n] = platform::ml::Model::load(compiled / n);
    return out;
  }
  Step succeed() const {
    return [this](const std::vector<std::string>& names) { return loadNamed(names); };
  }
  void placePsi(const fs::path& folder, const std::string& text) const { writeFile(folder / "plda-parameters.json", text); }

  fs::path compiled;
  platform::ml::ModelConfiguration cpu;
  std::vector<Call> calls;
};

// Returns the message of any thrown std::exception, or an empty string when nothing throws, so an
// expected "" means the load succeeded.
std::string thrownMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return platform::messageOf(e);
  }
  return "";
}

TEST_F(OfflineDiarizerModelsTest, DownloadsTheOfflineSetAndLoadsItInTwoGroups) {
  serve();
  std::atomic<int> reports{0};
  platform::ml::ModelConfiguration ane;
  ane.computeUnits = ComputeUnits::cpuAndNeuralEngine;
  // The atomic counter only proves that the progress handler was called at least once during the
  // download.
  const auto set = OfflineDiarizerModels::load(models(), ane, [&](const DownloadProgress&) { ++reports; });
  ASSERT_TRUE(set.segmentationModel && set.fbankModel && set.embeddingModel && set.pldaRhoModel);
  EXPECT_EQ(set.segmentationModel->name(), "Segmentation");
  EXPECT_EQ(set.embeddingModel->name(), "Embedding");
  EXPECT_EQ(set.pldaRhoModel->name(), "PldaRho");
  EXPECT_EQ(set.fbankModel->name(), "FBank");
  // The three-model group takes the configured units, while FBank is forced to CPU only.
  EXPECT_EQ(set.segmentationModel->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(set.fbankModel->configuration().computeUnits, ComputeUnits::cpuOnly);
  const auto psi = fixtures::speakers::pldaPsi();
  ASSERT_EQ(set.pldaPsi.size(), psi.size());
  // The fixture psi is float data, and the loaded vector holds the same values widened to double.
  for (size_t i = 0; i < psi.size(); ++i) EXPECT_EQ(set.pldaPsi[i], static_cast<double>(psi[i]));
  EXPECT_GT(set.compilationDuration, 0.0);
  EXPECT_GT(reports.load(), 0);
  EXPECT_TRUE(fs::exists(cacheFolder() / "plda-parameters.json"));
  const auto infos = logs.infos("OfflineDiarizerModels");
  EXPECT_THAT(infos, Contains("Loading offline diarization models from " + models().string()));
  // The ready line prints compile time with two decimals and each compute unit with a leading dot.
  EXPECT_THAT(infos, Contains(::testing::MatchesRegex(
                         "Offline diarization models ready \\(compile: [0-9]+\\.[0-9][0-9]s, computeUnits: "
                         "segmentation/embedding/plda=\\.cpuAndNeuralEngine, fbank=\\.cpuOnly\\)")));

  // Cached: a second load asks the hub for nothing.
  hub.clearRequests();
  // A different configuration still reuses the cached folder, so the fake hub sees no request.
  const auto again = OfflineDiarizerModels::load(models(), cpu);
  EXPECT_EQ(again.pldaPsi, set.pldaPsi);
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(OfflineDiarizerModelsTest, GroupsUnitsVariantAndReadyLine) {
  placePsi(models(), fixtures::speakers::pldaParametersJson({1.5f}));
  struct Case {
    std::optional<ComputeUnits> configured;
    ComputeUnits firstGroup;
    const char* name;
  };
  // No configuration means the first group uses all units. An unnamed enum value passes through
  // unchanged and is logged as ".unknown".
  const std::vector<Case> cases = {{std::nullopt, ComputeUnits::all, ".all"},
                                   {ComputeUnits::cpuOnly, ComputeUnits::cpuOnly, ".cpuOnly"},
                                   {ComputeUnits::cpuAndGPU, ComputeUnits::cpuAndGPU, ".cpuAndGPU"},
                                   {ComputeUnits::cpuAndNeuralEngine, ComputeUnits::cpuAndNeuralEngine,
                                    ".cpuAndNeuralEngine"},
                                   {static_cast<ComputeUnits>(9), static_cast<ComputeUnits>(9), ".unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    // A fresh capture per case keeps an earlier case's ready line from satisfying this case's
    // check.
    testkit::LogCapture caseLogs;
    scriptLoads({succeed()});
    std::optional<platform::ml::ModelConfiguration> configuration;
    if (c.configured) {
      configuration.emplace();
      configuration->computeUnits = *c.configured;
    }
    const auto set = OfflineDiarizerModels::load(models(), configuration);
    EXPECT_EQ(set.pldaPsi, std::vector<double>{1.5});
    // Exactly one loader call per group when nothing fails.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].names, kFirstGroup);
    EXPECT_EQ(calls[0].units, c.firstGroup);
    EXPECT_EQ(calls[1].names, kSecondGroup);
    EXPECT_EQ(calls[1].units, ComputeUnits::cpuOnly);
    for (const auto& call : calls) {
      EXPECT_EQ(call.directory, models());
      // Both groups use the same models directory and the "offline" variant.
      EXPECT_EQ(call.variant, std::optional<std::string>("offline"));
    }
    EXPECT_THAT(caseLogs.infos("OfflineDiarizerModels"),
                Contains(HasSubstr(std::string("segmentation/embedding/plda=") + c.name + ", fbank=.cpuOnly)")));
  }
}

TEST_F(OfflineDiarizerModelsTest, WithoutAFolderTheModelsRootIsUsed) {
  // Without a folder, the load uses the Sonavek Models directory under application support.
  EXPECT_EQ(OfflineDiarizerModels::defaultModelsDirectory(), platform::paths::applicationSupport() / "Sonavek" / "Models");
  placePsi(OfflineDiarizerModels::defaultModelsDirectory(), fixtures::speakers::pldaParametersJson({2.0f}));
  scriptLoads({succeed()});
  const auto set = OfflineDiarizerModels::load(std::nullopt, cpu);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].directory, OfflineDiarizerModels::defaultModelsDirectory());
  EXPECT_THAT(logs.infos("OfflineDiarizerModels"),
              Contains("Loading offline diarization models from " +
                       OfflineDiarizerModels::defaultModelsDirectory().string()));
  // This directory lies outside the test root, so the psi file is removed by hand.
  fs::remove(OfflineDiarizerModels::defaultModelsDirectory() / "plda-parameters.json");
}

// Offline mode, cancellation, purge and retry, second failure: in either
// group, each with its attempts, cache folder and lines.
TEST_F(OfflineDiarizerModelsTest, EachGroupRecoversOnce) {
  // The psi file is present so that only the scripted loader decides each outcome.
  placePsi(models(), fixtures::speakers::pldaParametersJson({1.0f}));
  const auto fail = [](const std::string& what) -> Step {
    return [what](const std::vector<std::string>&) -> ModelHub::LoadedModels {
      throw platform::SystemError("Test", 1, what);
    };
  };
  const Step cancel = [](const std::vector<std::string>&) -> ModelHub::LoadedModels {
    throw platform::CancellationError();
  };
  // Built from a fresh CancellationError so the expectation follows whatever message that type
  // gives.
  const std::string cancelled = platform::messageOf(platform::CancellationError());
  struct Case {
    const char* what;
    bool offline;
    std::vector<Step> steps;
    std::vector<std::vector<std::string>> attempts;
    int purges;  // 0 or 1: the stray file is gone after one purge
    const char* thrown;
    const char* warning;
    const char* info;
  };
  // In offline mode, a failure neither retries nor purges, and a warning is logged. A cancellation
  // leaves the cache in place and logs an info line. Any other failure purges once and retries
  // only the failed group, so a second-group retry does not repeat the first group. If the retry
  // also fails, its own message is thrown.
  const std::vector<Case> cases = {
      {"offline, first group", true, {fail("first")}, {kFirstGroup}, 0, "first",
       "Offline mode: load failed and re-download blocked. first", nullptr},
      {"offline, second group", true, {succeed(), fail("fbank")}, {kFirstGroup, kSecondGroup}, 0, "fbank",
       "Offline mode: load failed and re-download blocked. fbank", nullptr},
      {"cancelled", false, {cancel}, {kFirstGroup}, 0, cancelled.c_str(), nullptr,
       "Load cancelled; preserving model cache. "},
      {"cancelled, second group", false, {succeed(), cancel}, {kFirstGroup, kSecondGroup}, 0, cancelled.c_str(),
       nullptr, "Load cancelled; preserving model cache. "},
      {"first group retried", false, {fail("first"), succeed()}, {kFirstGroup, kFirstGroup, kSecondGroup}, 1,
       nullptr, "First load failed: first", "Deleting cache and re-downloading\u2026"},
      {"second group retried", false, {succeed(), fail("fbank"), succeed()},
       {kFirstGroup, kSecondGroup, kSecondGroup}, 1, nullptr, "First load failed: fbank",
       "Deleting cache and re-downloading\u2026"},
      {"retry fails", false, {fail("first"), fail("second")}, {kFirstGroup, kFirstGroup}, 1, "second",
       "First load failed: first", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    testkit::LogCapture caseLogs;
    const fs::path stray = seedStray();
    ModelHub::setOfflineMode(c.offline);
    scriptLoads(c.steps);
    // Offline mode is switched off right after the load, so the next case and TearDown start
    // online.
    const std::string thrown = thrownMessage([&] { OfflineDiarizerModels::load(models(), cpu); });
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(thrown, c.thrown ? c.thrown : "");
    std::vector<std::vector<std::string>> attempts;
    for (const auto& call : calls) attempts.push_back(call.names);
    EXPECT_EQ(attempts, c.attempts);
    // The stray file survives exactly when no purge happened.
    EXPECT_EQ(fs::exists(stray), c.purges == 0);
    if (c.warning) {
      EXPECT_THAT(caseLogs.warnings("DownloadUtils"), Contains(StartsWith(c.warning)));
    }
    if (c.info) {
      EXPECT_THAT(caseLogs.infos("DownloadUtils"), Contains(StartsWith(c.info)));
    }
    if (c.purges == 0) {
      EXPECT_THAT(caseLogs.warnings("DownloadUtils"), Not(Contains(StartsWith("First load failed"))));
    }
    // Only the first failure is logged as a warning; the retry's failure text reaches the caller
    // only by the throw.
    EXPECT_THAT(caseLogs.warnings("DownloadUtils"), Not(Contains(HasSubstr("second"))));
  }
}

TEST_F(OfflineDiarizerModelsTest, ABrokenCacheIsPurgedAndFetchedAgain) {
  serve();
  fs::create_directories(cacheFolder());
  // A full copy of the compiled models turns the cache folder into a cache hit before the
  // breakage.
  fs::copy(compiled, cacheFolder(), fs::copy_options::recursive);
  // Without this file the cached Embedding model cannot load. That forces the first load to fail,
  // then a purge and a real re-download from the served hub.
  fs::remove(cacheFolder() / "Embedding.mlmodelc" / "coremldata.bin");
  const fs::path stray = seedStray();
  const auto set = OfflineDiarizerModels::load(models(), cpu);
  EXPECT_TRUE(set.embeddingModel);
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_THAT(logs.warnings("DownloadUtils"), Contains(StartsWith("First load failed: ")));
}

TEST_F(OfflineDiarizerModelsTest, MissingModelsAreNamedInOrder) {
  placePsi(models(), fixtures::speakers::pldaParametersJson({1.0f}));
  struct Case {
    std::vector<std::string> absent;
    const char* name;
  };
  // When several models are absent, the error names the first in the order Segmentation,
  // Embedding, PldaRho, FBank. For example, Segmentation and PldaRho both missing gives
  // "Segmentation".
  const std::vector<Case> cases = {{{"Segmentation.mlmodelc", "PldaRho.mlmodelc"}, "Segmentation"},
                                   {{"Embedding.mlmodelc", "PldaRho.mlmodelc"}, "Embedding"},
                                   {{"PldaRho.mlmodelc"}, "PldaRho"},
                                   {{"FBank.mlmodelc"}, "FBank"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    // Captures the case by reference; that is fine only because the hook runs inside this
    // iteration.
    scriptLoads({[&](const std::vector<std::string>& names) {
      auto loaded = loadNamed(names);
      for (const auto& a : c.absent) loaded.erase(a);
      return loaded;
    }});
    try {
      OfflineDiarizerModels::load(models(), cpu);
      ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::modelNotLoaded);
      EXPECT_EQ(e.message(), std::string("Model not loaded: ") + c.name);
    }
  }
}

TEST_F(OfflineDiarizerModelsTest, PsiIsReadFromTheFirstCandidateThatExists) {
  const std::string folder = folderName(Repo::diarizer);
  // Candidate places in priority order: the models root, then the repo folder, then its -coreml
  // and -offline siblings.
  const std::vector<fs::path> places = {models(), models() / folder, models() / (folder + "-coreml"),
                                        models() / (folder + "-offline")};
  // Fill from the last place to the first: each new file wins.
  for (size_t i = places.size(); i-- > 0;) {
    SCOPED_TRACE(places[i].string());
    placePsi(places[i], fixtures::speakers::pldaParametersJson({static_cast<float>(i)}));
    scriptLoads({succeed()});
    EXPECT_EQ(OfflineDiarizerModels::load(models(), cpu).pldaPsi, std::vector<double>{static_cast<double>(i)});
  }
  for (const auto& p : places) fs::remove(p / "plda-parameters.json");
  scriptLoads({succeed()});
  // With no candidate file, the error names the models root that was passed in.
  EXPECT_EQ(thrownMessage([&] { OfflineDiarizerModels::load(models(), cpu); }),
            "Processing failed: PLDA parameters file not found in " + models().string());
}

TEST_F(OfflineDiarizerModelsTest, PsiFileContents) {
  // 1.0f, -2.5f and 0.1f as little-endian bytes: 0000803f 000020c0 cdcccc3d.
  const std::string three = "AACAPwAAIMDNzMw9";
  struct Case {
    const char* what;
    std::string json;
    std::vector<double> psi;
    const char* error;  // null: read
  };
  // Line breaks, spaces and "=" padding are skipped. Trailing bytes short of a full float are
  // dropped, so 5 bytes yield one element. Fewer than 4 bytes mean an empty tensor. A wrong JSON
  // shape or a dangling base64 letter gives the decode error.
  const std::vector<Case> cases = {
      {"three floats", R"({"tensors": {"psi": {"data_base64": ")" + three + R"("}}, "other": 1})",
       {1.0, -2.5, static_cast<double>(0.1f)}, nullptr},
      {"line breaks and padding skipped", "{\"tensors\": {\"psi\": {\"data_base64\": \"AACA\\nPwAA\\r\\nIMDN zMw9==\"}}}",
       {1.0, -2.5, static_cast<double>(0.1f)}, nullptr},
      {"5 bytes: one element", R"({"tensors": {"psi": {"data_base64": "AACAPwE="}}})", {1.0}, nullptr},
      {"3 bytes", R"({"tensors": {"psi": {"data_base64": "AACA"}}})", {}, "PLDA psi tensor is empty"},
      {"empty text", R"({"tensors": {"psi": {"data_base64": ""}}})", {}, "PLDA psi tensor is empty"},
      {"psi an array", R"({"tensors": {"psi": ["AACAPw=="]}})", {}, "Failed to decode PLDA psi parameters"},
      {"tensors missing", R"({"psi": {"data_base64": "AACAPw=="}})", {}, "Failed to decode PLDA psi parameters"},
      {"top level an array", R"([1, 2])", {}, "Failed to decode PLDA psi parameters"},
      {"data a number", R"({"tensors": {"psi": {"data_base64": 5}}})", {}, "Failed to decode PLDA psi parameters"},
      {"a lone letter", R"({"tensors": {"psi": {"data_base64": "AACAP"}}})", {}, "Failed to decode PLDA psi parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    placePsi(models(), c.json);
    scriptLoads({succeed()});
    if (!c.error) {
      EXPECT_EQ(OfflineDiarizerModels::load(models(), cpu).pldaPsi, c.psi);
      continue;
    }
    try {
      OfflineDiarizerModels::load(models(), cpu);
      ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
      // The detail holds the bare text, while the message adds the "Processing failed: " prefix
      // seen above.
      EXPECT_EQ(e.errorCase(), OfflineDiarizationError::Case::processingFailed);
      EXPECT_EQ(e.detail(), c.error);
    }
  }
  // Not JSON: the parser's own error.
  placePsi(models(), "{not json");
  scriptLoads({succeed()});
  EXPECT_THROW(OfflineDiarizerModels::load(models(), cpu), platform::Error);
  // A second load is needed because EXPECT_THROW discards the exception and with it the message.
  EXPECT_THAT(thrownMessage([&] { OfflineDiarizerModels::load(models(), cpu); }), Not(HasSubstr("PLDA")));
}

}  // namespace
}  // namespace sonavek

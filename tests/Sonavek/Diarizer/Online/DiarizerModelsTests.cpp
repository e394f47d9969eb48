/*
 * Tests how the diarizer's two models are found, loaded and fetched. The first tests cover the
 * default compute configuration, the required file names, the default folder and loading two local
 * compiled models. The fixture tests go through the model hub, either with served files or with a
 * scripted loader hook that records each attempt and returns or throws on cue. A stray file seeded
 * in the cache folder shows whether a failure purged the cache. Together they pin down the
 * decision taken after a first failed load: rethrow offline, keep the cache on cancellation,
 * otherwise purge and retry once.
 */
#include "Sonavek/Diarizer/Online/DiarizerModels.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Sonavek/Diarizer/Core/DiarizerError.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <optional>
#include <string>

using namespace sonavek;
using platform::ml::ArrayDataType;
using platform::ml::ComputeUnits;

namespace {

// Restores the variable as it was, so the process is left as found.
class CiVariable {
 public:
  // Captures the variable at construction. The optional tells an empty value apart from an absent
  // one, which matters because the test below sets it to an empty string.
  CiVariable() : saved_(platform::env::get("CI")) {}
  ~CiVariable() {
    if (saved_) {
      platform::env::set("CI", *saved_);
    } else {
      platform::env::unset("CI");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Builds a compiled 1×2 float32 identity model carrying the given name and writes it to a
// temporary folder. Loading only needs a model that loads and reports its name.
std::filesystem::path passThroughModel(const std::string& name) {
  fixtures::ModelBuilder b(name);
  b.input("x", ArrayDataType::float32, {1, 2});
  b.op("identity", {"x"}, {"y"});
  b.output("y", ArrayDataType::float32, {1, 2});
  return b.writeCompiled(platform::paths::temporaryDirectory() / "diarizer-models");
}

}  // namespace

// Any value of the variable, even an empty one, selects CPU and Neural Engine; only its absence
// gives all units. Low-precision GPU accumulation stays on either way.
TEST(DiarizerModels, DefaultConfigurationFollowsCI) {
  CiVariable keep;
  platform::env::set("CI", "");
  EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  platform::env::unset("CI");
  EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ComputeUnits::all);
  EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
}

// Only the parent of the default folder is fixed: the application support folder, then Sonavek,
// then Models.
TEST(DiarizerModels, NamesAndFolder) {
  EXPECT_EQ(DiarizerModels::requiredModelNames(),
            (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
  const auto folder = DiarizerModels::defaultModelsDirectory();
  EXPECT_EQ(folder.parent_path(), platform::paths::applicationSupport() / "Sonavek" / "Models");
}

// The first path must be the segmentation model and the second the embedding model. The
// configuration is passed on to the loaded models, and a missing file at either position throws
// ModelError.
TEST(DiarizerModels, LocalLoadTakesBothFilesInOrder) {
  const auto segmentation = passThroughModel("pyannote_segmentation");
  const auto embedding = passThroughModel("wespeaker_v2");
  platform::ml::ModelConfiguration cpu;
  cpu.computeUnits = ComputeUnits::cpuOnly;
  const auto models = DiarizerModels::load(segmentation, embedding, cpu);
  ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
  EXPECT_EQ(models.segmentationModel->name(), "pyannote_segmentation");
  EXPECT_EQ(models.embeddingModel->name(), "wespeaker_v2");
  EXPECT_EQ(models.embeddingModel->configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_GE(models.compilationDuration, 0.0);

  const auto missing = segmentation.parent_path() / "absent.mlmodelc";
  EXPECT_THROW(DiarizerModels::load(missing, embedding), platform::ml::ModelError);
  EXPECT_THROW(DiarizerModels::load(segmentation, missing), platform::ml::ModelError);
}

// MARK: - Through the model hub

namespace sonavek {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Shares the hub fixture's root, served hub and log capture among the tests that reach the
// diarizer repository.
class DiarizerModelsHubTest : public testkit::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    compiled = fixtures::speakers::writeModels(root / "fixture");
    cpu.computeUnits = ComputeUnits::cpuOnly;
  }
  // The loader hook and offline mode are set through static calls, so both are reset here or they
  // would carry over into later tests.
  void TearDown() override {
    DiarizerModels::setHubLoaderForTesting({});
    ModelHub::setOfflineMode(false);
    HubTest::TearDown();
  }

  fs::path base() const { return root / "base"; }
  // The folder a caller names: its last component does not matter.
  fs::path given() const { return base() / "any-name"; }
  // This is the repository folder beside the given one; the download tests expect files here and
  // expect the given folder itself never to be created.
  fs::path cacheFolder() const { return base() / folderName(Repo::diarizer); }
  void serve() { hub.addFolder(remotePath(Repo::diarizer), "", compiled.string()); }
  // Whether this file survives shows whether a failed load purged the cache folder.
  fs::path seedStray() {
    const fs::path stray = cacheFolder() / "stray.txt";
    writeFile(stray, "left by an earlier run");
    return stray;
  }

  // Records the arguments of one hub attempt, so a test can check the repository, the file names,
  // the cache root and the compute units.
  struct Call {
    Repo repo;
    std::vector<std::string> names;
    fs::path cacheRoot;
    ComputeUnits units;
  };
  // Scripts the hub's single attempts: each call runs the next step.
  void scriptLoads(std::vector<std::function<ModelHub::LoadedModels()>> steps) {
    // The steps are held by a shared pointer, so the callback copied into the hook still owns them
    // after this call returns.
    auto shared = std::make_shared<std::vector<std::function<ModelHub::LoadedModels()>>>(std::move(steps));
    DiarizerModels::setHubLoaderForTesting(
        [this, shared](Repo repo, const std::vector<std::string>& names, const fs::path& cacheRoot, ComputeUnits units,
                       const DiarizerModels::ProgressHandler&) {
          calls.push_back({repo, names, cacheRoot, units});
          // The call has already been recorded, so attempt k runs step k. Attempts past the end
          // repeat the last step: with two steps, the third attempt gives min(3, 2) − 1 = 1.
          return (*shared)[std::min(calls.size(), shared->size()) - 1]();
        });
  }
  // Keyed by the file names that the diarizer requests, loaded from the fixture models.
  ModelHub::LoadedModels bothModels() const {
    return {{"pyannote_segmentation.mlmodelc", platform::ml::Model::load(compiled / "pyannote_segmentation.mlmodelc")},
            {"wespeaker_v2.mlmodelc", platform::ml::Model::load(compiled / "wespeaker_v2.mlmodelc")}};
  }

  fs::path compiled;
  platform::ml::ModelConfiguration cpu;
  std::vector<Call> calls;
};

TEST_F(DiarizerModelsHubTest, DownloadFillsTheRepositoryFolderBesideTheGivenOne) {
  serve();
  std::atomic<int> reports{0};
  const auto models = DiarizerModels::download(given(), cpu, [&](const DownloadProgress&) { ++reports; });
  ASSERT_TRUE(models.segmentationModel && models.embeddingModel);
  EXPECT_EQ(models.segmentationModel->name(), "pyannote_segmentation");
  EXPECT_EQ(models.embeddingModel->name(), "wespeaker_v2");
  EXPECT_EQ(models.embeddingModel->configuration().computeUnits, ComputeUnits::cpuOnly);
  // Strictly positive here, while the local load only requires zero or more.
  EXPECT_GT(models.compilationDuration, 0.0);
  EXPECT_GT(reports.load(), 0);
  EXPECT_TRUE(fs::exists(cacheFolder() / "pyannote_segmentation.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(cacheFolder() / "wespeaker_v2.mlmodelc" / "coremldata.bin"));
  EXPECT_FALSE(fs::exists(given()));
  EXPECT_THAT(logs.infos("DiarizerModels"), Contains("Checking for diarizer models..."));

  // Cached now: the other two entry points load without the hub.
  hub.clearRequests();
  // Both calls run before the loop body, so the request count below covers both entry points.
  for (const auto& again : {DiarizerModels::downloadIfNeeded(given(), cpu), DiarizerModels::load(given(), cpu)}) {
    EXPECT_EQ(again.segmentationModel->name(), "pyannote_segmentation");
    EXPECT_EQ(again.embeddingModel->name(), "wespeaker_v2");
  }
  EXPECT_EQ(hub.requestCount(), 0u);
}

// When offline, the hub is never asked, the cache is not purged, and the retry warning does not
// appear.
TEST_F(DiarizerModelsHubTest, OfflineFailureWarnsRethrowsAndKeepsTheCache) {
  serve();
  const fs::path stray = seedStray();
  ModelHub::setOfflineMode(true);
  EXPECT_THROW(DiarizerModels::download(given(), cpu), DownloadError);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_THAT(logs.warnings("DiarizerModels"),
              Contains(StartsWith("Offline mode: load failed and re-download blocked. ")));
  EXPECT_THAT(logs.warnings("DiarizerModels"), Not(Contains(StartsWith("First load failed: "))));
}

TEST_F(DiarizerModelsHubTest, ABrokenCacheIsPurgedAndFetchedAgain) {
  serve();
  // The segmentation model without its marker: present, but not loadable.
  fs::create_directories(cacheFolder());
  // Removing the marker file leaves the folder in place but makes the first load fail, which must
  // start a purge and a fresh download.
  fs::copy(compiled, cacheFolder(), fs::copy_options::recursive);
  fs::remove(cacheFolder() / "pyannote_segmentation.mlmodelc" / "coremldata.bin");
  const fs::path stray = seedStray();
  const auto models = DiarizerModels::download(given(), cpu);
  EXPECT_TRUE(models.segmentationModel && models.embeddingModel);
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_THAT(logs.warnings("DiarizerModels"), Contains(StartsWith("First load failed: ")));
  EXPECT_THAT(logs.infos("DiarizerModels"), Contains("Deleting cache and re-downloading\u2026"));
}

// Each case scripts the hub's answers and checks the number of attempts, whether the stray file
// survived, the error that reaches the caller, and the log lines. Offline or cancelled loads get
// one attempt and keep the cache; any other first failure purges the cache and retries once.
TEST_F(DiarizerModelsHubTest, EachFirstFailureGetsItsDecision) {
  const auto fail = [](const std::string& what) {
    return [what]() -> ModelHub::LoadedModels { throw platform::SystemError("Test", 1, what); };
  };
  const auto cancel = []() -> ModelHub::LoadedModels { throw platform::CancellationError(); };
  const auto succeed = [this] { return bothModels(); };
  struct Case {
    const char* what;
    bool offline;
    std::vector<std::function<ModelHub::LoadedModels()>> steps;
    size_t attempts;
    bool purged;
    const char* thrown;  // the message of the error that reaches the caller; null: success
    const char* warning;
    const char* info;
  };
  // Taken from the same call the code uses, so the test does not depend on the wording.
  const std::string cancelled = platform::messageOf(platform::CancellationError());
  const std::vector<Case> cases = {
      {"offline", true, {fail("first")}, 1, false, "first", "Offline mode: load failed and re-download blocked. first",
       nullptr},
      {"offline cancellation", true, {cancel}, 1, false, cancelled.c_str(),
       "Offline mode: load failed and re-download blocked. ", nullptr},
      {"cancellation", false, {cancel}, 1, false, cancelled.c_str(), nullptr,
       "Load cancelled; preserving model cache. "},
      {"retry succeeds", false, {fail("first"), succeed}, 2, true, nullptr, "First load failed: first",
       "Deleting cache and re-downloading\u2026"},
      {"retry fails", false, {fail("first"), fail("second")}, 2, true, "second", "First load failed: first", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls.clear();
    // Captures only this case's log lines, so one case's warnings cannot satisfy another case's
    // check.
    testkit::LogCapture caseLogs;
    const fs::path stray = seedStray();
    ModelHub::setOfflineMode(c.offline);
    scriptLoads(c.steps);
    std::optional<std::string> thrown;
    try {
      DiarizerModels::download(given(), cpu);
    } catch (const std::exception& e) {
      thrown = platform::messageOf(e);
    }
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(thrown.has_value(), c.thrown != nullptr);
    if (c.thrown && thrown) {
      EXPECT_EQ(*thrown, c.thrown);
    }
    ASSERT_EQ(calls.size(), c.attempts);
    for (const auto& call : calls) {
      EXPECT_EQ(call.repo, Repo::diarizer);
      EXPECT_EQ(call.names, (std::vector<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
      // The cache root is the parent of the given folder; its last component is dropped.
      EXPECT_EQ(call.cacheRoot, base());
      EXPECT_EQ(call.units, ComputeUnits::cpuOnly);
    }
    EXPECT_EQ(fs::exists(stray), !c.purged);
    if (c.warning) {
      EXPECT_THAT(caseLogs.warnings("DiarizerModels"), Contains(StartsWith(c.warning)));
    }
    if (c.info) {
      EXPECT_THAT(caseLogs.infos("DiarizerModels"), Contains(StartsWith(c.info)));
    }
    if (!c.purged) {
      EXPECT_THAT(caseLogs.warnings("DiarizerModels"), Not(Contains(StartsWith("First load failed"))));
    }
    // The second failure passes without a line of its own.
    EXPECT_THAT(caseLogs.warnings("DiarizerModels"), Not(Contains(HasSubstr("second"))));
  }
}

// A result set that lacks one of the two required files counts as modelDownloadFailed, even though
// the loader returned without error.
TEST_F(DiarizerModelsHubTest, AMissingModelInTheReturnedSetIsADownloadFailure) {
  scriptLoads({[this] {
    auto loaded = bothModels();
    loaded.erase("wespeaker_v2.mlmodelc");
    return loaded;
  }});
  try {
    DiarizerModels::download(given(), cpu);
    FAIL() << "no error";
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.errorCase(), DiarizerError::Case::modelDownloadFailed);
  }
  // Without a folder, the default one stands for the repository folder.
  calls.clear();
  scriptLoads({[this] { return bothModels(); }});
  DiarizerModels::load(std::nullopt, cpu);
  ASSERT_EQ(calls.size(), 1u);
  // With no folder given, the parent of the default models folder serves as the cache root.
  EXPECT_EQ(calls[0].cacheRoot, DiarizerModels::defaultModelsDirectory().parent_path());
}

}  // namespace
}  // namespace sonavek

/*
 * Tests how the VAD manager finds its model: from a cached folder, by download with progress, in
 * the default base folder, in offline mode, and by replacing a broken folder. Each test serves a
 * compiled fixture model from a fake hub and inspects the files, the hub requests and the log
 * lines. Two helpers measure the attempts: one counts fetches of the model's coremldata.bin
 * marker, the other counts "First load failed: " warnings.
 */
#include "Sonavek/VAD/VadManager.hpp"

#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tools/FixtureModels/VadFixture.hpp"

#include <gmock/gmock.h>

#include <atomic>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::StartsWith;

class VadLoadingTest : public testkit::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // A fresh fixture model is compiled for each test, and serve() later hands it to the hub.
    compiled = fixtures::vad::writeModel(root / "fixture");
  }

  const std::string file = std::string(ModelNames::VAD::sileroVadFile);
  std::string remote() const { return remotePath(Repo::vad); }
  fs::path base() const { return root / "base"; }
  fs::path modelFolder() const { return base() / "Models" / folderName(Repo::vad); }
  // Publishes the compiled model under the VAD repository, with its files under the model file's
  // name.
  void serve() { hub.addFolder(remote(), file + "/", compiled.string()); }
  // One fetch of the marker file stands for one download of the model.
  size_t markerRequests() const { return hub.fileRequests(remote(), file + "/coremldata.bin").size(); }
  size_t firstLoadLines() const {
    size_t n = 0;
    // rfind(prefix, 0) == 0 tests for a prefix; each matching warning adds 1.
    for (const auto& w : logs.warnings("DownloadUtils")) n += w.rfind("First load failed: ", 0) == 0;
    return n;
  }
  // A 4096-sample sine of amplitude 0.5 at 0.3 radians per sample; the tests expect it to score
  // above 0.85.
  static float burstProbability(VadManager& vad) {
    std::vector<float> chunk(4096);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = 0.5f * static_cast<float>(std::sin(0.3 * static_cast<double>(i)));
    return vad.processChunk(chunk).probability;
  }

  fs::path compiled;
};

TEST_F(VadLoadingTest, CachedModelLoadsWithoutTheHub) {
  EXPECT_EQ(folderName(Repo::vad), "silero-vad");
  fs::create_directories(modelFolder());
  fs::copy(compiled, modelFolder() / file, fs::copy_options::recursive);

  VadManager vad(VadConfig(), base());
  EXPECT_TRUE(vad.isAvailable());
  EXPECT_GT(burstProbability(vad), 0.85f);
  // A complete cached model must load without any request to the hub.
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_THAT(logs.infos("VadManager"), Contains("VAD model loaded successfully"));
  EXPECT_THAT(logs.infos("VadManager"), Contains(StartsWith("VAD system initialized in ")));
}

TEST_F(VadLoadingTest, MissingModelIsFetchedFromTheHubWithProgress) {
  serve();
  std::atomic<int> reports{0};
  // The progress callback only counts its calls.
  VadManager vad(VadConfig(), base(), [&](const DownloadProgress&) { ++reports; });
  EXPECT_TRUE(vad.isAvailable());
  EXPECT_TRUE(fs::exists(modelFolder() / file / "coremldata.bin"));
  EXPECT_EQ(markerRequests(), 1u);
  EXPECT_GT(reports.load(), 0);
  EXPECT_GT(burstProbability(vad), 0.85f);
  // Nothing was cached, so the first load did not fail and no retry warning appears.
  EXPECT_EQ(firstLoadLines(), 0u);
}

TEST_F(VadLoadingTest, TheDefaultBaseFolderIsTheApplicationSupportFolder) {
  // The default base folder is Sonavek under application support, and the model goes in its Models
  // subfolder.
  EXPECT_EQ(VadManager::getDefaultBaseDirectory(), platform::paths::applicationSupport() / "Sonavek");
  serve();
  const fs::path folder = VadManager::getDefaultBaseDirectory() / "Models" / folderName(Repo::vad);
  {
    VadManager vad;
    EXPECT_TRUE(vad.isAvailable());
    EXPECT_EQ(vad.config().defaultThreshold, 0.85f);
  }
  EXPECT_TRUE(fs::exists(folder / file / "coremldata.bin"));
  std::error_code ec;
  // The error_code overload does not throw if removal fails, so cleanup cannot fail the test.
  fs::remove_all(VadManager::getDefaultBaseDirectory(), ec);
}

TEST_F(VadLoadingTest, OfflineFailureWarnsAndIsNotRetried) {
  serve();
  ModelHub::setOfflineMode(true);
  // In offline mode the missing model is not fetched at all: the constructor throws DownloadError,
  // with no request and no first-load warning.
  EXPECT_THROW(VadManager(VadConfig(), base()), DownloadError);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_THAT(logs.warnings("DownloadUtils"),
              Contains(StartsWith("Offline mode: load failed and re-download blocked. ")));
  EXPECT_EQ(firstLoadLines(), 0u);
  EXPECT_THAT(logs.infos("VadManager"), ::testing::Not(Contains("VAD model loaded successfully")));
}

TEST_F(VadLoadingTest, BrokenFolderIsReplacedAndFetchedOnce) {
  serve();
  fs::create_directories(modelFolder() / file);
  fs::copy(compiled, modelFolder() / file, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // Deleting the marker leaves a model folder that cannot load, and the stray file shows whether
  // the whole folder is wiped.
  fs::remove(modelFolder() / file / "coremldata.bin");
  const fs::path stray = modelFolder() / "stray.txt";
  writeFile(stray, "left by a broken run");

  VadManager vad(VadConfig(), base());
  EXPECT_TRUE(vad.isAvailable());
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_EQ(markerRequests(), 1u);
  // Exactly one failed first load and one fresh download, after which the stray file is gone and
  // the model works.
  EXPECT_EQ(firstLoadLines(), 1u);
  EXPECT_THAT(logs.infos("DownloadUtils"), Contains("Deleting cache and re-downloading\u2026"));
  EXPECT_GT(burstProbability(vad), 0.85f);
}

TEST_F(VadLoadingTest, AFailureOfTheSecondAttemptReachesTheCaller) {
  // Nothing served: both attempts fail, and there is no third.
  EXPECT_THROW(VadManager(VadConfig(), base()), DownloadError);
  // Exactly one first-load warning is logged; the retry's failure is then thrown to the caller.
  EXPECT_EQ(firstLoadLines(), 1u);
}

}  // namespace
}  // namespace sonavek

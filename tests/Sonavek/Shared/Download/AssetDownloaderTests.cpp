/*
 * Exercises AssetDownloader::ensure and fetchData against the fake hub of testkit::HubTest, whose
 * fixture supplies the hub, a temporary root, log capture and file helpers. Each test builds a
 * Descriptor that points at a file in the asset repository on the fake hub and places it at
 * assets/lexicon.txt under the root. It then checks the cached bytes, the requests the hub saw and
 * the info lines logged under the test's tag.
 */
#include "Sonavek/Shared/Download/AssetDownloader.hpp"

#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testsupport::FakeHub;

const std::string assetRepo = "Quellmark/assets";

class AssetDownloaderTest : public testkit::HubTest {
 protected:
  // Descriptor fields in order: the label used in log and error text, the hub URL, the
  // destination, the skip-if-present flag and the transfer mode, which defaults to writing the
  // body from memory. The parsed URL is dereferenced, so the built string must parse.
  AssetDownloader::Descriptor descriptor(const std::string& path, bool skip,
                                         AssetDownloader::TransferMode mode = AssetDownloader::TransferMode::data(
                                             AssetDownloader::defaultDataWriter())) {
    return AssetDownloader::Descriptor{"lexicon", *platform::net::Url::parse(hub.baseUrl() + "/" + assetRepo +
                                                                             "/resolve/main/" + path),
                                       root / "assets" / "lexicon.txt", skip, std::move(mode)};
  }
  const AppLogger logger{"AssetTest"};
};

TEST_F(AssetDownloaderTest, DataModeFetchesAndCachesWithoutTheToken) {
  // HF_TOKEN is set, yet the request below must carry no authorization header: asset fetches go
  // out without the token.
  platform::env::set("HF_TOKEN", "secret");
  hub.addFile(assetRepo, "lexicon.txt", "hello HH AH L OW\n", "\"l\"");
  const auto at = AssetDownloader::ensure(descriptor("lexicon.txt", false), HFClient::session(), logger);
  EXPECT_EQ(at, root / "assets" / "lexicon.txt");
  EXPECT_EQ(readFile(at), "hello HH AH L OW\n");
  EXPECT_FALSE(hub.requests().at(0).header("authorization"));
  // Exactly these two info lines, in this order: one before the transfer and one once the file is
  // in place.
  EXPECT_THAT(logs.infos("AssetTest"),
              ElementsAre("Downloading lexicon\u2026", "Cached lexicon at " + at.string()));
}

// File mode must move the download over an existing destination rather than fail on it.
TEST_F(AssetDownloaderTest, FileModeReplacesAnExistingDestination) {
  hub.addFile(assetRepo, "lexicon.txt", "new", "\"l\"");
  writeFile(root / "assets" / "lexicon.txt", "old");
  AssetDownloader::ensure(
      descriptor("lexicon.txt", false, AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())),
      HFClient::session(), logger);
  EXPECT_EQ(readFile(root / "assets" / "lexicon.txt"), "new");
}

TEST_F(AssetDownloaderTest, DefaultMoverCrossesFileSystems) {
  // The temporary folder and the cache often sit on different file systems
  // (a RAM-backed /tmp, say): the move must still land the file.
  const fs::path shm = "/dev/shm";
  std::error_code ec;
  struct stat a {}, b {};
  // Runs only where /dev/shm exists and sits on a different device (st_dev) from the root, so the
  // move really crosses file systems.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(root.c_str(), &b) != 0 || a.st_dev == b.st_dev) GTEST_SKIP();
  const fs::path temporary = shm / ("sonavek-asset-" + platform::uuidString());
  writeFile(temporary, "moved across");
  const fs::path destination = root / "assets" / "lexicon.txt";
  writeFile(destination, "old");
  AssetDownloader::defaultFileMover()(temporary, destination);
  EXPECT_EQ(readFile(destination), "moved across");
  // The source must be gone after the move, as after a rename.
  EXPECT_FALSE(fs::exists(temporary));
  // Removes any leftover without failing the test; the error code is ignored.
  fs::remove(temporary, ec);
}

TEST_F(AssetDownloaderTest, ExistingAssetIsSkippedSilently) {
  // With skip set and the destination present, no request is made, nothing is logged and the old
  // bytes stay.
  writeFile(root / "assets" / "lexicon.txt", "old");
  AssetDownloader::ensure(descriptor("lexicon.txt", true), HFClient::session(), logger);
  EXPECT_EQ(readFile(root / "assets" / "lexicon.txt"), "old");
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_TRUE(logs.infos("AssetTest").empty());
}

TEST_F(AssetDownloaderTest, FailedStatusIsAnErrorAndLeavesNoAsset) {
  // Both transfer modes must report the 404 the same way and leave no destination file behind.
  for (bool fileMode : {false, true}) {
    auto mode = fileMode ? AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())
                         : AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter());
    try {
      AssetDownloader::ensure(descriptor("missing.txt", false, mode), HFClient::session(), logger);
      FAIL();
    } catch (const AssetDownloader::Error& e) {
      EXPECT_EQ(e.statusCode(), 404);
      EXPECT_EQ(e.message(), "Unexpected response (status 404) while downloading lexicon");
    }
    EXPECT_FALSE(fs::exists(root / "assets" / "lexicon.txt"));
  }
}

TEST_F(AssetDownloaderTest, EmptySuccessfulBodyIsWritten) {
  // A 204 with no body counts as success and still creates the destination, with zero bytes.
  hub.script(assetRepo, "empty.txt", {FakeHub::Reply::withStatus(204)});
  AssetDownloader::ensure(descriptor("empty.txt", false), HFClient::session(), logger);
  EXPECT_TRUE(fs::exists(root / "assets" / "lexicon.txt"));
  EXPECT_EQ(fs::file_size(root / "assets" / "lexicon.txt"), 0u);
}

// fetchData returns the body bytes without writing a file; a URL the hub does not serve throws
// AssetDownloader::Error.
TEST_F(AssetDownloaderTest, FetchDataReturnsTheBodyOrTheStatus) {
  hub.addFile(assetRepo, "a.json", "{}", "\"a\"");
  const auto body = AssetDownloader::fetchData(*platform::net::Url::parse(hub.baseUrl() + "/" + assetRepo + "/resolve/main/a.json"),
                                               "a", HFClient::session(), logger);
  EXPECT_EQ(std::string(body.begin(), body.end()), "{}");
  EXPECT_THROW(AssetDownloader::fetchData(*platform::net::Url::parse(hub.baseUrl() + "/nothing"), "n",
                                          HFClient::session(), logger),
               AssetDownloader::Error);
}

}  // namespace
}  // namespace sonavek

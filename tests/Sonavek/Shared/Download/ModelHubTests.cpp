/*
 * Runs ModelHub's set download, subfolder download and load paths against a FakeHub registry and
 * checks the files on disk, the requests made, the progress values reported and the lines logged.
 * The fixture serves the diarizer repository from one compiled fixture model, written at SetUp and
 * served under both model names. Tests reach failure paths through hostile listing entries,
 * scripted cut-off replies, offline mode or an address nobody listens on. Progress runs from 0 to
 * 0.5 for downloading and from 0.5 to 1.0 for loading, and Recorder collects each reported value
 * under a mutex.
 */
#include "Sonavek/Shared/Download/ModelHub.hpp"

#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tools/FixtureModels/RuntimeFixtures.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::FakeHub;

// "speaker-diarization": two compiled models, no sub-path.
const Repo setRepo = Repo::diarizer;
// The diarizer set's two compiled models. Later tests expect both to be fetched and report
// embedding when it is not served.
const std::string segmentation = "pyannote_segmentation.mlmodelc";
const std::string embedding = "wespeaker_v2.mlmodelc";

class ModelHubTest : public testkit::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    fixtureDir = root / "fixtures";
    // The same compiled model folder backs every served model, so the downloaded models can be
    // loaded for real.
    compiled = fixtures::affineModel().writeCompiled(fixtureDir);
  }

  // The repository id the hub serves the set under. modelFolder() below is where the set lands
  // locally.
  std::string remote() const { return remotePath(setRepo); }
  fs::path cacheRoot() const { return root / "Models"; }
  fs::path modelFolder() const { return cacheRoot() / folderName(setRepo); }

  /// Serves the diarizer set: both models (the fixture model under each
  /// name), a root configuration file, a read-me and an unrelated model.
  void serveSet(bool withEmbedding = true) {
    hub.addFolder(remote(), segmentation + "/", compiled.string());
    if (withEmbedding) hub.addFolder(remote(), embedding + "/", compiled.string());
    // config.json is a root file the set keeps. The read-me and unused.mlmodelc let tests check
    // that files outside the set are never fetched.
    hub.addFile(remote(), "config.json", "{\"sampleRate\":16000}", "\"c\"");
    hub.addFile(remote(), "README.md", "# read me", "\"r\"");
    hub.addFile(remote(), "unused.mlmodelc/coremldata.bin", payload(10), "\"u\"");
  }

  // Counts only requests for file contents, which carry "/resolve/main/", and leaves out listing
  // requests. Tests use it as the number of files actually fetched.
  size_t resolveRequests() const {
    size_t n = 0;
    for (const auto& r : hub.requests()) n += r.path.find("/resolve/main/") != std::string::npos;
    return n;
  }

  // Each handler() captures this Recorder, so the Recorder must outlive the call it is passed to.
  struct Recorder {
    std::mutex m;
    std::vector<DownloadProgress> values;
    ModelHub::ProgressHandler handler() {
      return [this](const DownloadProgress& p) {
        std::lock_guard lock(m);
        values.push_back(p);
      };
    }
  };

  fs::path fixtureDir;
  fs::path compiled;
};

TEST_F(ModelHubTest, SetDownloadFetchesWhatTheSetNeedsAndReportsIt) {
  serveSet();
  Recorder progress;
  ModelHub::download(setRepo, cacheRoot(), std::nullopt, {}, progress.handler());

  EXPECT_TRUE(fs::exists(modelFolder() / segmentation / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(modelFolder() / embedding / "coremldata.bin"));
  EXPECT_EQ(readFile(modelFolder() / "config.json"), "{\"sampleRate\":16000}");
  EXPECT_FALSE(fs::exists(modelFolder() / "README.md"));
  EXPECT_FALSE(fs::exists(modelFolder() / "unused.mlmodelc"));
  // The unused model is not even requested, so it is filtered out of the listing before any
  // transfer.
  for (const auto& r : hub.requests()) EXPECT_THAT(r.path, ::testing::Not(HasSubstr("unused.mlmodelc")));

  ASSERT_FALSE(progress.values.empty());
  EXPECT_EQ(progress.values.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
  const int files = static_cast<int>(resolveRequests());
  // Download alone stops at 0.5 with every file counted. For example, with 5 resolve requests the
  // last value is {0.5, downloading(5, 5)}.
  EXPECT_EQ(progress.values.back(), (DownloadProgress{0.5, DownloadPhase::downloading(files, files)}));
  double last = 0;
  // Values must never go down and never pass the download stage's 0.5.
  for (const auto& p : progress.values) {
    EXPECT_GE(p.fractionCompleted, last);
    EXPECT_LE(p.fractionCompleted, 0.5);
    last = p.fractionCompleted;
  }
  const auto infos = logs.infos("DownloadUtils");
  EXPECT_THAT(infos, Contains("Downloading speaker-diarization from HuggingFace..."));
  EXPECT_THAT(infos, Contains("Found " + std::to_string(files) + " files to download"));
  EXPECT_THAT(infos, Contains("Downloaded " + std::to_string(files) + "/" + std::to_string(files) + " files"));
  EXPECT_THAT(infos, Contains("Downloaded all required models for speaker-diarization"));

  // A second download finds everything in place and fetches nothing.
  hub.clearRequests();
  Recorder again;
  ModelHub::download(setRepo, cacheRoot(), std::nullopt, {}, again.handler());
  EXPECT_EQ(resolveRequests(), 0u);
  // With everything in place, no file is fetched, and the listing value is the only progress
  // reported.
  EXPECT_THAT(again.values, ElementsAre(DownloadProgress{0.0, DownloadPhase::listing()}));
}

// No size is listed for any file, so progress is split by file count instead of bytes.
TEST_F(ModelHubTest, WithoutSizesProgressRunsByFileCount) {
  for (const std::string& name : {segmentation, embedding}) {
    for (const char* file : {"coremldata.bin", "weights.bin"}) {
      FakeHub::File f;
      f.data = payload(100);
      f.etag = "\"" + name + std::string(file) + "\"";
      f.listSize = false;
      hub.addFile(remote(), name + "/" + std::string(file), f);
    }
  }
  Recorder progress;
  ModelHub::download(setRepo, cacheRoot(), std::nullopt, {}, progress.handler());

  std::vector<double> fractions;
  for (const auto& p : progress.values) fractions.push_back(p.fractionCompleted);
  // There are four files, each worth 0.5 / 4 = 0.125, which gives 0, 0.125, 0.25, 0.375 and 0.5.
  EXPECT_THAT(fractions, ElementsAre(0.0, 0.125, 0.25, 0.375, 0.5));
}

// Files under the set's "160ms/" sub-path land at the top of the local folder with the prefix
// removed. The root-level vocab.json is fetched too, and the sibling "320ms" is never requested.
TEST_F(ModelHubTest, SubPathSetStripsTheSubPathAndFindsARootVocabulary) {
  const Repo eou = Repo::parakeetEou160;
  const std::string remoteId = remotePath(eou);
  for (const std::string name : {"decoder.mlmodelc", "joint_decision.mlmodelc", "streaming_encoder.mlmodelc"}) {
    hub.addFile(remoteId, "160ms/" + name + "/coremldata.bin", payload(50), "\"" + name + "\"");
  }
  hub.addFile(remoteId, "160ms/extra.bin", payload(20), "\"e\"");
  hub.addFile(remoteId, "320ms/decoder.mlmodelc/coremldata.bin", payload(50), "\"x\"");
  hub.addFile(remoteId, "vocab.json", "{\"0\":\"a\"}", "\"v\"");

  ModelHub::download(eou, cacheRoot());

  const fs::path folder = cacheRoot() / folderName(eou);
  EXPECT_TRUE(fs::exists(folder / "decoder.mlmodelc" / "coremldata.bin"));
  // A plain file under the sub-path is kept along with the models.
  EXPECT_TRUE(fs::exists(folder / "extra.bin"));
  EXPECT_EQ(readFile(folder / "vocab.json"), "{\"0\":\"a\"}");
  EXPECT_FALSE(fs::exists(folder / "160ms"));
  for (const auto& r : hub.requests()) EXPECT_THAT(r.path, ::testing::Not(HasSubstr("320ms")));
}

// Without the embedding folder on the hub, the download still fetches the rest and only then
// throws, naming the missing model.
TEST_F(ModelHubTest, MissingRequiredFileEndsWithModelNotFoundAfterTheOthers) {
  serveSet(/*withEmbedding=*/false);
  try {
    ModelHub::download(setRepo, cacheRoot());
    FAIL();
  } catch (const DownloadError& e) {
    ASSERT_TRUE(e.is<DownloadError::ModelNotFound>());
    EXPECT_EQ(e.as<DownloadError::ModelNotFound>()->path, embedding);
  }
  EXPECT_TRUE(fs::exists(modelFolder() / segmentation / "coremldata.bin"));
}

// A failed download takes back the folders it made while they are empty
// (the end-of-utterance set's nested folder would otherwise stay behind and
// pass for a set), and keeps what it fetched and the resume data of a cut
// transfer. Folders that were there before it are never removed.
TEST_F(ModelHubTest, AFailedDownloadRemovesOnlyTheEmptyFoldersItMade) {
  const Repo eou = Repo::parakeetEou160;
  const std::string eouRemote = remotePath(eou);
  const fs::path base = root / "Models" / "parakeet-eou-streaming";
  const fs::path folder = base / folderName(eou);  // base/parakeet-eou-streaming/160ms
  const auto serveEou = [&](FakeHub& server, bool withVocabulary) {
    for (const std::string name : {"decoder.mlmodelc", "joint_decision.mlmodelc", "streaming_encoder.mlmodelc"}) {
      server.addFile(eouRemote, "160ms/" + name + "/coremldata.bin", payload(50), "\"" + name + "\"");
    }
    if (withVocabulary) server.addFile(eouRemote, "vocab.json", "{\"0\":\"a\"}", "\"v\"");
  };
  // Pointing REGISTRY_URL at a closed local port makes every request fail to connect.
  const auto unreachable = [](FakeHub&) {
    platform::env::set("REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort()));
  };
  // Lists every entry under p, folders included, as sorted relative paths. A missing p sets the
  // error code, which ends the loop and gives an empty list.
  const auto filesUnder = [](const fs::path& p) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(fs::relative(it->path(), p).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* name;
    std::function<void(FakeHub&)> before;  // what the hub serves and the disk holds first
    std::vector<std::string> left;  // everything under root afterwards
  };
  // Each case lists what must remain under root. Folders made by the failed download go while
  // empty, while folders that were there before, fetched files and resume data stay.
  const Case cases[] = {
      {"hub unreachable", unreachable, {}},
      {"hub unreachable, the models folder there before",
       [&](FakeHub& server) {
         unreachable(server);
         writeFile(root / "Models" / "other" / "kept.bin", "x");
       },
       {"Models", "Models/other", "Models/other/kept.bin"}},
      {"hub unreachable, the set's folder there before, empty",
       [&](FakeHub& server) {
         unreachable(server);
         fs::create_directories(folder);
       },
       {"Models", "Models/parakeet-eou-streaming", "Models/parakeet-eou-streaming/parakeet-eou-streaming",
        "Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms"}},
      {"hostile listing",
       [&](FakeHub& server) {
         serveEou(server, true);
         // The extra listing entry climbs out of the model folder through "..", so the listing is
         // rejected before anything is written.
         server.addListingEntry(eouRemote, "160ms", "160ms/../../escape.json", "file", 12);
       },
       {}},
      {"a required file missing after others were fetched",
       [&](FakeHub& server) { serveEou(server, false); },
       {"Models", "Models/parakeet-eou-streaming", "Models/parakeet-eou-streaming/parakeet-eou-streaming",
        "Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms",
        "Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms/decoder.mlmodelc",
        "Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms/decoder.mlmodelc/coremldata.bin",
        "Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms/joint_decision.mlmodelc",
        "Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms/joint_decision.mlmodelc/coremldata.bin",
        "Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms/streaming_encoder.mlmodelc",
        "Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms/streaming_encoder.mlmodelc/coremldata.bin"}},
      {"every transfer of the first file cut off",
       [&](FakeHub& server) {
         server.addFile(eouRemote, "160ms/decoder.mlmodelc/coremldata.bin", payload(5000), "\"d\"");
         server.addFile(eouRemote, "vocab.json", "{\"0\":\"a\"}", "\"v\"");
         // Eight replies, each dropped after 100 bytes, leave only the partial file and its etag.
         // vocab.json is never reached.
         std::vector<FakeHub::Reply> cuts(8, FakeHub::Reply::drop(100));
         server.script(eouRemote, "160ms/decoder.mlmodelc/coremldata.bin", cuts);
       },
       {"Models", "Models/parakeet-eou-streaming", "Models/parakeet-eou-streaming/parakeet-eou-streaming",
        "Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms",
        "Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms/decoder.mlmodelc",
        "Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms/decoder.mlmodelc/coremldata.bin.partial",
        "Models/parakeet-eou-streaming/parakeet-eou-streaming/160ms/decoder.mlmodelc/coremldata.bin.partial.etag"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root and its own hub. REGISTRY_URL is set before before()
    // runs so the unreachable cases can replace it.
    fs::remove_all(root);
    fs::create_directories(root);
    FakeHub caseHub;
    platform::env::set("REGISTRY_URL", caseHub.baseUrl());
    c.before(caseHub);
    // base is passed as the cache root, so the set's folder is nested below it as the expected
    // paths show.
    EXPECT_ANY_THROW(ModelHub::download(eou, base));
    EXPECT_EQ(filesUnder(root), c.left);
  }
}

// Twenty files without a local copy produce count lines only at every tenth file and at the last.
TEST_F(ModelHubTest, CountLinesEveryTenthAndLastDownloadedFile) {
  for (int i = 0; i < 20; ++i) {
    const std::string folder = i < 9 ? segmentation : embedding;
    hub.addFile(remote(), folder + "/part" + std::to_string(i) + ".bin", payload(10 + i), "\"" + std::to_string(i) + "\"");
  }
  ModelHub::download(setRepo, cacheRoot());
  std::vector<std::string> counts;
  for (const auto& line : logs.infos("DownloadUtils")) {
    // The "required" check leaves out the final "Downloaded all required models" line, which also
    // starts with "Downloaded ".
    if (line.rfind("Downloaded ", 0) == 0 && line.find(" files") != std::string::npos &&
        line.find("required") == std::string::npos) {
      counts.push_back(line);
    }
  }
  EXPECT_THAT(counts, ElementsAre("Downloaded 10/20 files", "Downloaded 20/20 files"));
}

// The extra name is fetched together with the set's required models, but only the requested name
// is loaded and returned.
TEST_F(ModelHubTest, LoadFetchesAdditionalNamesAndLoadsOnlyTheRequested) {
  serveSet();
  hub.addFolder(remote(), "extra.mlmodelc/", compiled.string());
  const auto models = ModelHub::loadModels(setRepo, {"extra.mlmodelc"}, cacheRoot(), platform::ml::ComputeUnits::all);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_TRUE(models.count("extra.mlmodelc"));
  EXPECT_TRUE(fs::exists(modelFolder() / segmentation / "coremldata.bin"));  // required, not loaded
  // The cache started empty, so the load reports that the set was not found and downloads it.
  EXPECT_THAT(logs.infos("DownloadUtils"), Contains("Models not found in cache at " + modelFolder().string()));

  Recorder progress;
  EXPECT_TRUE(ModelHub::loadModels(setRepo, {}, cacheRoot(), platform::ml::ComputeUnits::all, std::nullopt,
                                   progress.handler())
                  .empty());
  // A load that returns no models still ends at 1.0 with an empty compiling name.
  EXPECT_EQ(progress.values.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
}

struct HostileEntry {
  std::string dir;   ///< the listed folder that carries the entry
  std::string path;  ///< the path the server claims
  // Test output names each case by its claimed path.
  friend void PrintTo(const HostileEntry& e, std::ostream* os) { *os << e.path; }
};

class HostileListingTest : public ModelHubTest, public ::testing::WithParamInterface<HostileEntry> {};

TEST_P(HostileListingTest, IsRejectedBeforeAnythingIsWritten) {
  serveSet();
  const auto& entry = GetParam();
  // The entry is listed with size 12, but no content is ever served for it.
  hub.addListingEntry(remote(), entry.dir, entry.path, "file", 12);

  try {
    ModelHub::download(setRepo, cacheRoot());
    FAIL() << "a listing with " << entry.path << " was accepted";
  } catch (const DownloadError& e) {
    ASSERT_TRUE(e.is<DownloadError::InvalidArtifact>());
    EXPECT_EQ(e.as<DownloadError::InvalidArtifact>()->path, entry.path);
    EXPECT_THAT(e.message(), HasSubstr("listed path is absolute or leaves the model folder"));
  }
  // Rejection happens while listing, before any file is requested.
  EXPECT_EQ(resolveRequests(), 0u);
  EXPECT_FALSE(fs::exists(cacheRoot() / "escape.json"));
  EXPECT_FALSE(fs::exists(root / "escape.json"));
  // Nothing was written, and the folders the download made are gone again.
  EXPECT_FALSE(fs::exists(cacheRoot()));
}

// The cases cover escapes from the repository root by one or two levels, an absolute path, and
// escapes from inside a model folder, one of them by first going down into "sub".
INSTANTIATE_TEST_SUITE_P(
    Paths, HostileListingTest,
    ::testing::Values(HostileEntry{"", "../escape.json"}, HostileEntry{"", "../../escape.json"},
                      HostileEntry{"", "/tmp/escape.json"},
                      HostileEntry{segmentation, segmentation + "/../../escape.json"},
                      HostileEntry{segmentation, segmentation + "/sub/../../../escape.json"}));

// The subfolder download checks its listing the same way and fails before fetching.
TEST_F(ModelHubTest, HostileListingIsRejectedInASubfolderDownloadToo) {
  serveSet();
  hub.addListingEntry(remote(), segmentation, segmentation + "/../../escape.bin", "file", 12);
  EXPECT_THROW(ModelHub::downloadSubdirectory(setRepo, segmentation, root / "Sub"), DownloadError);
  EXPECT_EQ(resolveRequests(), 0u);
  EXPECT_FALSE(fs::exists(root / "escape.bin"));
}

// The subfolder keeps its repository path below the destination instead of being flattened.
// Progress ends at 1.0 because this path has no load stage.
TEST_F(ModelHubTest, SubfolderDownloadKeepsTheRepositoryPath) {
  serveSet();
  Recorder progress;
  ModelHub::downloadSubdirectory(setRepo, segmentation, root / "Sub", progress.handler());
  EXPECT_TRUE(fs::exists(root / "Sub" / segmentation / "coremldata.bin"));
  EXPECT_FALSE(fs::exists(root / "Sub" / embedding));
  EXPECT_EQ(progress.values.back().fractionCompleted, 1.0);
  EXPECT_THAT(logs.infos("DownloadUtils"), Contains("Downloaded " + segmentation + " from speaker-diarization"));
}

// Every file moves progress on by 1/7, including v5, which is already local, but only newly
// fetched files get count log lines.
TEST_F(ModelHubTest, SubfolderDownloadReportsEveryFileAndCountsNewOnes) {
  for (int i = 1; i <= 7; ++i) {
    FakeHub::File f;
    f.data = payload(40);
    f.etag = "\"" + std::to_string(i) + "\"";
    f.listSize = false;
    hub.addFile(remote(), "voices/v" + std::to_string(i) + ".bin", f);
  }
  writeFile(root / "Sub" / "voices" / "v5.bin", "already here");
  Recorder progress;
  ModelHub::downloadSubdirectory(setRepo, "voices", root / "Sub", progress.handler());

  // Listing and the first downloading value both sit at 0, then each file k of 7 reports k / 7.
  std::vector<DownloadProgress> expected{{0.0, DownloadPhase::listing()}, {0.0, DownloadPhase::downloading(0, 7)}};
  for (int done = 1; done <= 7; ++done) expected.push_back({done / 7.0, DownloadPhase::downloading(done, 7)});
  EXPECT_EQ(progress.values, expected);
  const auto infos = logs.infos("DownloadUtils");
  EXPECT_THAT(infos, Contains("Found 7 files in voices"));
  EXPECT_THAT(infos, Contains("Downloaded 7/7 voices files"));
  // File 5 was already there: no count line for it.
  EXPECT_THAT(infos, ::testing::Not(Contains("Downloaded 5/7 voices files")));
  // The local copy is not overwritten.
  EXPECT_EQ(readFile(root / "Sub" / "voices" / "v5.bin"), "already here");
}

TEST_F(ModelHubTest, OfflineSwitchMakesNoRequestAndCreatesNothing) {
  serveSet();
  // With offline mode on, every entry point below throws before any request, folder or progress
  // value.
  ModelHub::setOfflineMode(true);
  Recorder progress;
  try {
    ModelHub::download(setRepo, cacheRoot(), std::nullopt, {}, progress.handler());
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.message(), "Sonavek offline mode: download(speaker-diarization) blocked");
  }
  EXPECT_THROW(ModelHub::downloadSubdirectory(setRepo, segmentation, root / "Sub"), DownloadError);
  EXPECT_THROW(ModelHub::fetchWithAuth(*platform::net::Url::parse(hub.baseUrl() + "/x")), DownloadError);
  EXPECT_THROW(ModelHub::fetchFile(*platform::net::Url::parse(hub.baseUrl() + "/x"), "x", 4, 1.0), DownloadError);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_FALSE(fs::exists(modelFolder()));
  EXPECT_TRUE(progress.values.empty());
}

// ---- loading ---------------------------------------------------------------

TEST_F(ModelHubTest, CompleteFolderLoadsWithoutAnyRequest) {
  serveSet();
  ModelHub::download(setRepo, cacheRoot());
  // Requests are cleared so the count below reflects only the load.
  hub.clearRequests();

  Recorder progress;
  const auto models = ModelHub::loadModels(setRepo, {segmentation, embedding}, cacheRoot(),
                                           platform::ml::ComputeUnits::cpuAndNeuralEngine, std::nullopt,
                                           progress.handler());
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models.at(segmentation)->configuration().computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
  // Low-precision accumulation on the GPU is set on the loaded model's configuration.
  EXPECT_TRUE(models.at(embedding)->configuration().allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(hub.requestCount(), 0u);
  // There is nothing to fetch, so downloading(0, 0) sits at 0.5. Each of the two models then takes
  // 0.5 / 2 = 0.25, so compiling starts at 0.5, then 0.75, and the final value is 1.0 with an
  // empty name.
  EXPECT_THAT(progress.values, ElementsAre(DownloadProgress{0.5, DownloadPhase::downloading(0, 0)},
                                           DownloadProgress{0.5, DownloadPhase::compiling(segmentation)},
                                           DownloadProgress{0.75, DownloadPhase::compiling(embedding)},
                                           DownloadProgress{1.0, DownloadPhase::compiling("")}));
  EXPECT_THAT(logs.infos("DownloadUtils"), Contains("Found speaker-diarization locally, no download needed"));
}

// A model without its marker fails the first load. The whole set folder is then deleted and
// downloaded again, and the second load succeeds.
TEST_F(ModelHubTest, MissingMarkerMakesTheLoadPurgeRedownloadAndSucceed) {
  serveSet();
  ModelHub::download(setRepo, cacheRoot());
  fs::remove(modelFolder() / embedding / "coremldata.bin");
  const fs::path stray = modelFolder() / "stray.txt";
  writeFile(stray, "left by a broken run");
  hub.clearRequests();

  const auto models = ModelHub::loadModels(setRepo, {segmentation, embedding}, cacheRoot(),
                                           platform::ml::ComputeUnits::all);

  EXPECT_EQ(models.size(), 2u);
  EXPECT_TRUE(fs::exists(modelFolder() / embedding / "coremldata.bin"));
  EXPECT_FALSE(fs::exists(stray));  // the folder was purged, not patched
  EXPECT_GT(resolveRequests(), 0u);
  std::vector<std::string> firstLoad;
  for (const auto& w : logs.warnings("DownloadUtils")) {
    if (w.rfind("First load failed: ", 0) == 0) firstLoad.push_back(w);
  }
  // Exactly one first-load warning is logged, and it carries the validation error's text.
  EXPECT_THAT(firstLoad, ElementsAre("First load failed: Missing coremldata.bin in model: " + embedding));
  EXPECT_THAT(logs.infos("DownloadUtils"), Contains("Deleting cache and re-downloading\u2026"));
}

// When the set is broken and the hub cannot be reached, recovery fails and leaves every file of
// the set untouched, size for size.
TEST_F(ModelHubTest, ABrokenSetWithTheHubUnreachableIsKeptAndBothErrorsAreReported) {
  serveSet();
  ModelHub::download(setRepo, cacheRoot());
  fs::remove(modelFolder() / embedding / "coremldata.bin");
  writeFile(modelFolder() / "vocabulary.json", "[\"kept\"]");
  std::map<std::string, uintmax_t> before;
  // Records every regular file's path and size, to compare after the failed recovery.
  for (const auto& e : fs::recursive_directory_iterator(modelFolder()))
    if (e.is_regular_file()) before[e.path().string()] = e.file_size();
  // Nothing listens at the hub's address any more.
  platform::env::set("REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort()));

  try {
    ModelHub::loadModels(setRepo, {segmentation, embedding}, cacheRoot(), platform::ml::ComputeUnits::all);
    FAIL() << "loaded";
  } catch (const ModelRecoveryError& e) {
    EXPECT_EQ(e.caseName(), "recoveryFailed");
    // The load's error first, then the download's.
    const std::string d = e.description();
    const auto load = d.find("Missing coremldata.bin in model: " + embedding);
    const auto download = d.find("127.0.0.1");
    ASSERT_NE(load, std::string::npos) << d;
    ASSERT_NE(download, std::string::npos) << d;
    // The description must put the load failure before the download failure, and the error must
    // keep both.
    EXPECT_LT(load, download) << d;
    EXPECT_TRUE(e.loadError());
    EXPECT_TRUE(e.downloadError());
  }
  std::map<std::string, uintmax_t> after;
  for (const auto& e : fs::recursive_directory_iterator(modelFolder()))
    if (e.is_regular_file()) after[e.path().string()] = e.file_size();
  EXPECT_EQ(after, before) << "nothing of the set was deleted";
  // Only the set's own folder may remain under the cache root.
  EXPECT_EQ(std::distance(fs::directory_iterator(cacheRoot()), fs::directory_iterator()), 1)
      << "no staging folder is left";
}

// The embedding model is never served, so the first load fails, the re-download throws
// ModelNotFound, and that error escapes.
TEST_F(ModelHubTest, SecondFailureIsThrownAfterASingleFirstLoadLine) {
  serveSet(/*withEmbedding=*/false);
  try {
    ModelHub::loadModels(setRepo, {segmentation}, cacheRoot(), platform::ml::ComputeUnits::all);
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_TRUE(e.is<DownloadError::ModelNotFound>());
  }
  size_t firstLoad = 0;
  for (const auto& w : logs.warnings("DownloadUtils")) firstLoad += w.rfind("First load failed: ", 0) == 0;
  // Only one first-load line is logged, so no second retry happens.
  EXPECT_EQ(firstLoad, 1u);
}

// Offline, a set with a model folder missing reports the missing names as ModelMissing. Nothing is
// deleted, and it logs an error line plus a warning that names the blocked re-download.
TEST_F(ModelHubTest, OfflineLoadWithMissingFilesThrowsModelMissingAndDeletesNothing) {
  serveSet();
  ModelHub::download(setRepo, cacheRoot());
  fs::remove_all(modelFolder() / embedding);
  ModelHub::setOfflineMode(true);
  hub.clearRequests();

  try {
    ModelHub::loadModels(setRepo, {segmentation, embedding}, cacheRoot(), platform::ml::ComputeUnits::all);
    FAIL();
  } catch (const DownloadError& e) {
    ASSERT_TRUE(e.is<DownloadError::ModelMissing>());
    EXPECT_EQ(e.as<DownloadError::ModelMissing>()->missing, std::vector<std::string>{embedding});
  }
  EXPECT_TRUE(fs::exists(modelFolder() / segmentation / "coremldata.bin"));
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_THAT(logs.messages("DownloadUtils", platform::system::LogType::error),
              Contains("Offline mode: required models missing at " + modelFolder().string() + ": [\"" + embedding +
                       "\"]"));
  EXPECT_THAT(logs.warnings("DownloadUtils"),
              Contains("Offline mode: load failed and re-download blocked. Sonavek offline mode: required models "
                       "missing for speaker-diarization: " + embedding));
}

// Offline, a model folder without its marker rethrows the validation error itself. The folder is
// kept, and exactly two warnings are logged, in the order shown.
TEST_F(ModelHubTest, OfflineLoadOfABrokenFolderThrowsItsValidationErrorAndDeletesNothing) {
  serveSet();
  ModelHub::download(setRepo, cacheRoot());
  fs::remove(modelFolder() / embedding / "coremldata.bin");
  ModelHub::setOfflineMode(true);

  EXPECT_THROW(ModelHub::loadModels(setRepo, {segmentation, embedding}, cacheRoot(), platform::ml::ComputeUnits::all),
               platform::SystemError);
  EXPECT_TRUE(fs::exists(modelFolder() / segmentation / "coremldata.bin"));
  EXPECT_TRUE(fs::is_directory(modelFolder() / embedding));
  EXPECT_THAT(logs.warnings("DownloadUtils"),
              ElementsAre("Missing coremldata.bin in " + embedding,
                          "Offline mode: load failed and re-download blocked. Missing coremldata.bin in model: " +
                              embedding));
}

// An empty request still downloads both required models before reporting completion.
TEST_F(ModelHubTest, EmptyRequestStillEnsuresTheSetAndReportsCompletion) {
  serveSet();
  Recorder progress;
  const auto models =
      ModelHub::loadModels(setRepo, {}, cacheRoot(), platform::ml::ComputeUnits::all, std::nullopt, progress.handler());
  EXPECT_TRUE(models.empty());
  EXPECT_TRUE(fs::exists(modelFolder() / segmentation / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(modelFolder() / embedding / "coremldata.bin"));
  ASSERT_FALSE(progress.values.empty());
  EXPECT_EQ(progress.values.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
}

// With a stop requested before the call, loading a set that would need a download throws
// CancellationError and keeps what is on disk.
TEST_F(ModelHubTest, CancelledLoadKeepsTheCache) {
  serveSet();
  ModelHub::download(setRepo, cacheRoot());
  fs::remove_all(modelFolder() / embedding);
  std::stop_source stop;
  stop.request_stop();

  EXPECT_THROW(ModelHub::loadModels(setRepo, {segmentation, embedding}, cacheRoot(), platform::ml::ComputeUnits::all,
                                    std::nullopt, {}, stop.get_token()),
               platform::CancellationError);
  EXPECT_TRUE(fs::exists(modelFolder() / segmentation / "coremldata.bin"));
  EXPECT_THAT(logs.infos("DownloadUtils"), Contains(::testing::StartsWith("Load cancelled; preserving model cache. ")));
}

}  // namespace
}  // namespace sonavek

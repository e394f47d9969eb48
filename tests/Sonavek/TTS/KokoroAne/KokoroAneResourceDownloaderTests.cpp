// The Kokoro resource downloader against the fake hub: what is present is
// never fetched, names are sanitised and placed per variant, single files
// arrive whole or not at all, optional assets degrade with their log lines.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Download/AssetDownloader.hpp"
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneResourceDownloader.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tools/FixtureModels/KokoroFixture.hpp"

#include <gtest/gtest.h>

using namespace sonavek;
namespace fs = std::filesystem;
namespace D = KokoroAneResourceDownloader;

namespace {

const std::string kokoroRepo = "Quellmark/kokoro-82m-coreml";
// Log category whose info and warning lines the tests below compare word for word.
const std::string downloaderCategory = "KokoroAneResourceDownloader";

// HubTest supplies root, hub, logs and the file helpers; this fixture adds a served copy of the
// whole fixture repository and the path where each variant's models are expected to land.
class KokoroDownloaderTest : public testkit::HubTest {
 protected:
  // The fixture repository, written once for the suite and served by the hub.
  static const fs::path& fixtureRoot() {
    // A function-local static, so the tree is written on the first call only and every test in the
    // process that serves the repository shares it; the uuid suffix gives each process its own
    // directory.
    static const fs::path root = [] {
      const auto dir = platform::paths::temporaryDirectory() / ("kokoro-fixture-" + platform::uuidString());
      fixtures::kokoro::writeAll(dir);
      return dir;
    }();
    return root;
  }
  // Tests that don't call this serve only the single files they add, so any other path requested
  // from the hub is unavailable.
  void serveRepository() { hub.addFolder(kokoroRepo, "", (fixtureRoot() / "kokoro-82m-coreml").string()); }
  // Expected destination for a variant: root joined with the folder name of the variant's repo,
  // which is what ensureModels must return.
  fs::path modelFolder(KokoroAneVariant v) const { return root / folderName(repo(v)); }
};

}  // namespace

TEST_F(KokoroDownloaderTest, ModelSetsAreFetchedOnceThenFoundInTheCache) {
  serveRepository();
  for (auto variant : allKokoroAneVariants()) {
    SCOPED_TRACE(std::string(rawValue(variant)));
    // Cleared per variant so the nonzero request count below belongs to this variant alone.
    hub.clearRequests();
    const auto folder = D::ensureModels(variant, root);
    EXPECT_EQ(folder, modelFolder(variant));
    EXPECT_TRUE(fs::exists(folder / "KokoroTail.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_GT(hub.requestCount(), 0u);
    hub.clearRequests();
    // Second call: the files already on disk must satisfy ensureModels with zero hub requests, and
    // the same folder comes back.
    EXPECT_EQ(D::ensureModels(variant, root), folder);
    EXPECT_EQ(hub.requestCount(), 0u);
  }
  // One cache-hit line and one download line are checked by exact text, since logs is shared
  // across the whole loop.
  const auto infos = logs.infos(downloaderCategory);
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "tollimer Kokoro models (japanese) found in cache at " + modelFolder(KokoroAneVariant::japanese).string()),
            infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Downloading tollimer Kokoro models (mandarin) from HuggingFace..."),
            infos.end());
  // The mandarin set brings its polyphone bundle and the japanese set its voices subfolder along
  // with the stage models.
  EXPECT_TRUE(fs::exists(modelFolder(KokoroAneVariant::mandarin) / "g2pw" / "g2pw.mlmodelc"));
  EXPECT_TRUE(fs::exists(modelFolder(KokoroAneVariant::japanese) / "voices" / "jf_alpha.bin"));
}

TEST_F(KokoroDownloaderTest, VoiceNamesAreSanitisedAndPlacedPerVariant) {
  struct Case {
    std::string voice;
    KokoroAneVariant variant;
    std::string local;
    std::string hubPath;
  };
  // The cases show '-', '.' and '/' dropped from names while letters, digits and '_' stay
  // ("af-heart" gives afheart, "jm/../kumo" gives jmkumo), and mandarin and japanese packs go
  // under voices/ locally and under the variant's subfolder on the hub.
  const Case cases[] = {
      {"am_adam", KokoroAneVariant::english, "am_adam.bin", "ANE/am_adam.bin"},
      {"af-heart", KokoroAneVariant::english, "afheart.bin", "ANE/afheart.bin"},
      {"../x", KokoroAneVariant::english, "x.bin", "ANE/x.bin"},
      {"zf_002", KokoroAneVariant::mandarin, "voices/zf_002.bin", "ANE-zh/voices/zf_002.bin"},
      {"jm/../kumo", KokoroAneVariant::japanese, "voices/jmkumo.bin", "ANE-ja/voices/jmkumo.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice);
    // A 4096-byte body, which the "(4 KB)" log line below reports; the second argument makes each
    // case's content distinct so readFile can tell which file landed where.
    const std::string body = payload(4096, c.voice[0]);
    hub.addFile(kokoroRepo, c.hubPath, body);
    const fs::path folder = modelFolder(c.variant);
    const auto file = D::ensureVoicePack(c.voice, folder, c.variant);
    EXPECT_EQ(file, folder / c.local);
    EXPECT_EQ(readFile(file), body);
    EXPECT_EQ(hub.fileRequests(kokoroRepo, c.hubPath).size(), 1u);
    // Present now: no second request.
    EXPECT_EQ(D::ensureVoicePack(c.voice, folder, c.variant), file);
    EXPECT_EQ(hub.fileRequests(kokoroRepo, c.hubPath).size(), 1u);
  }
  const auto infos = logs.infos(downloaderCategory);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Downloaded voice pack 'am_adam' (4 KB)"), infos.end());
  try {
    // "--" is left with no characters after sanitising, so it is refused with a download error
    // whose message keeps the raw name.
    D::ensureVoicePack("--", root, KokoroAneVariant::english);
    ADD_FAILURE() << "an empty name was accepted";
  } catch (const KokoroAneError& e) {
    EXPECT_EQ(e.message(), "KokoroAne download failed: Invalid voice name: --");
  }
}

TEST_F(KokoroDownloaderTest, AFailedFetchLeavesNoPartialFile) {
  hub.addFile(kokoroRepo, "ANE/am_adam.bin", payload(100000));
  // The first reply is scripted as a drop at 5000 bytes into the 100000-byte file; the call must
  // throw and leave no am_adam.bin in place.
  hub.script(kokoroRepo, "ANE/am_adam.bin", {testsupport::FakeHub::Reply::drop(5000)});
  const fs::path folder = modelFolder(KokoroAneVariant::english);
  EXPECT_ANY_THROW(D::ensureVoicePack("am_adam", folder, KokoroAneVariant::english));
  EXPECT_FALSE(fs::exists(folder / "am_adam.bin"));
  // A 404 reply instead surfaces as AssetDownloader::Error with the status and the asset's name in
  // the message.
  hub.script(kokoroRepo, "ANE/am_adam.bin", {testsupport::FakeHub::Reply::withStatus(404)});
  try {
    D::ensureVoicePack("am_adam", folder, KokoroAneVariant::english);
    ADD_FAILURE();
  } catch (const AssetDownloader::Error& e) {
    EXPECT_EQ(e.message(), "Unexpected response (status 404) while downloading am_adam voice pack");
  }
  // The folder may exist but must hold nothing: neither failure may leave a temporary or partial
  // file.
  ASSERT_TRUE(fs::exists(folder));
  for (const auto& entry : fs::directory_iterator(folder)) ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(KokoroDownloaderTest, MandarinListsFetchOnlyWhatIsMissing) {
  const fs::path folder = modelFolder(KokoroAneVariant::mandarin);
  // pinyin_phrases.bin is already present locally, so only pinyin_single.bin is requested, which
  // is why requestCount is exactly 1.
  writeFile(folder / "g2p" / "pinyin_phrases.bin", "phrases");
  hub.addFile(kokoroRepo, "ANE-zh/assets/pinyin_single.bin", payload(3000));
  EXPECT_EQ(D::ensureMandarinG2P(folder), folder / "g2p");
  EXPECT_EQ(readFile(folder / "g2p" / "pinyin_single.bin"), payload(3000));
  EXPECT_EQ(hub.requestCount(), 1u);
  const auto infos = logs.infos(downloaderCategory);
  EXPECT_EQ(std::count(infos.begin(), infos.end(),
                       "Downloading Mandarin G2P asset 'pinyin_single.bin' from " + kokoroRepo + "/ANE-zh/assets/..."),
            1);
  // The 3000-byte payload is logged as "2 KB": 3000 / 1024 is 2.93, so the size is shown in whole
  // kilobytes rounded down.
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Cached pinyin_single.bin (2 KB)"), 1);

  // The HMM list stops at its first failure.
  hub.addFile(kokoroRepo, "ANE-zh/assets/jieba_hmm_start.bin", payload(10));
  hub.addFile(kokoroRepo, "ANE-zh/assets/jieba_hmm_emit.bin", payload(10));
  // start and emit are served but trans is not; start lands on disk and emit is never requested,
  // so the list is fetched start, trans, emit and the 404 on trans ends it with nullopt and one
  // warning.
  EXPECT_EQ(D::ensureMandarinJiebaHmm(folder), std::nullopt);
  EXPECT_TRUE(fs::exists(folder / "g2p" / "jieba_hmm_start.bin"));
  EXPECT_TRUE(hub.fileRequests(kokoroRepo, "ANE-zh/assets/jieba_hmm_emit.bin").empty());
  const auto warnings = logs.warnings(downloaderCategory);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "Jieba HMM asset 'jieba_hmm_trans.bin' unavailable (Unexpected response (status 404) while downloading "
            "jieba HMM asset jieba_hmm_trans.bin); HMM segmentation disabled.");
  // Serving trans lets the next call succeed; start is already on disk from the previous call.
  hub.addFile(kokoroRepo, "ANE-zh/assets/jieba_hmm_trans.bin", payload(10));
  EXPECT_EQ(D::ensureMandarinJiebaHmm(folder), folder / "g2p");

  // g2pW: the two files without the bundle leave the driver dictionary-only.
  writeFile(folder / "g2pw" / "vocab.txt", "v");
  writeFile(folder / "g2pw" / "POLYPHONIC_CHARS.txt", "p");
  hub.clearRequests();
  // The two text files are present but the g2pw.mlmodelc bundle is absent, so the result is
  // nullopt with no hub request and an info line rather than a warning.
  EXPECT_EQ(D::ensureMandarinG2pw(folder), std::nullopt);
  EXPECT_EQ(hub.requestCount(), 0u);
  const auto g2pwInfos = logs.infos(downloaderCategory);
  EXPECT_EQ(g2pwInfos.back(), "g2pW CoreML bundle missing at " + (folder / "g2pw" / "g2pw.mlmodelc").string() +
                                  " \u2014 Mandarin G2P will run dict-only");
  // An empty bundle directory is enough to count as present.
  fs::create_directories(folder / "g2pw" / "g2pw.mlmodelc");
  EXPECT_EQ(D::ensureMandarinG2pw(folder), folder / "g2pw");
  // A missing file on the hub: absent with its info line, nothing written.
  fs::remove(folder / "g2pw" / "vocab.txt");
  // vocab.txt is missing locally and not served, so the fetch fails, the result is nullopt and no
  // file is written.
  EXPECT_EQ(D::ensureMandarinG2pw(folder), std::nullopt);
  EXPECT_FALSE(fs::exists(folder / "g2pw" / "vocab.txt"));
}

TEST_F(KokoroDownloaderTest, LexiconAndSharedG2PAssets) {
  hub.addFile(kokoroRepo, "us_lexicon_cache.json", "{\"hello\": \"h\"}");
  // The English lexicon lands under root/kokoro rather than in a variant folder; the second call
  // below finds it and makes no request.
  EXPECT_EQ(D::ensureEnglishLexicon(root), root / "kokoro");
  EXPECT_EQ(readFile(root / "kokoro" / "us_lexicon_cache.json"), "{\"hello\": \"h\"}");
  hub.clearRequests();
  EXPECT_EQ(D::ensureEnglishLexicon(root), root / "kokoro");
  EXPECT_EQ(hub.requestCount(), 0u);

  // Only coremldata.bin inside each bundle plus the vocabulary is written, and that suffices for
  // ensureG2PAssets to make no request.
  for (const char* name : {"G2PEncoder.mlmodelc/coremldata.bin", "G2PDecoder.mlmodelc/coremldata.bin", "g2p_vocab.json"})
    writeFile(root / "kokoro" / name, "x");
  D::ensureG2PAssets(root);
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(KokoroDownloaderTest, AnUnwritableCacheRootDropsTheLexiconButFailsTheModels) {
  // The overloads without a root read XDG_CACHE_HOME, so it is saved here and restored at the end.
  const auto previous = platform::env::get("XDG_CACHE_HOME");
  // The cache home becomes a regular file, so no directory can be created beneath it.
  writeFile(root / "not-a-folder", "x");
  platform::env::set("XDG_CACHE_HOME", (root / "not-a-folder").string());
  // The lexicon is optional and degrades to nullopt with one warning, while ensureModels throws
  // the file system's error; neither reaches the hub.
  EXPECT_EQ(D::ensureEnglishLexicon(), std::nullopt);
  const auto warnings = logs.warnings(downloaderCategory);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("English lexicon cache unavailable (", 0), 0u);
  EXPECT_NE(warnings[0].find(") \u2014 falling back to BART G2P only"), std::string::npos);
  EXPECT_THROW(D::ensureModels(KokoroAneVariant::english), platform::SystemError);
  EXPECT_EQ(hub.requestCount(), 0u);
  if (previous) platform::env::set("XDG_CACHE_HOME", *previous);
  else platform::env::unset("XDG_CACHE_HOME");
}

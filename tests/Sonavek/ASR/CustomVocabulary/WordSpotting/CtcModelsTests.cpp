// The CTC model set on folders written by the fixture builder and through
// the fake model hub.

#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonavek/ASR/Parakeet/AsrModelsError.hpp"
#include "tests/Sonavek/ASR/CustomVocabulary/WordSpotting/CtcFixtureSupport.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"

#include "Platform/Core/Files.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
namespace ctc = fixtures::ctc;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Parsing a variant name is exact: the upper-case spelling and the empty name both give no
// variant, while each listed variant maps to its own display name and repository.
TEST(CtcModelVariantTest, RawValuesNamesAndRepositories) {
  EXPECT_EQ(allCtcModelVariants(), (std::vector<CtcModelVariant>{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b}));
  EXPECT_EQ(rawValue(CtcModelVariant::ctc110m), "ctc110m");
  EXPECT_EQ(ctcModelVariant("ctc06b"), CtcModelVariant::ctc06b);
  EXPECT_EQ(ctcModelVariant("ctc110m"), CtcModelVariant::ctc110m);
  EXPECT_EQ(ctcModelVariant("CTC06B"), std::nullopt);
  EXPECT_EQ(ctcModelVariant(""), std::nullopt);
  EXPECT_EQ(displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
  EXPECT_EQ(displayName(CtcModelVariant::ctc06b), "Parakeet CTC 0.6B (pure)");
  EXPECT_EQ(repo(CtcModelVariant::ctc110m), Repo::parakeetCtc110m);
  EXPECT_EQ(repo(CtcModelVariant::ctc06b), Repo::parakeetCtc06b);
  // The default cache folder is the platform's application-support folder, then Sonavek/Models,
  // then the repository's folder name.
  EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
            platform::paths::applicationSupport() / "Sonavek" / "Models" / folderName(Repo::parakeetCtc06b));
  // The default configuration runs on CPU and Neural Engine and allows low-precision accumulation
  // on the GPU.
  const auto config = CtcModels::defaultConfiguration();
  EXPECT_EQ(config.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
}

// Builds on the hub fixture, whose root folder, fake hub, captured logs and writeFile helper these
// tests use.
class CtcModelsTest : public testkit::HubTest {
 protected:
  // Writes a complete fixture model set into dir and returns dir, so a call can stand where the
  // path is needed; the variant defaults to the 110M one.
  fs::path writeSet(const fs::path& dir, ctc::Variant v = ctc::Variant::ctc110m) {
    ctc::writeModelSet(dir, v);
    return dir;
  }
  // Only info lines logged under the "CtcModels" tag, in the order they were written.
  std::vector<std::string> infos() const { return logs.infos("CtcModels"); }
};

TEST_F(CtcModelsTest, APresenceCheckNeedsBothBundlesAndTheVocabulary) {
  const fs::path dir = writeSet(root / "set");
  EXPECT_TRUE(CtcModels::modelsExist(dir));
  // Each pass copies the full set and deletes exactly one item, so a false result pins that single
  // item as required.
  for (const char* gone : {"vocab.json", "AudioEncoder.mlmodelc", "MelSpectrogram.mlmodelc"}) {
    const fs::path copy = root / (std::string("without-") + gone);
    fs::copy(dir, copy, fs::copy_options::recursive);
    fs::remove_all(copy / gone);
    EXPECT_FALSE(CtcModels::modelsExist(copy)) << gone;
  }
  // A folder that does not exist counts as absent rather than throwing.
  EXPECT_FALSE(CtcModels::modelsExist(root / "nowhere"));
}

TEST_F(CtcModelsTest, DownloadReturnsACompleteFolderWithoutTheNetworkAndFetchesAMissingOne) {
  const Repo r = Repo::parakeetCtc110m;
  const fs::path served = writeSet(root / "served");
  // The hub serves the fixture set under the 110M repository's remote path.
  hub.addFolder(remotePath(r), "", served.string());
  const fs::path target = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
  std::error_code ec;
  // The default cache folder is a real location shared across runs, so it is cleared first to
  // force a fetch; the error_code overload keeps an already missing folder from throwing.
  fs::remove_all(target, ec);

  // With no folder given, download fills the default 110M cache folder and returns its path.
  EXPECT_EQ(CtcModels::download(std::nullopt), target);
  EXPECT_TRUE(CtcModels::modelsExist(target));
  // The hub copy also brings tokenizer.json, which the presence check does not ask for.
  EXPECT_TRUE(fs::exists(target / "tokenizer.json"));
  EXPECT_GT(hub.requestCount(), 0u);
  EXPECT_THAT(infos(), Contains("Preparing CTC models (Parakeet CTC 110M (hybrid)) at: " + target.string()));
  EXPECT_THAT(infos(), Contains("Successfully downloaded CTC models (Parakeet CTC 110M (hybrid))"));

  hub.clearRequests();
  HFClient::setOfflineMode(true);  // any network use would now fail
  // A folder that already passes the presence check is returned as is, with no request to the hub.
  EXPECT_EQ(CtcModels::download(target), target);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_THAT(infos(), Contains("CTC models already present at: " + target.string()));
  // Offline mode is switched back on success so the forced step below can reach the hub.
  HFClient::setOfflineMode(false);

  // Forced: the folder goes, then comes back from the hub.
  writeFile(target / "stale.txt", "old");
  // The third argument forces a fresh fetch even though the folder is complete; the stray file
  // vanishing shows the folder is emptied first.
  EXPECT_EQ(CtcModels::download(target, CtcModelVariant::ctc110m, true), target);
  EXPECT_FALSE(fs::exists(target / "stale.txt"));
  EXPECT_TRUE(CtcModels::modelsExist(target));
  EXPECT_GT(hub.requestCount(), 0u);

  // downloadAndLoad picks up the complete default cache; the vocabulary holds one entry per id
  // below the blank, so its size equals the blank's id.
  const auto models = CtcModels::downloadAndLoad();
  EXPECT_EQ(models.vocabulary.size(), static_cast<size_t>(ctc::blankId()));
  // Removing the default cache keeps later tests from finding models there.
  fs::remove_all(target, ec);
}

TEST_F(CtcModelsTest, LoadTakesModelsFromTheRepositoryFolderAndTheVocabularyFromTheGivenOne) {
  const fs::path base = root / "Models";
  writeSet(base / folderName(Repo::parakeetCtc110m));
  const fs::path other = base / "my-ctc";
  // Pieces of its own (as many as the encoder's), to tell the two apart.
  std::map<int64_t, std::string> own;
  // For a blank id of 3 this builds {"0": "p0", "1": "p1", "2": "p2"}: the same count as the
  // fixture, but pieces no fixture vocabulary has.
  std::string json = "{";
  for (int i = 0; i < ctc::blankId(); ++i) {
    own[i] = "p" + std::to_string(i);
    // The leading comma is left off only for the first entry, so the text stays valid JSON.
    json += (i ? ", \"" : "\"") + std::to_string(i) + "\": \"p" + std::to_string(i) + "\"";
  }
  writeFile(other / "vocab.json", json + "}");
  // Offline mode makes any fetch fail, so the load must be served by the files already on disk.
  HFClient::setOfflineMode(true);
  const auto models = CtcModels::load(other);
  HFClient::setOfflineMode(false);
  EXPECT_EQ(hub.requestCount(), 0u);
  ASSERT_TRUE(models.melSpectrogram && models.encoder);
  // The model bundles come from the repository-named folder next to the given one, not from the
  // given folder itself.
  EXPECT_EQ(models.melSpectrogram->path(), base / folderName(Repo::parakeetCtc110m) / "MelSpectrogram.mlmodelc");
  // The vocabulary, by contrast, is the one written into the given folder.
  EXPECT_EQ(models.vocabulary, own);
  EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
  EXPECT_EQ(models.configuration.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_THAT(infos(), Contains("Loading CTC models (Parakeet CTC 110M (hybrid)) from: " + other.string()));
  EXPECT_THAT(infos(), Contains("Successfully loaded CTC models (Parakeet CTC 110M (hybrid)) and vocabulary"));
}

TEST_F(CtcModelsTest, LoadDirectReadsTheFolderAndLogsEachStep) {
  const fs::path dir = writeSet(root / "direct", ctc::Variant::ctc06b);
  const auto models = CtcModels::loadDirect(dir, CtcModelVariant::ctc06b);
  EXPECT_EQ(models.variant, CtcModelVariant::ctc06b);
  EXPECT_EQ(models.vocabulary.size(), static_cast<size_t>(ctc::blankId()));
  EXPECT_EQ(models.vocabulary.at(*ctc::pieceId("na")), "na");
  const std::string n = std::to_string(ctc::blankId());
  // ElementsAre requires exactly these six lines in this order: the two bundles, the compute
  // units, the vocabulary, then the summary.
  EXPECT_THAT(infos(), ElementsAre("Loading CTC models directly from: " + dir.string(),
                                   "Loaded MelSpectrogram directly from: " + (dir / "MelSpectrogram.mlmodelc").string(),
                                   "Loaded AudioEncoder directly from: " + (dir / "AudioEncoder.mlmodelc").string(),
                                   "CTC models loaded with computeUnits: cpuAndNeuralEngine",
                                   "Loaded CTC vocabulary with " + n + " tokens from " + (dir / "vocab.json").string(),
                                   "Successfully loaded CTC models directly (" + n + " vocab tokens)"));
}

TEST_F(CtcModelsTest, LoadDirectCompilesAPackageThatDoesNotLoad) {
  const fs::path dir = root / "packaged";
  fs::create_directories(dir);
  // Uncompiled packages under the compiled names.
  fs::rename(ctc::melSpectrogramModel(ctc::Variant::ctc110m).writePackage(root / "p1"), dir / "MelSpectrogram.mlmodelc");
  fs::rename(ctc::audioEncoderModel(ctc::Variant::ctc110m).writePackage(root / "p2"), dir / "AudioEncoder.mlmodelc");
  platform::files::writeAtomically(dir / "vocab.json", ctc::vocabularyJson());
  const auto models = CtcModels::loadDirect(dir);
  // The compiled copies are not kept, yet the models run.
  EXPECT_FALSE(fs::exists(models.melSpectrogram->path()));
  const auto lines = infos();
  // One failure notice for each of the two bundles that fell back to compiling.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Direct load failed, attempting compilation..."), 2);
  // The direct-load success line for the spectrogram bundle must not appear, since that bundle
  // only loaded after compiling.
  EXPECT_THAT(lines, ::testing::Not(Contains(HasSubstr("directly from: " + (dir / "MelSpectrogram.mlmodelc").string()))));
  // Rendered audio of "Nina", spotted against a vocabulary of that one term, gives exactly one
  // detection, so the compiled models really score audio.
  const CtcKeywordSpotter spotter(models, ctc::blankId());
  const auto r = spotter.spotKeywordsWithLogProbs(ctc::render({ctc::Item::parse("Nina")}).samples,
                                                  ctcfixture::vocabulary({"Nina"}));
  EXPECT_EQ(r.detections.size(), 1u);

  // A folder that is neither fails with the compiler's error.
  const fs::path broken = root / "broken";
  // A bundle folder holding only a junk file fails both the direct load and the compile, and the
  // compiler's platform::Error reaches the caller.
  writeFile(broken / "MelSpectrogram.mlmodelc" / "junk", "x");
  EXPECT_THROW(CtcModels::loadDirect(broken), platform::Error);
}

TEST_F(CtcModelsTest, MissingFilesAreNotFoundErrorsInOrder) {
  struct Case {
    std::vector<std::string> present;
    std::string name;
    std::string file;
  };
  const fs::path set = writeSet(root / "complete");
  // The files are checked in the order spectrogram, encoder, vocabulary: with nothing present the
  // spectrogram is still the one reported.
  const Case cases[] = {
      {{"AudioEncoder.mlmodelc", "vocab.json"}, "MelSpectrogram", "MelSpectrogram.mlmodelc"},
      {{}, "MelSpectrogram", "MelSpectrogram.mlmodelc"},
      {{"MelSpectrogram.mlmodelc", "vocab.json"}, "AudioEncoder", "AudioEncoder.mlmodelc"},
      {{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}, "vocab.json", "vocab.json"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own fresh folder so copies from earlier cases do not leak in.
    const fs::path dir = root / ("partial-" + std::to_string(i++));
    fs::create_directories(dir);
    for (const auto& p : c.present) fs::copy(set / p, dir / p, fs::copy_options::recursive);
    try {
      CtcModels::loadDirect(dir);
      // Reaching this line means loadDirect did not throw for an incomplete folder.
      ADD_FAILURE() << c.name;
    } catch (const AsrModelsError& e) {
      EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
      EXPECT_EQ(std::string(e.what()), "ASR model '" + c.name + "' not found at: " + (dir / c.file).string());
    }
  }
}

TEST_F(CtcModelsTest, VocabularyKeysAndShapes) {
  const fs::path dir = writeSet(root / "vocab");
  const int blank = ctc::blankId();
  // The fixture's pieces under their own ids, with keys written in other
  // ways and keys that are no ids at all (skipped).
  std::map<int64_t, std::string> pieces;
  nlohmann::json base = nlohmann::json::parse(ctc::vocabularyJson());
  // The fixture's vocabulary keyed by integer id, the baseline each case is compared against.
  for (const auto& [key, value] : base.items()) pieces[std::stoll(key)] = value.get<std::string>();
  struct Case {
    std::map<std::string, std::string> edits;  // key → piece ("" removes the key)
    std::map<int64_t, std::string> expected;
  };
  // Takes m by value, overlays the changes and returns the copy, so pieces itself is never
  // altered.
  auto with = [&](std::map<int64_t, std::string> m, std::map<int64_t, std::string> changes) {
    for (auto& [id, piece] : changes) m[id] = piece;
    return m;
  };
  // A "+7" key stands in for "7" and a "-0" key for "0". Keys that are not ids are skipped:
  // letters, the empty key, a trailing space, a bare sign, and 9223372036854775808, one past the
  // largest int64. Each case keeps the entry count at the blank's id.
  const Case cases[] = {
      {{{"7", ""}, {"+7", "seven"}}, with(pieces, {{7, "seven"}})},
      {{{"0", ""}, {"-0", "zero"}}, with(pieces, {{0, "zero"}})},
      {{{"x1", "letter"}, {"", "empty"}, {"1 ", "blank"}, {"+", "sign"}, {"9223372036854775808", "over"}}, pieces},
  };
  for (const auto& c : cases) {
    nlohmann::json json = base;
    for (const auto& [key, piece] : c.edits) {
      if (piece.empty()) json.erase(key);
      else json[key] = piece;
    }
    platform::files::writeAtomically(dir / "vocab.json", json.dump());
    // A fresh capture per case, so the warnings check sees only this load; skipped keys must not
    // raise warnings.
    testkit::LogCapture local;
    const auto models = CtcModels::loadDirect(dir);
    EXPECT_EQ(models.vocabulary, c.expected) << json.dump();
    EXPECT_TRUE(local.warnings("CtcModels").empty());
    EXPECT_THAT(local.infos("CtcModels"), Contains("Loaded CTC vocabulary with " + std::to_string(blank) +
                                                   " tokens from " + (dir / "vocab.json").string()));
  }
  // Truncated JSON fails with platform::Error rather than loading a partial vocabulary.
  platform::files::writeAtomically(dir / "vocab.json", "{\"0\": ");
  EXPECT_THROW(CtcModels::loadDirect(dir), platform::Error);
}

TEST_F(CtcModelsTest, AVocabularyThatCannotServeTheModelIsRefusedAtLoad) {
  // The blank's id is the number of entries: a vocabulary with none, or of
  // another shape than the encoder's outputs, would score every frame
  // against the wrong column.
  const fs::path dir = writeSet(root / "refused");
  const int blank = ctc::blankId();
  nlohmann::json base = nlohmann::json::parse(ctc::vocabularyJson());
  nlohmann::json fewer = base;
  fewer.erase(std::to_string(blank - 1));
  nlohmann::json more = base;
  more[std::to_string(blank + 5)] = "extra";
  nlohmann::json onTheBlank = base;
  onTheBlank.erase("0");
  // The entry count is unchanged here; only the collision of a piece with the blank's id is left
  // to reject.
  onTheBlank[std::to_string(blank)] = "squatter";
  nlohmann::json negative = base;
  // A "-1" key is counted as an entry, unlike the non-id keys above, so the count becomes blank +
  // 1.
  negative["-1"] = "minus";
  // The encoder's outputs per frame, which the entry count plus the blank must match.
  const std::string width = std::to_string(ctc::outputCount());
  const struct {
    std::string json;
    std::string why;
  } cases[] = {
      {R"(["a", "b"])", "it is not a JSON object of strings"},
      {R"({"0": "a", "1": 2})", "it is not a JSON object of strings"},
      {R"("text")", "it is not a JSON object of strings"},
      {R"({})", "it has no entries"},
      {R"({"x": "a", "": "b"})", "it has no entries"},
      {onTheBlank.dump(), "the blank's id " + std::to_string(blank) + " is also the id of the piece \"squatter\""},
      {fewer.dump(), "it has " + std::to_string(blank - 1) + " entries but the encoder gives " + width +
                         " outputs per frame; the blank must be the last output (id " + std::to_string(blank) + ")"},
      {more.dump(), "it has " + std::to_string(blank + 1) + " entries but the encoder gives " + width +
                        " outputs per frame; the blank must be the last output (id " + std::to_string(blank) + ")"},
      {negative.dump(), "it has " + std::to_string(blank + 1) + " entries but the encoder gives " + width +
                            " outputs per frame; the blank must be the last output (id " + std::to_string(blank) + ")"},
  };
  const fs::path base110m = root / "Models";
  const fs::path hubFolder = writeSet(base110m / folderName(Repo::parakeetCtc110m));
  for (const auto& c : cases) {
    // Every case goes through loadDirect on one folder and through load on the repository folder,
    // and both must give the same message.
    for (const fs::path& folder : {dir, hubFolder}) {
      platform::files::writeAtomically(folder / "vocab.json", c.json);
      const std::string expected =
          "Failed to load ASR models: CTC vocabulary " + (folder / "vocab.json").string() + " cannot serve the model: " + c.why;
      try {
        // Offline mode is switched off on both the success and the throw path, so a failing case
        // does not leave later loads offline.
        HFClient::setOfflineMode(true);
        const auto models = folder == dir ? CtcModels::loadDirect(folder) : CtcModels::load(folder);
        HFClient::setOfflineMode(false);
        ADD_FAILURE() << c.json << " loaded with " << models.vocabulary.size() << " entries";
      } catch (const AsrModelsError& e) {
        HFClient::setOfflineMode(false);
        // Each refusal is a loadingFailed error, never modelNotFound, since every file is present.
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed) << c.json;
        EXPECT_EQ(std::string(e.what()), expected);
      }
    }
  }
}

TEST_F(CtcModelsTest, LoadWithCtcTokensFillsEveryTermsCtcIds) {
  const fs::path target = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
  // The set is written into the default cache so loadWithCtcTokens finds the models while offline.
  writeSet(target);
  const fs::path file = root / "vocabulary.json";
  writeFile(file, R"({"terms": [{"text": "Nina", "weight": 4, "aliases": ["Neena"], "tokenIds": [1, 2]},
                               {"text": "Kubernetes", "minSimilarity": 0.7}], "minTermLength": 2})");
  HFClient::setOfflineMode(true);
  const auto [vocab, models] = CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m);
  HFClient::setOfflineMode(false);
  ASSERT_EQ(vocab.terms.size(), 2u);
  // The CTC ids are the fixture tokenizer's ids for the term, not anything read from the file.
  EXPECT_EQ(vocab.terms[0].ctcTokenIds(), ctc::termIds(*ctc::termNamed("Nina")));
  // The tokenIds given for Nina in the file are not kept: they read empty after loading.
  EXPECT_EQ(vocab.terms[0].tokenIds(), std::nullopt);
  EXPECT_EQ(vocab.terms[0].weight(), 4.0f);
  EXPECT_EQ(vocab.terms[0].aliases(), (std::vector<std::string>{"Neena"}));
  // A term with no weight or aliases still gets CTC ids, and its minSimilarity is kept.
  EXPECT_EQ(vocab.terms[1].ctcTokenIds(), ctc::termIds(*ctc::termNamed("Kubernetes")));
  EXPECT_EQ(vocab.terms[1].minSimilarity(), 0.7f);
  EXPECT_EQ(vocab.minTermLength, 2);
  EXPECT_EQ(models.vocabulary.size(), static_cast<size_t>(ctc::blankId()));

  // The vocabulary file's error comes after the models load.
  EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens((root / "absent.json").string(), CtcModelVariant::ctc110m),
               std::exception);
  // A missing tokenizer is the tokenizer's error.
  fs::remove(target / "tokenizer.json");
  // Without tokenizer.json the models still load, but tokenizing the terms throws
  // CtcTokenizer::Error.
  EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens(file.string(), CtcModelVariant::ctc110m), CtcTokenizer::Error);
  std::error_code ec;
  // The default cache is removed so later tests do not find this set there.
  fs::remove_all(target, ec);
}

}  // namespace
}  // namespace sonavek

/*
 * Tests AsrModels loading, presence checks, download and validation against tone-fixture model
 * sets written into per-test temporary folders. The fixture swaps ParakeetModelLoading's hub
 * loader for a lambda that records each request and loads the named model from cacheRoot/<repo
 * folder>/<name> when it exists. That lets tests see which files are asked for, in what order,
 * under which repo, cache root, compute units and variant. The refuse and throwOn sets make the
 * loader omit a model or throw downloadFailed for chosen names. TearDown restores the real loader,
 * the console sink and online mode, so tests that switch to the real hub or offline mode do not
 * affect later ones.
 */
#include "Sonavek/ASR/Parakeet/AsrModels.hpp"
#include "Sonavek/ASR/Parakeet/ParakeetModelLoading.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderV2.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/Sonavek/ASR/Parakeet/ToneFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"

#include <gtest/gtest.h>

using namespace sonavek;
namespace fs = std::filesystem;
namespace tone = fixtures::parakeet;
using platform::ml::ComputeUnits;
using platform::system::LogType;

namespace {

// Maps each model version to its fixture counterpart. The return after the switch covers values
// outside the listed enumerators.
tone::Version toneVersion(AsrModelVersion v) {
  switch (v) {
    case AsrModelVersion::v2: return tone::Version::v2;
    case AsrModelVersion::v3: return tone::Version::v3;
    case AsrModelVersion::tdtCtc110m: return tone::Version::tdtCtc110m;
    case AsrModelVersion::tdtJa: return tone::Version::tdtJa;
  }
  return tone::Version::v2;
}

// One recorded hub request, captured as the loader received it.
struct Call {
  Repo repo;
  std::vector<std::string> names;
  fs::path root;
  ComputeUnits units;
  std::optional<std::string> variant;
};

class AsrModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Console output is swallowed. Tests read log lines through logcapture instead.
    AppLogger::setConsoleSinkForTesting([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    // The static counter gives every test its own folder, so files written by an earlier test
    // never satisfy a later lookup.
    root = platform::paths::temporaryDirectory() / ("models-" + std::to_string(counter++));
    fs::create_directories(root);
    ParakeetModelLoading::setLoadersForTesting(
        [this](Repo repo, const std::vector<std::string>& names, const fs::path& cacheRoot,
               ComputeUnits units, const std::optional<std::string>& variant,
               const ModelHub::ProgressHandler&) {
          calls.push_back({repo, names, cacheRoot, units, variant});
          ModelHub::LoadedModels out;
          for (const auto& n : names) {
            // A refused name is left out of the result, which load reports as that stage failing.
            // A throwOn name throws instead and aborts the request.
            if (refuse.count(n)) continue;
            if (throwOn.count(n)) throw AsrModelsError::downloadFailed("hub refused " + n);
            const fs::path path = cacheRoot / folderName(repo) / n;
            // Names with no folder on disk are skipped rather than treated as errors, as a missing
            // download would be.
            if (!fs::exists(path)) continue;
            platform::ml::ModelConfiguration c;
            c.computeUnits = units;
            out[n] = platform::ml::Model::load(path, c);
          }
          return out;
        },
        {});
  }
  void TearDown() override {
    ParakeetModelLoading::setLoadersForTesting({}, {});
    AppLogger::setConsoleSinkForTesting({});
    ModelHub::setOfflineMode(false);
  }

  /// Writes the tone set of `v` into root/<repo folder>; returns that folder.
  fs::path writeSet(AsrModelVersion v, const fs::path& base) {
    const fs::path folder = base / folderName(AsrModels::repo(v));
    tone::writeModelSet(folder, toneVersion(v));
    return folder;
  }

  // Flattens the file names of all recorded calls in call order.
  std::vector<std::string> calledFiles() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.insert(out.end(), c.names.begin(), c.names.end());
    return out;
  }

  static inline int counter = 0;
  fs::path root;
  std::vector<Call> calls;
  std::set<std::string> refuse;
  std::set<std::string> throwOn;
};

}  // namespace

// Each file is fetched by its own hub call, in order. The preprocessor runs on the CPU and the
// rest on the neural engine, except tdtCtc110m, which has no separate encoder and puts its
// preprocessor on the neural engine. Only v3 passes the precision as the variant, and int4 swaps
// in EncoderInt4. The cache root is always the folder's parent.
TEST_F(AsrModelsTest, LoadsEachVersionsFilesOnTheirComputeUnits) {
  struct Case {
    AsrModelVersion version;
    ParakeetEncoderPrecision precision;
    std::vector<std::pair<std::string, ComputeUnits>> expected;
    std::optional<std::string> variant;
  };
  const auto cpu = ComputeUnits::cpuOnly;
  const auto ane = ComputeUnits::cpuAndNeuralEngine;
  const Case cases[] = {
      {AsrModelVersion::v2, ParakeetEncoderPrecision::int8,
       {{"Preprocessor.mlmodelc", cpu}, {"Encoder.mlmodelc", ane}, {"Decoder.mlmodelc", ane},
        {"JointDecision.mlmodelc", ane}},
       std::nullopt},
      {AsrModelVersion::v2, ParakeetEncoderPrecision::int4,
       {{"Preprocessor.mlmodelc", cpu}, {"Encoder.mlmodelc", ane}, {"Decoder.mlmodelc", ane},
        {"JointDecision.mlmodelc", ane}},
       std::nullopt},
      {AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
       {{"Preprocessor.mlmodelc", cpu}, {"Encoder.mlmodelc", ane}, {"Decoder.mlmodelc", ane},
        {"JointDecisionv3.mlmodelc", ane}},
       "int8"},
      {AsrModelVersion::v3, ParakeetEncoderPrecision::int4,
       {{"Preprocessor.mlmodelc", cpu}, {"EncoderInt4.mlmodelc", ane}, {"Decoder.mlmodelc", ane},
        {"JointDecisionv3.mlmodelc", ane}},
       "int4"},
      {AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8,
       {{"Preprocessor.mlmodelc", ane}, {"Decoder.mlmodelc", ane}, {"JointDecision.mlmodelc", ane},
        {"CtcHead.mlmodelc", ane}},
       std::nullopt},
      {AsrModelVersion::tdtJa, ParakeetEncoderPrecision::int8,
       {{"Preprocessor.mlmodelc", cpu}, {"Encoder.mlmodelc", ane}, {"Decoderv2.mlmodelc", ane},
        {"Jointerv2.mlmodelc", ane}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    calls.clear();
    logcapture::Capture log("AsrModels");
    const fs::path folder = writeSet(c.version, root / name(c.version));
    const auto models = AsrModels::load(folder, std::nullopt, c.version, c.precision);
    ASSERT_EQ(calls.size(), c.expected.size()) << name(c.version);
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].names, std::vector<std::string>{c.expected[i].first});
      EXPECT_EQ(calls[i].units, c.expected[i].second) << c.expected[i].first;
      EXPECT_EQ(calls[i].root, folder.parent_path());
      // tdtCtc110m also asks the parakeetCtc110m repo for a CTC head without a variant. The
      // fixture set has none, so ctcHead stays empty.
      if (c.expected[i].first == "CtcHead.mlmodelc") {
        EXPECT_EQ(calls[i].repo, Repo::parakeetCtc110m);
        EXPECT_FALSE(calls[i].variant.has_value());
      } else {
        EXPECT_EQ(calls[i].repo, AsrModels::repo(c.version));
        EXPECT_EQ(calls[i].variant, c.variant);
      }
    }
    EXPECT_EQ(models.version, c.version);
    EXPECT_EQ(models.usesSplitFrontend(), c.version != AsrModelVersion::tdtCtc110m);
    EXPECT_EQ(models.encoder == nullptr, c.version == AsrModelVersion::tdtCtc110m);
    EXPECT_FALSE(models.ctcHead);
    EXPECT_EQ(models.configuration.computeUnits, ane);
    EXPECT_TRUE(models.configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(models.vocabulary.at(static_cast<int64_t>(tone::tokenId(toneVersion(c.version), 1))),
              "\xE2\x96\x81one");
    // Log lines in order.
    std::vector<std::string> expectedLog{"Loading ASR models from: " + folder.string()};
    // Split-frontend sets log two stages with compute units (preprocessor and encoder), and
    // tdtCtc110m logs one. The next logged name skips one entry, which is the joint model rather
    // than the decoder.
    const size_t frontEnd = c.version == AsrModelVersion::tdtCtc110m ? 1 : 2;
    for (size_t i = 0; i < frontEnd; ++i) {
      expectedLog.push_back("Loaded " + c.expected[i].first + " with compute units: " +
                            platform::ml::name(c.expected[i].second));
    }
    expectedLog.push_back("Loaded " + c.expected[frontEnd + 1].first);
    expectedLog.push_back("Loaded vocabulary with " + std::to_string(models.vocabulary.size()) +
                          " tokens from " +
                          (folder / AsrModels::vocabularyFile(c.version)).string());
    expectedLog.push_back("Successfully loaded all ASR models with optimized compute units");
    EXPECT_EQ(log.sink->messages(), expectedLog) << name(c.version);
  }
}

// The explicit configuration puts the preprocessor, decoder and joint on the CPU. The fifth
// argument moves only the encoder to the neural engine, and models.configuration keeps the
// caller's value.
TEST_F(AsrModelsTest, ConfigurationAndEncoderComputeUnits) {
  const fs::path folder = writeSet(AsrModelVersion::v2, root);
  platform::ml::ModelConfiguration cpuOnly;
  cpuOnly.computeUnits = ComputeUnits::cpuOnly;
  const auto models = AsrModels::load(folder, cpuOnly, AsrModelVersion::v2,
                                      ParakeetEncoderPrecision::int8, ComputeUnits::cpuAndNeuralEngine);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].units, ComputeUnits::cpuOnly);
  EXPECT_EQ(calls[1].units, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(calls[2].units, ComputeUnits::cpuOnly);
  EXPECT_EQ(calls[3].units, ComputeUnits::cpuOnly);
  EXPECT_EQ(models.encoder->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(models.configuration, cpuOnly);
}

// A folder not named after the repo is served from root/<repo folder> beside it. The v2 fixture
// vocabulary has 1024 tokens.
TEST_F(AsrModelsTest, AnotherFolderNameIsServedFromTheRepositoryFolderBesideIt) {
  writeSet(AsrModelVersion::v2, root);
  const auto models = AsrModels::load(root / "elsewhere", std::nullopt, AsrModelVersion::v2);
  EXPECT_TRUE(models.joint);
  EXPECT_EQ(models.vocabulary.size(), 1024u);
}

// Each refused stage becomes loadingFailed with a stage-specific message. callsMade shows where
// loading stops. Refusing the v2 preprocessor still shows two calls, so the encoder is requested
// before the preprocessor result is checked. A refused decoder stops after three calls, a refused
// joint after four.
TEST_F(AsrModelsTest, EachStageFailsWithItsMessage) {
  struct Case {
    AsrModelVersion version;
    std::string refused;
    std::string message;
    size_t callsMade;
  };
  const Case cases[] = {
      {AsrModelVersion::v2, "Preprocessor.mlmodelc", "Failed to load preprocessor model", 2},
      {AsrModelVersion::v2, "Encoder.mlmodelc",
       "Failed to load encoder model (required for split frontend)", 2},
      {AsrModelVersion::v2, "Decoder.mlmodelc", "Failed to load decoder model", 3},
      {AsrModelVersion::v2, "JointDecision.mlmodelc", "Failed to load joint model JointDecision.mlmodelc", 4},
      {AsrModelVersion::v3, "JointDecisionv3.mlmodelc",
       "Failed to load joint model JointDecisionv3.mlmodelc (required for v3; delete the models "
       "directory to force a fresh download)",
       4},
      {AsrModelVersion::tdtCtc110m, "Preprocessor.mlmodelc", "Failed to load preprocessor model", 1},
  };
  for (const auto& c : cases) {
    calls.clear();
    refuse = {c.refused};
    // The offset of c within cases gives each case its own folder.
    const fs::path folder = writeSet(c.version, root / ("s" + std::to_string(&c - cases)));
    try {
      AsrModels::load(folder, std::nullopt, c.version);
      FAIL() << c.refused;
    } catch (const AsrModelsError& e) {
      EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed);
      EXPECT_EQ(e.message(), "Failed to load ASR models: " + c.message);
    }
    EXPECT_EQ(calls.size(), c.callsMade) << c.refused;
  }
  // A hub error passes through unchanged and stops the later stages.
  calls.clear();
  refuse.clear();
  throwOn = {"Decoder.mlmodelc"};
  const fs::path folder = writeSet(AsrModelVersion::v2, root / "thrown");
  try {
    AsrModels::load(folder, std::nullopt, AsrModelVersion::v2);
    FAIL();
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.kind(), AsrModelsError::Kind::downloadFailed);
  }
  EXPECT_EQ(calls.size(), 3u);
}

// The local head is made by writing a decoder, renaming it to CtcHead.mlmodelc and writing the
// decoder again. When it loads, only the three set files go through the hub.
TEST_F(AsrModelsTest, CtcHeadFromTheLocalFolderOrAbsent) {
  const fs::path folder = writeSet(AsrModelVersion::tdtCtc110m, root);
  // A local head that loads.
  tone::decoderModel(tone::layout(tone::Version::tdtCtc110m)).writeCompiled(folder);
  fs::rename(folder / "Decoder.mlmodelc", folder / "CtcHead.mlmodelc");
  tone::decoderModel(tone::layout(tone::Version::tdtCtc110m)).writeCompiled(folder);
  {
    logcapture::Capture log("AsrModels");
    const auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m);
    EXPECT_TRUE(models.ctcHead);
    EXPECT_TRUE(log.sink->contains("[Beta] Loaded CTC head model from local directory"));
    EXPECT_EQ(calls.size(), 3u);
  }
  // A damaged local head: warning, then the hub, whose failure leaves the head absent.
  fs::remove(folder / "CtcHead.mlmodelc" / "coremldata.bin");
  fs::remove(folder / "CtcHead.mlmodelc" / "model.json");
  calls.clear();
  throwOn = {"CtcHead.mlmodelc"};
  logcapture::Capture log("AsrModels");
  const auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m);
  EXPECT_FALSE(models.ctcHead);
  EXPECT_TRUE(log.sink->contains("CTC head model found but failed to load: " +
                                 (folder / "CtcHead.mlmodelc").string()));
  EXPECT_TRUE(log.sink->contains("CTC head model not available: Failed to download ASR models: "
                                 "hub refused CtcHead.mlmodelc"));
  EXPECT_EQ(calls.back().repo, Repo::parakeetCtc110m);
}

// A JSON array maps index to token. Object keys parse as integers, accepting "+6" and "-1" and
// silently dropping "xy". An empty array is a valid empty vocabulary. Non-string values give
// "unexpected format" without a log line, while malformed JSON or a bare number give "parsing
// failed" and log the path.
TEST_F(AsrModelsTest, VocabularyFormsAndFailures) {
  const fs::path folder = writeSet(AsrModelVersion::v3, root);
  const fs::path vocab = folder / "parakeet_vocab.json";
  struct Case {
    std::string text;
    std::optional<Vocabulary> vocabulary;
    std::string error;  // when no vocabulary
    bool errorLogged;
  };
  const Case cases[] = {
      {R"(["a","b"])", Vocabulary{{0, "a"}, {1, "b"}}, "", false},
      {R"({"5":"f","+6":"s","-1":"n","xy":"dropped"})", Vocabulary{{5, "f"}, {6, "s"}, {-1, "n"}}, "", false},
      {"[]", Vocabulary{}, "", false},
      {R"({"1":2})", std::nullopt, "Vocabulary file has unexpected format", false},
      {R"(["a",3])", std::nullopt, "Vocabulary file has unexpected format", false},
      {"{not json", std::nullopt, "Vocabulary parsing failed", true},
      {"42", std::nullopt, "Vocabulary parsing failed", true},
  };
  for (const auto& c : cases) {
    platform::files::writeAtomically(vocab, c.text);
    logcapture::Capture log("AsrModels");
    if (c.vocabulary) {
      EXPECT_EQ(AsrModels::loadVocabulary(folder, AsrModelVersion::v3), *c.vocabulary) << c.text;
      EXPECT_TRUE(log.sink->contains("Loaded vocabulary with " + std::to_string(c.vocabulary->size()) +
                                     " tokens from " + vocab.string()));
      continue;
    }
    try {
      AsrModels::loadVocabulary(folder, AsrModelVersion::v3);
      FAIL() << c.text;
    } catch (const AsrModelsError& e) {
      EXPECT_EQ(e.description(), "loadingFailed(\"" + c.error + "\")") << c.text;
    }
    EXPECT_EQ(log.sink->containsPrefix("Failed to load or parse vocabulary file at " + vocab.string() + ": "),
              c.errorLogged)
        << c.text;
  }
  // With the vocabulary file missing, load fails as modelNotFound naming the file and path, and
  // logs a hint to download it with the models.
  fs::remove(vocab);
  logcapture::Capture log("AsrModels");
  try {
    AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
    FAIL();
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(e.message(), "ASR model 'parakeet_vocab.json' not found at: " + vocab.string());
  }
  EXPECT_TRUE(log.sink->contains("Vocabulary file not found at " + vocab.string() +
                                 ". Please ensure the vocab file is downloaded with the models."));
}

TEST_F(AsrModelsTest, ConfigurationsAndPredictionOptions) {
  EXPECT_TRUE(AsrModels::optimizedPredictionOptions().outputBackings.empty());
  const auto d = AsrModels::defaultConfiguration();
  EXPECT_EQ(d.computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(d.allowLowPrecisionAccumulationOnGPU);
  // With CI present, even as an empty string, optimizedConfiguration(false) gives CPU-only without
  // low-precision accumulation. With CI unset, the true call gives the neural engine with it.
  platform::env::set("CI", "");
  auto c = AsrModels::optimizedConfiguration(false);
  EXPECT_EQ(c.computeUnits, ComputeUnits::cpuOnly);
  EXPECT_FALSE(c.allowLowPrecisionAccumulationOnGPU);
  platform::env::unset("CI");
  c = AsrModels::optimizedConfiguration(true);
  EXPECT_EQ(c.computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(c.allowLowPrecisionAccumulationOnGPU);
  EXPECT_EQ(AsrModels::requiredModelNames(),
            (std::set<std::string>{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                   "JointDecision.mlmodelc"}));
}

// Uses the real loader offline, so the fixture files on disk are what it serves. The loaded set
// must decode a rendered "yes no no" through TdtDecoderV2 into the matching vocabulary pieces.
TEST_F(AsrModelsTest, ThroughTheRealHubOfflineTheLoadedSetTranscribes) {
  ParakeetModelLoading::setLoadersForTesting({}, {});
  ModelHub::setOfflineMode(true);
  const fs::path folder = writeSet(AsrModelVersion::v2, root);
  const auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v2);
  tonefixture::ToneModels t{tone::layout(tone::Version::v2), folder, models.preprocessor,
                            models.encoder, models.decoder, models.joint};
  const auto encoded = tonefixture::encode(t, tone::renderWords({"yes", "no", "no"}));
  TdtDecoderState state(decoderLayers(models.version));
  const auto hyp = TdtDecoderV2(ASRConfig::defaultConfig())
                       .decodeWithTimings(encoded.encoder, encoded.encoderLength, encoded.actualFrames,
                                          *models.decoder, *models.joint, state, 0, true, 0);
  std::string text;
  for (int id : hyp.ySequence) text += models.vocabulary.at(id);
  EXPECT_EQ(text, "\xE2\x96\x81yes\xE2\x96\x81no\xE2\x96\x81no");
  // A missing model file offline is the hub's error, unchanged.
  fs::remove_all(folder / "Decoder.mlmodelc");
  EXPECT_THROW(AsrModels::load(folder, std::nullopt, AsrModelVersion::v2), DownloadError);
}

// --- Presence, download and validation -------------------------------------------

TEST_F(AsrModelsTest, ModelsExistChecksRequiredFilesAndVocabulary) {
  // The v3 set holds both encoders, so both precisions pass, while v2 files are absent. The bare
  // folder implies v3 from its name. A name naming no version defaults to v3 and finds the v3
  // folder beside it. Removing EncoderInt4 fails only int4; removing the vocabulary fails every
  // check.
  const fs::path v3 = writeSet(AsrModelVersion::v3, root);
  EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int8));
  EXPECT_TRUE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
  EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v2));
  EXPECT_TRUE(AsrModels::modelsExist(v3));                    // version from the path
  EXPECT_TRUE(AsrModels::modelsExist(root / "no-name-here"));  // v3 by default
  fs::remove_all(v3 / "EncoderInt4.mlmodelc");
  EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3, ParakeetEncoderPrecision::int4));
  fs::remove(v3 / "parakeet_vocab.json");
  EXPECT_FALSE(AsrModels::modelsExist(v3, AsrModelVersion::v3));

  // The upper-case rename shows that version detection ignores case, while the files themselves
  // are looked up in the lower-case repo folder.
  const fs::path upper = root / "UP";
  const fs::path v2 = writeSet(AsrModelVersion::v2, upper);
  fs::rename(v2, upper / "PARAKEET-TDT-0.6B-V2");
  // The path names v2 in upper case: the v2 files are looked for (in the
  // repository folder beside it, which is gone now).
  EXPECT_FALSE(AsrModels::modelsExist(upper / "PARAKEET-TDT-0.6B-V2"));
  fs::rename(upper / "PARAKEET-TDT-0.6B-V2", v2);
  EXPECT_TRUE(AsrModels::modelsExist(upper / "PARAKEET-TDT-0.6B-V2"));
}

TEST_F(AsrModelsTest, AFolderGivenWithATrailingSeparatorIsThatFolder) {
  // "/m/parakeet-tdt-0.6b-v2/" names the same folder as without the
  // separator: its parent, not the folder itself, is the cache root.
  const fs::path folder = writeSet(AsrModelVersion::v2, root);
  const fs::path slashed = folder / "";
  ASSERT_NE(slashed.string(), folder.string());
  EXPECT_TRUE(AsrModels::modelsExist(slashed, AsrModelVersion::v2));
  EXPECT_TRUE(AsrModels::modelsExist(slashed));
  const auto models = AsrModels::load(slashed, std::nullopt, AsrModelVersion::v2);
  EXPECT_FALSE(models.vocabulary.empty());
  ASSERT_EQ(calls.size(), 4u);
  // Every loader call used root, the folder's parent, as its cache root.
  for (const auto& c : calls) EXPECT_EQ(c.root, root);
  calls.clear();
  // With the set present, download returns the given path unchanged, makes no hub call and creates
  // no nested repo folder.
  EXPECT_EQ(AsrModels::download(slashed, false, AsrModelVersion::v2), slashed);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(fs::exists(folder / folderName(AsrModels::repo(AsrModelVersion::v2))));
}

// An existing set is reported by two log lines and no hub request.
TEST_F(AsrModelsTest, DownloadReturnsAtOnceWhenPresent) {
  const fs::path folder = writeSet(AsrModelVersion::v2, root);
  logcapture::Capture log("AsrModels");
  EXPECT_EQ(AsrModels::download(folder, false, AsrModelVersion::v2), folder);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(log.sink->messages(), (std::vector<std::string>{"Downloading ASR models to: " + folder.string(),
                                                             "ASR models already present at: " + folder.string()}));
}

// Offline, the hub calls succeed from the files on disk, then the direct vocabulary fetch fails
// with DownloadError. The recorded calls show the per-version file list, v3's variant, and CPU
// only for the preprocessor except on tdtCtc110m.
TEST_F(AsrModelsTest, DownloadCallsTheHubPerFileAndFetchesAMissingVocabulary) {
  struct Case {
    AsrModelVersion version;
    ParakeetEncoderPrecision precision;
    std::vector<std::string> files;
    std::optional<std::string> variant;
  };
  const Case cases[] = {
      {AsrModelVersion::v3, ParakeetEncoderPrecision::int4,
       {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}, "int4"},
      {AsrModelVersion::v2, ParakeetEncoderPrecision::int4,
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}, std::nullopt},
      {AsrModelVersion::tdtCtc110m, ParakeetEncoderPrecision::int8,
       {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}, std::nullopt},
  };
  ModelHub::setOfflineMode(true);
  for (const auto& c : cases) {
    calls.clear();
    const fs::path folder = writeSet(c.version, root / name(c.version));
    fs::remove(folder / AsrModels::vocabularyFile(c.version));
    logcapture::Capture log("AsrModels");
    // Offline, the direct vocabulary fetch fails after the hub calls.
    EXPECT_THROW(AsrModels::download(folder, false, c.version, c.precision), DownloadError);
    EXPECT_EQ(calledFiles(), c.files);
    for (const auto& call : calls) {
      EXPECT_EQ(call.variant, c.variant);
      EXPECT_EQ(call.units, call.names[0] == "Preprocessor.mlmodelc" && c.version != AsrModelVersion::tdtCtc110m
                                ? ComputeUnits::cpuOnly
                                : ComputeUnits::cpuAndNeuralEngine);
    }
    EXPECT_TRUE(log.sink->contains("Vocabulary parakeet_vocab.json missing after model download; fetching directly"));
  }
}

// Forcing a download for a folder not named after the repo deletes root/<repo folder>, the folder
// load would read, and leaves the caller's folder alone. The offline hub then fails after four
// calls.
TEST_F(AsrModelsTest, ForcedDownloadDeletesTheFolderActuallyUsed) {
  const fs::path folder = writeSet(AsrModelVersion::v2, root);
  const fs::path given = root / "my-models";
  fs::create_directories(given);
  platform::files::writeAtomically(given / "keep.txt", std::string("mine"));
  ModelHub::setOfflineMode(true);
  EXPECT_THROW(AsrModels::download(given, true, AsrModelVersion::v2), DownloadError);
  EXPECT_FALSE(fs::exists(folder));            // the set's folder was started afresh
  EXPECT_TRUE(fs::exists(given / "keep.txt"));  // the caller's other folder is untouched
  EXPECT_EQ(calls.size(), 4u);
}

// isModelValid looks in the default cache under application support. It fails when files are
// missing and again when a model file is corrupt, naming the failing stage in the log. The folder
// lies outside the per-test temporary root, so it is removed at the end so that later checks start
// from absence.
TEST_F(AsrModelsTest, IsModelValidLoadsEachCachedFile) {
  logcapture::Capture log("AsrModels");
  EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::tdtCtc110m));
  EXPECT_TRUE(log.sink->contains("Model validation failed: model files not found"));
  const fs::path folder = AsrModels::defaultCacheDirectory(AsrModelVersion::tdtCtc110m);
  EXPECT_EQ(folder, platform::paths::applicationSupport() / "Sonavek" / "Models" / "parakeet-tdt-ctc-110m");
  tone::writeModelSet(folder, tone::Version::tdtCtc110m);
  EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::tdtCtc110m));
  platform::files::writeAtomically(folder / "Decoder.mlmodelc" / "model.json", std::string("{broken"));
  EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::tdtCtc110m));
  EXPECT_TRUE(log.sink->containsPrefix("Model validation failed: Decoder - "));
  fs::remove_all(folder);
}

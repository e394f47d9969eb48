/*
 * Exercises ParakeetLanguageModels through two compile-time config structs over one fixture model
 * folder: one lists a joint and an fp32 encoder variant, the other has neither. Each test gets a
 * fresh temporary folder named after the repository. SetUp copies the encoder to make the fp32
 * variant and renames the vocabulary to the config's file name. Most tests swap the hub's loader
 * for a recorder that logs each requested file list and compute-unit choice, loads whatever exists
 * on disk, and can throw on its first calls. That lets load, download and the single recovery
 * retry be checked through requested files, surviving folders and log lines.
 */
#include "Sonavek/ASR/Parakeet/ParakeetLanguageModels.hpp"
#include "Sonavek/ASR/Parakeet/AsrModelsError.hpp"
#include "Sonavek/ASR/Parakeet/ParakeetModelLoading.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderV3.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/Sonavek/ASR/Parakeet/ToneFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"

#include <gtest/gtest.h>

using namespace sonavek;
namespace fs = std::filesystem;
namespace tone = fixtures::parakeet;
using platform::ml::ComputeUnits;

namespace {

/// A language set stated in the tone language's files.
struct ToneParakeet {
  static constexpr int64_t blankTokenId = 3072;
  static constexpr Repo repo = Repo::parakeetJa;
  static constexpr std::string_view displayName = "Tone";
  static constexpr std::string_view logCategory = "ToneParakeet";
  static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
  static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
  static constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
  static constexpr std::string_view vocabularyFile = "tone_vocab.json";
  static constexpr std::optional<std::string_view> jointFile = "Jointerv2.mlmodelc";
  // True makes load choose between encoderFile and fp32EncoderFile by compute units: cpuOnly
  // requests the fp32 file, the default units request the plain one, as EncoderChoiceAndLabels
  // checks.
  static constexpr bool hasEncoderPrecisionVariants = true;
  static constexpr std::optional<std::string_view> fp32EncoderFile = "EncoderFp32.mlmodelc";
};

/// The same set without a joint and without encoder variants.
struct JointlessParakeet {
  static constexpr int64_t blankTokenId = 3072;
  static constexpr Repo repo = Repo::parakeetJa;
  static constexpr std::string_view displayName = "Jointless";
  static constexpr std::string_view logCategory = "JointlessParakeet";
  static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
  static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
  static constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
  static constexpr std::string_view vocabularyFile = "tone_vocab.json";
  static constexpr std::optional<std::string_view> jointFile = std::nullopt;
  static constexpr bool hasEncoderPrecisionVariants = false;
  static constexpr std::optional<std::string_view> fp32EncoderFile = std::nullopt;
};

// The concept must accept a struct carrying every member above and reject a type with none of
// them.
static_assert(ParakeetLanguageModelConfig<ToneParakeet>);
static_assert(!ParakeetLanguageModelConfig<int>);

using Tone = ParakeetLanguageModels<ToneParakeet>;
using Jointless = ParakeetLanguageModels<JointlessParakeet>;

class ParakeetLanguageModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A sink that returns nullopt for every message is installed before any load; TearDown clears
    // it, since the sink is process-wide.
    AppLogger::setConsoleSinkForTesting([](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    // The per-test counter keeps one test's leftover files from making another test's set look
    // complete.
    root = platform::paths::temporaryDirectory() / ("lang-" + std::to_string(counter++));
    // The folder must be named like the repository's folder, because the recorder reads from
    // cacheRoot / "parakeet-ja" and the purge tests check that exact path.
    folder = root / "parakeet-ja";
    tone::writeModelSet(folder, tone::Version::tdtJa);
    // .mlmodelc entries are directories, so the copy must be recursive to yield a loadable fp32
    // encoder.
    fs::copy(folder / "Encoder.mlmodelc", folder / "EncoderFp32.mlmodelc", fs::copy_options::recursive);
    fs::rename(folder / "vocab.json", folder / "tone_vocab.json");
  }
  void TearDown() override {
    // Empty loaders restore the defaults; like the offline flag, they are global and would leak
    // into the next test.
    ParakeetModelLoading::setLoadersForTesting({}, {});
    AppLogger::setConsoleSinkForTesting({});
    ModelHub::setOfflineMode(false);
  }

  /// Records the once-loader's calls; fails the first `failures` of them with `error`.
  void recordLoads(int failures = 0, std::function<void()> error = {}) {
    // Only the second loader is replaced; the first stays empty.
    ParakeetModelLoading::setLoadersForTesting(
        {}, [this, failures, error](Repo repo, const std::vector<std::string>& names, const fs::path& cacheRoot,
                                    ComputeUnits units, const std::optional<std::string>& variant,
                                    const ModelHub::ProgressHandler&) {
          calls.push_back(names);
          EXPECT_EQ(repo, Repo::parakeetJa);
          EXPECT_FALSE(variant.has_value());
          lastUnits = units;
          // calls already holds this call, so with failures = 1 only the first call runs error.
          // Every caller passes a lambda that throws.
          if (static_cast<int>(calls.size()) <= failures) error();
          ModelHub::LoadedModels out;
          for (const auto& n : names) {
            // Reads from the repository folder under cacheRoot, not from the folder handed to
            // load. Absent files are left out of the map instead of failing, so a missing model
            // surfaces as the library's own error.
            const fs::path p = cacheRoot / "parakeet-ja" / n;
            if (fs::exists(p)) out[n] = platform::ml::Model::load(p);
          }
          return out;
        });
  }

  // static inline keeps one counter across the fresh fixture object gtest builds for each test.
  static inline int counter = 0;
  fs::path root, folder;
  std::vector<std::vector<std::string>> calls;
  // Starts at a value different from both values the tests assert, so a stale default cannot pass.
  ComputeUnits lastUnits = ComputeUnits::all;
};

}  // namespace

TEST_F(ParakeetLanguageModelsTest, LoadsThroughTheHubAndTranscribes) {
  // No recorder is installed here, so the real hub loader runs; offline mode keeps it to the local
  // fixture files.
  ModelHub::setOfflineMode(true);
  logcapture::Capture log("ToneParakeet");
  const auto set = Tone::load(folder);
  EXPECT_EQ(set.blankId, 3072);
  EXPECT_TRUE(set.joint);
  // With no configuration given, load uses cpuAndNeuralEngine, which selects the int8 encoder
  // named in the log below.
  EXPECT_EQ(set.configuration.computeUnits, ComputeUnits::cpuAndNeuralEngine);
  const auto n = std::to_string(set.vocabulary.size());
  auto messages = log.sink->messages();
  // The host summary is logged once per process, by whichever logger asks first.
  std::erase_if(messages, [](const std::string& m) { return m.rfind("Host environment: ", 0) == 0; });
  EXPECT_EQ(messages,
            (std::vector<std::string>{"Loading Tone models from: " + folder.string(),
                                      "Loaded preprocessor, encoder (int8), decoder, and joint",
                                      "Loaded Tone vocabulary with " + n + " tokens from " +
                                          (folder / "tone_vocab.json").string(),
                                      "Successfully loaded Tone models with " + n + " tokens"}));

  // Wraps the loaded models in the fixture so rendered audio can be encoded and then decoded end
  // to end.
  tonefixture::ToneModels t{tone::layout(tone::Version::tdtJa), folder, set.preprocessor, set.encoder,
                            set.decoder, set.joint};
  const auto encoded = tonefixture::encode(t, tone::renderWords({"three", "three", "period"}));
  ASRConfig config = ASRConfig::defaultConfig();
  config.tdtConfig.blankId = static_cast<int>(set.blankId);
  TdtDecoderState state(2);
  const auto hyp = TdtDecoderV3(config).decodeWithTimings(encoded.encoder, encoded.encoderLength,
                                                          encoded.actualFrames, *set.decoder, *set.joint,
                                                          state, 0, true, 0);
  std::string text;
  // Concatenates the token pieces in decoded order; the joined text must spell the three rendered
  // words.
  for (int id : hyp.ySequence) text += set.vocabulary.at(id);
  EXPECT_EQ(text, "\xE2\x96\x81three\xE2\x96\x81three.");
}

TEST_F(ParakeetLanguageModelsTest, EncoderChoiceAndLabels) {
  recordLoads();
  {
    logcapture::Capture log("ToneParakeet");
    platform::ml::ModelConfiguration cpu;
    cpu.computeUnits = ComputeUnits::cpuOnly;
    // cpuOnly makes the fp32 encoder take the encoder slot in the request, and the plain encoder
    // is not asked for.
    const auto set = Tone::load(folder, false, cpu);
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"Preprocessor.mlmodelc", "EncoderFp32.mlmodelc",
                                                      "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}));
    EXPECT_EQ(lastUnits, ComputeUnits::cpuOnly);
    EXPECT_TRUE(log.sink->contains("Loaded preprocessor, encoder (fp32), decoder, and joint"));
  }
  {
    logcapture::Capture log("JointlessParakeet");
    // The jointless set requests three files and ignores EncoderFp32 even though it is on disk.
    const auto set = Jointless::load(folder, false);
    EXPECT_FALSE(set.joint);
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"Preprocessor.mlmodelc", "Encoder.mlmodelc",
                                                      "Decoderv2.mlmodelc"}));
    EXPECT_TRUE(log.sink->contains("Loaded preprocessor, encoder (default), decoder"));
  }
  // The recorder now omits the joint from its map, so load fails with the joint-specific message.
  fs::remove_all(folder / "Jointerv2.mlmodelc");
  try {
    Tone::load(folder);
    FAIL();
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.message(), "Failed to load ASR models: Failed to load Tone joint model");
  }
  // With both the decoder and the joint gone, the core-model message wins, so the preprocessor,
  // encoder and decoder are checked before the joint.
  fs::remove_all(folder / "Decoderv2.mlmodelc");
  try {
    Tone::load(folder);
    FAIL();
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.message(),
              "Failed to load ASR models: Failed to load Tone models (preprocessor, encoder, or decoder missing)");
  }
}

TEST_F(ParakeetLanguageModelsTest, VocabularyFormsAndErrors) {
  recordLoads();
  const fs::path vocab = folder / "tone_vocab.json";
  // The array form assigns ids by position: 0, 1, 2.
  platform::files::writeAtomically(vocab, std::string(R"(["a","b","c"])"));
  EXPECT_EQ(Tone::load(folder).vocabulary, (Vocabulary{{0, "a"}, {1, "b"}, {2, "c"}}));
  // The object form parses keys as signed integers ("+6" is 6, "-1" is -1) and drops keys like "x"
  // that are not integers.
  platform::files::writeAtomically(vocab, std::string(R"({"5":"f","+6":"s","-1":"n","x":"y"})"));
  EXPECT_EQ(Tone::load(folder).vocabulary, (Vocabulary{{5, "f"}, {6, "s"}, {-1, "n"}}));
  // A bare number, broken JSON and a non-string value all become the same loadingFailed
  // description, so load maps both a parse throw and an empty result to one error.
  for (const char* bad : {"7", "{broken", R"({"1":1})"}) {
    platform::files::writeAtomically(vocab, std::string(bad));
    try {
      Tone::load(folder);
      FAIL() << bad;
    } catch (const AsrModelsError& e) {
      EXPECT_EQ(e.description(),
                "loadingFailed(\"Failed to parse vocab.json - expected array or dictionary format\")");
    }
  }
  // A missing vocabulary is modelNotFound and names the config's file and its full path.
  fs::remove(vocab);
  try {
    Tone::load(folder);
    FAIL();
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(e.message(), "ASR model 'tone_vocab.json' not found at: " + vocab.string());
  }
}

TEST_F(ParakeetLanguageModelsTest, CompletenessAcceptsEitherEncoderOfATwoEncoderSet) {
  // For a set with precision variants, either encoder makes it complete.
  EXPECT_TRUE(Tone::modelsExist(folder));
  fs::remove_all(folder / "Encoder.mlmodelc");
  EXPECT_TRUE(Tone::modelsExist(folder));
  // The jointless set needs Encoder.mlmodelc itself, so removing it makes that set incomplete.
  EXPECT_FALSE(Jointless::modelsExist(folder));
  fs::remove_all(folder / "EncoderFp32.mlmodelc");
  EXPECT_FALSE(Tone::modelsExist(folder));
  // The default cache lives under application support in Sonavek/Models, in the repository's
  // folder.
  EXPECT_EQ(Tone::defaultCacheDirectory(),
            platform::paths::applicationSupport() / "Sonavek" / "Models" / "parakeet-ja");
  EXPECT_TRUE(Tone::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
}

TEST_F(ParakeetLanguageModelsTest, DownloadReturnsAtOnceOrStartsAfresh) {
  recordLoads();
  {
    logcapture::Capture log("ToneParakeet");
    // A complete set returns its folder without calling the loader.
    EXPECT_EQ(Tone::download(folder), folder);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(log.sink->contains("Tone models already present at: " + folder.string()));
  }
  logcapture::Capture log("ToneParakeet");
  // With these flags the folder is deleted before one fetch, and nothing is refetched because the
  // recorder only reads what exists.
  EXPECT_EQ(Tone::download(folder, true, true, true), folder);
  EXPECT_FALSE(fs::exists(folder));  // deleted; our recording loader fetches nothing
  ASSERT_EQ(calls.size(), 1u);
  // A download requests every file of the set, both encoders and the joint, in this order, with
  // the default compute units.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"Preprocessor.mlmodelc", "Decoderv2.mlmodelc", "Encoder.mlmodelc",
                                                "EncoderFp32.mlmodelc", "Jointerv2.mlmodelc"}));
  EXPECT_EQ(lastUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(log.sink->contains("Successfully downloaded Tone models"));
}

TEST_F(ParakeetLanguageModelsTest, ForcedDownloadDeletesOnlyTheFolderActuallyUsed) {
  // The set is fetched into the repository's folder beside a folder of
  // another name: that is the folder to start afresh, not the caller's.
  recordLoads();
  const fs::path other = root / "my-tone-set";
  fs::create_directories(other);
  platform::files::writeAtomically(other / "keep.txt", std::string("mine"));
  // A caller folder named otherwise resolves to the repository folder beside it; only that folder
  // is deleted, and keep.txt remains.
  EXPECT_EQ(Tone::download(other, true, false, true), other);
  EXPECT_TRUE(fs::exists(other / "keep.txt"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ParakeetLanguageModelsTest, OneRecoveryAfterAFailedFirstLoad) {
  // The first loader call throws, which starts the single recovery.
  recordLoads(1, [] { throw platform::Error("boom", "first load broke"); });
  logcapture::Capture log("ToneParakeet");
  // The purge removes the files; the retry finds none and the set is incomplete.
  EXPECT_THROW(Tone::load(folder), AsrModelsError);
  // Exactly two calls: the failed load and one retry after the purge, with no further attempts.
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(log.sink->contains("First load failed: first load broke"));
  EXPECT_TRUE(log.sink->contains("Deleting cache and re-downloading\u2026"));
}

TEST_F(ParakeetLanguageModelsTest, AFolderGivenWithATrailingSeparatorIsThatFolder) {
  recordLoads(1, [] { throw platform::Error("boom", "first load broke"); });
  // folder / "" adds a trailing separator. The purge still removes the set folder, and no nested
  // repository folder is created inside it.
  EXPECT_THROW(Tone::load(folder / ""), AsrModelsError);
  // Both attempts read the set's own folder, and the recovery purged it.
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(folder / "parakeet-ja"));
}

TEST_F(ParakeetLanguageModelsTest, NoRecoveryOfflineOrWhenCancelled) {
  {
    recordLoads(1, [] { throw platform::Error("boom", "broke"); });
    ModelHub::setOfflineMode(true);
    logcapture::Capture log("ToneParakeet");
    // Offline, the original platform::Error propagates unwrapped, with no retry and no purge.
    EXPECT_THROW(Tone::load(folder), platform::Error);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_TRUE(log.sink->contains("Offline mode: load failed and re-download blocked. broke"));
    ModelHub::setOfflineMode(false);
  }
  calls.clear();
  recordLoads(1, [] { throw platform::CancellationError(); });
  logcapture::Capture log("ToneParakeet");
  // Cancellation propagates as is, and the cache is kept for a later attempt.
  EXPECT_THROW(Tone::load(folder), platform::CancellationError);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_TRUE(log.sink->containsPrefix("Load cancelled; preserving model cache. "));
}

TEST_F(ParakeetLanguageModelsTest, RecoveryNeverPurgesAFolderTheCallerDidNotName) {
  recordLoads(1, [] { throw platform::Error("boom", "broke"); });
  const fs::path other = root / "my-tone-set";
  fs::create_directories(other);
  // The loader reads the repository folder, but recovery is skipped because the caller named a
  // different folder, so its files survive.
  EXPECT_THROW(Tone::load(other), platform::Error);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(fs::exists(folder / "Encoder.mlmodelc"));
}

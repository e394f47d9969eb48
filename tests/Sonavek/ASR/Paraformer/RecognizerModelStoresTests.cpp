// The Paraformer and SenseVoice model stores: their constants, the
// completeness checks, the vocabulary forms, loading (compiled models and
// packages) and the download through the fake hub.

#include "Sonavek/ASR/Paraformer/ModelSetFiles.hpp"
#include "Sonavek/ASR/Paraformer/ParaformerModels.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Environment.hpp"

#include <gmock/gmock.h>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
using platform::ml::ArrayDataType;
using platform::ml::ComputeUnits;
using ::testing::Contains;

// Tests the Paraformer and SenseVoice model stores: the bucket table and constants, precision
// names, the vocabulary forms, completeness checks, loading and downloading through a fake hub.
// The fixture writes tiny models that compute y = x + x, either compiled or as packages, together
// with a vocab.json, so the stores can be checked without real weights. Download tests serve such
// a folder from the hub fixture and then inspect the stores' fixed model directories, which
// TearDown removes after every test. failureOf turns a thrown exception into its message, so whole
// error texts can be compared.
TEST(RecognizerModelConfig, BucketsTable) {
  // Each pair is a frame count and the bucket it should get: 129 rounds up to 256, 513 to 1024,
  // and anything from 1025 on, even 5000, stays at 1800; zero frames still get 128.
  const std::pair<int, int> paraformer[] = {{0, 128},     {128, 128},   {129, 256},   {512, 512},
                                            {513, 1024},  {1025, 1800}, {1800, 1800}, {5000, 1800}};
  for (const auto& [frames, bucket] : paraformer) {
    EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
  }
  // For SenseVoice, 1000 frames go to 1024, and counts past 1800, such as 99999, stay at 1800.
  const std::pair<int, int> senseVoice[] = {{1, 128}, {1000, 1024}, {1025, 1800}, {1800, 1800}, {99999, 1800}};
  for (const auto& [frames, bucket] : senseVoice) {
    EXPECT_EQ(SenseVoiceConfig::pickBucket(frames), bucket) << frames;
  }
  EXPECT_EQ(ParaformerConfig::featureDim * 1, 560);
  EXPECT_EQ(ParaformerConfig::cifTailThreshold, 0.45f);
  // Only the sum of the two constants is checked here, not either value alone.
  EXPECT_EQ(SenseVoiceConfig::numQueryTokens + SenseVoiceConfig::defaultTextNorm, 19);
}

TEST(RecognizerModelConfig, PrecisionNames) {
  EXPECT_EQ(paraformerPrecision("int8"), ParaformerPrecision::int8);
  EXPECT_EQ(paraformerPrecision("fp16"), ParaformerPrecision::fp16);
  // Parsing is exact: another case, a leading space, an empty string and fp32 all give nullopt.
  for (const char* other : {"INT8", "fp32", "", " fp16"}) EXPECT_EQ(paraformerPrecision(other), std::nullopt) << other;
  EXPECT_EQ(rawValue(ParaformerPrecision::int8), "int8");
  // fp32 is a valid SenseVoice encoder precision, though paraformerPrecision refuses it above.
  EXPECT_EQ(senseVoiceEncoderPrecision("fp32"), SenseVoiceEncoderPrecision::fp32) << "valid here, not for Paraformer";
  EXPECT_EQ(senseVoiceEncoderPrecision("int8"), SenseVoiceEncoderPrecision::int8);
  EXPECT_EQ(senseVoiceEncoderPrecision("FP16"), std::nullopt);
  EXPECT_EQ(rawValue(SenseVoiceEncoderPrecision::fp32), "fp32");
  // int8 model names carry an _int8 suffix, while fp16 uses the plain name, as the decoder name
  // shows.
  EXPECT_EQ(ParaformerModels::encoderName(ParaformerPrecision::int8), "ParaformerEncoder_int8");
  EXPECT_EQ(ParaformerModels::decoderName(ParaformerPrecision::fp16), "ParaformerDecoder");
  EXPECT_EQ(SenseVoiceModels::encoderName(SenseVoiceEncoderPrecision::fp32), "SenseVoiceSmall_fp32");
}

class RecognizerModelStoreTest : public testkit::HubTest {
 protected:
  /// A small model that loads: y = x + x.
  static void writeModel(const fs::path& folder, const std::string& name, bool package = false) {
    // The builder's name becomes the model's name(), which the loading tests read back.
    fixtures::ModelBuilder b(name);
    b.input("x", ArrayDataType::float32, {1, 2});
    b.op("add", {"x", "x"}, {"y"});
    b.output("y", ArrayDataType::float32, {1, 2});
    // The folder is created first, so nested test folders need no setup.
    fs::create_directories(folder);
    if (package) {
      b.writePackage(folder);
    } else {
      b.writeCompiled(folder);
    }
  }
  // Both precisions of the encoder and decoder are written, so the set is complete for fp16 and
  // int8 alike; the five-entry vocabulary uses the array form.
  static void writeParaformerSet(const fs::path& folder) {
    for (const char* name : {"ParaformerPreprocessor", "ParaformerEncoder", "ParaformerEncoder_int8",
                             "ParaformerCifAlphas", "ParaformerDecoder", "ParaformerDecoder_int8"}) {
      writeModel(folder, name);
    }
    writeFile(folder / "vocab.json", R"(["<blank>", "<s>", "</s>", "你", "好"])");
  }
  static void writeSenseVoiceSet(const fs::path& folder) {
    for (const char* name : {"SenseVoicePreprocessor", "SenseVoiceSmall", "SenseVoiceSmall_int8", "SenseVoiceSmall_fp32"}) {
      writeModel(folder, name);
    }
    // SenseVoice's vocabulary uses the object form, with ids as string keys.
    writeFile(folder / "vocab.json", R"({"0": "<blank>", "1": "▁hello"})");
  }
  // A call that does not throw returns "<no error>", so a missing failure shows up as a mismatched
  // message.
  static std::string failureOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }
  void TearDown() override {
    // The error_code overloads keep TearDown from throwing when a directory was never created.
    std::error_code ec;
    // The stores' directories lie outside root, so each test clears them here.
    fs::remove_all(ParaformerModels::modelsDirectory(), ec);
    fs::remove_all(SenseVoiceModels::modelsDirectory(), ec);
    HubTest::TearDown();
  }
};

TEST_F(RecognizerModelStoreTest, VocabularyForms) {
  const struct {
    const char* name;
    std::string json;
    std::map<int64_t, std::string> expected;
  } accepted[] = {
      {"array", R"(["a", "b"])", {{0, "a"}, {1, "b"}}},
      {"object with signed keys", R"({"5": "x", "+6": "y", "-1": "z", "k": "w", "7.0": "v", "99999999999999999999": "u"})",
       {{5, "x"}, {6, "y"}, {-1, "z"}}},
      {"empty array", "[]", {}},
      {"empty object", "{}", {}},
  };
  // For the object form, only keys that parse as whole numbers within int64 are kept: "+6" gives 6
  // and "-1" stays negative, while "k", "7.0" and the twenty-digit key are dropped without an
  // error.
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    writeFile(root / c.name / "vocab.json", c.json);
    EXPECT_EQ(ModelSetFiles::loadVocabulary(root / c.name), c.expected);
  }
  // A number, a mixed array, a non-string value, text that is not JSON, a JSON string and an empty
  // file all fail with the same message.
  for (const char* refused : {"42", "[\"a\", 1]", R"({"1": 2})", "not json", "\"text\"", ""}) {
    SCOPED_TRACE(refused);
    writeFile(root / "refused" / "vocab.json", refused);
    EXPECT_EQ(failureOf([&] { ModelSetFiles::loadVocabulary(root / "refused"); }),
              "ASR processing failed: Failed to parse vocab.json (expected array or dict)");
  }
  // A missing vocab.json is not turned into an ASRError; the platform's read error reaches the
  // caller.
  EXPECT_THROW(ModelSetFiles::loadVocabulary(root / "nowhere"), platform::SystemError) << "the read error passes through";
}

TEST_F(RecognizerModelStoreTest, CompletenessChecksCountOnlyCompiledModels) {
  const fs::path p = root / "paraformer";
  writeParaformerSet(p);
  EXPECT_TRUE(ParaformerModels::modelsExist(p, ParaformerPrecision::fp16));
  EXPECT_TRUE(ParaformerModels::modelsExist(p, ParaformerPrecision::int8));
  // Removing any one of these entries, vocab.json included, makes the int8 set incomplete.
  for (const char* gone : {"ParaformerPreprocessor.mlmodelc", "ParaformerCifAlphas.mlmodelc",
                           "ParaformerDecoder_int8.mlmodelc", "vocab.json"}) {
    const fs::path copy = root / (std::string("p-without-") + gone);
    // Each removal works on its own copy of the full set, so the cases do not affect one another.
    fs::copy(p, copy, fs::copy_options::recursive);
    fs::remove_all(copy / gone);
    EXPECT_FALSE(ParaformerModels::modelsExist(copy, ParaformerPrecision::int8)) << gone;
  }
  const fs::path packageOnly = root / "p-package";
  fs::copy(p, packageOnly, fs::copy_options::recursive);
  fs::remove_all(packageOnly / "ParaformerEncoder.mlmodelc");
  // A package replaces the compiled fp16 encoder: the fp16 check fails, while int8 uses
  // ParaformerEncoder_int8 and still passes.
  writeModel(packageOnly, "ParaformerEncoder", true);
  EXPECT_FALSE(ParaformerModels::modelsExist(packageOnly, ParaformerPrecision::fp16)) << "a package does not count";
  EXPECT_TRUE(ParaformerModels::modelsExist(packageOnly, ParaformerPrecision::int8));

  const fs::path s = root / "sensevoice";
  writeModel(s, "SenseVoicePreprocessor");
  writeModel(s, "SenseVoiceSmall");
  writeFile(s / "vocab.json", "[]");
  // A SenseVoice set needs the preprocessor, the precision's encoder and vocab.json; with only
  // SenseVoiceSmall present, just fp16 is complete.
  EXPECT_TRUE(SenseVoiceModels::modelsExist(s, SenseVoiceEncoderPrecision::fp16));
  EXPECT_FALSE(SenseVoiceModels::modelsExist(s, SenseVoiceEncoderPrecision::int8));
  EXPECT_FALSE(SenseVoiceModels::modelsExist(s, SenseVoiceEncoderPrecision::fp32));
}

TEST_F(RecognizerModelStoreTest, LoadingReadsThePrecisionsModelsWithTheirComputeUnits) {
  const fs::path p = root / "paraformer";
  writeParaformerSet(p);
  // An int8 load takes the _int8 encoder and decoder, but the preprocessor and CifAlphas models
  // have one form each.
  const auto models = ParaformerModels::load(p, ParaformerPrecision::int8);
  ASSERT_TRUE(models.preprocessor && models.encoder && models.cifAlphas && models.decoder);
  EXPECT_EQ(models.preprocessor->name(), "ParaformerPreprocessor");
  EXPECT_EQ(models.encoder->name(), "ParaformerEncoder_int8");
  EXPECT_EQ(models.cifAlphas->name(), "ParaformerCifAlphas");
  EXPECT_EQ(models.decoder->name(), "ParaformerDecoder_int8");
  // The preprocessor runs on the CPU only, while the other three models get the CPU and the Neural
  // Engine.
  EXPECT_EQ(models.preprocessor->configuration().computeUnits, ComputeUnits::cpuOnly);
  for (const auto& m : {models.encoder, models.cifAlphas, models.decoder}) {
    EXPECT_EQ(m->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine) << m->name();
  }
  EXPECT_EQ(models.vocabulary.size(), 5u);
  EXPECT_EQ(models.vocabulary.at(4), "好");
  // The info line reports the precision and the vocabulary's size.
  EXPECT_THAT(logs.infos("ParaformerModels"), Contains("Loaded Paraformer (encoder/decoder: int8, vocab: 5)"));

  const fs::path s = root / "sensevoice";
  writeSenseVoiceSet(s);
  const struct {
    SenseVoiceEncoderPrecision precision;
    std::string encoder;
    ComputeUnits units;
  } cases[] = {{SenseVoiceEncoderPrecision::fp16, "SenseVoiceSmall", ComputeUnits::cpuAndNeuralEngine},
               {SenseVoiceEncoderPrecision::int8, "SenseVoiceSmall_int8", ComputeUnits::cpuAndNeuralEngine},
               {SenseVoiceEncoderPrecision::fp32, "SenseVoiceSmall_fp32", ComputeUnits::all}};
  // Only the fp32 encoder gets all compute units; the preprocessor stays on the CPU for every
  // precision.
  for (const auto& c : cases) {
    const auto sv = SenseVoiceModels::load(s, c.precision);
    EXPECT_EQ(sv.preprocessor->configuration().computeUnits, ComputeUnits::cpuOnly);
    EXPECT_EQ(sv.encoder->name(), c.encoder);
    EXPECT_EQ(sv.encoder->configuration().computeUnits, c.units);
    EXPECT_EQ(sv.vocabulary, (std::map<int64_t, std::string>{{0, "<blank>"}, {1, "▁hello"}}));
  }
  // The fp32 load ran last, so the fp32 line is expected among the infos.
  EXPECT_THAT(logs.infos("SenseVoiceModels"), Contains("Loaded SenseVoice (encoder: fp32, vocab: 2)"));
}

TEST_F(RecognizerModelStoreTest, MissingModelsNameThemselves) {
  const fs::path p = root / "paraformer";
  writeParaformerSet(p);
  // The message names the missing model without its .mlmodelc suffix.
  fs::remove_all(p / "ParaformerCifAlphas.mlmodelc");
  EXPECT_EQ(failureOf([&] { ParaformerModels::load(p, ParaformerPrecision::fp16); }),
            "ASR processing failed: Paraformer model not found: ParaformerCifAlphas");
  // In an empty folder the preprocessor is the model reported.
  EXPECT_EQ(failureOf([&] { SenseVoiceModels::load(root / "empty", SenseVoiceEncoderPrecision::int8); }),
            "ASR processing failed: SenseVoice model not found: SenseVoicePreprocessor");
  writeModel(root / "sv", "SenseVoicePreprocessor");
  // Once the preprocessor exists, the int8 encoder is the model reported.
  EXPECT_EQ(failureOf([&] { SenseVoiceModels::load(root / "sv", SenseVoiceEncoderPrecision::int8); }),
            "ASR processing failed: SenseVoice model not found: SenseVoiceSmall_int8");
  writeModel(root / "sv", "SenseVoiceSmall_int8");
  // With both models present, the missing vocab.json fails through the platform's read error, as
  // in VocabularyForms.
  EXPECT_THROW(SenseVoiceModels::load(root / "sv", SenseVoiceEncoderPrecision::int8), platform::SystemError)
      << "no vocabulary: the read error";
}

TEST_F(RecognizerModelStoreTest, APackageIsCompiledAtEveryLoadAndItsCompiledCopyRemoved) {
  const fs::path p = root / "paraformer";
  writeParaformerSet(p);
  fs::remove_all(p / "ParaformerEncoder.mlmodelc");
  writeModel(p, "ParaformerEncoder", true);
  // The top-level entries of the temporary folder are listed before and after, to catch any
  // compiled copy left behind.
  const auto entries = [] {
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator(platform::paths::temporaryDirectory())) out.insert(e.path());
    return out;
  };
  const auto before = entries();
  // Two loads show the package is compiled again at each load.
  for (int load = 0; load < 2; ++load) {
    const auto models = ParaformerModels::load(p, ParaformerPrecision::fp16);
    ASSERT_TRUE(models.encoder);
    EXPECT_EQ(models.encoder->name(), "ParaformerEncoder");
    // An input of 1.5 doubled by y = x + x gives 3.0.
    platform::ml::MultiArray x({1, 2}, ArrayDataType::float32);
    x.fill(1.5);
    EXPECT_EQ(models.encoder->prediction(platform::ml::DictionaryFeatureProvider::fromArrays({{"x", x}}))
                  .multiArray("y")
                  ->value(1),
              3.0)
        << "the compiled model still predicts after its copy is gone";
  }
  EXPECT_EQ(entries(), before) << "no compiled copy left in the temporary folder";
  EXPECT_FALSE(fs::exists(p / "ParaformerEncoder.mlmodelc")) << "nothing copied into the model folder";
}

TEST_F(RecognizerModelStoreTest, DownloadThroughTheHub) {
  const fs::path served = root / "served-paraformer";
  writeParaformerSet(served);
  // The hub serves the written set under the repository's remote path.
  hub.addFolder(remotePath(Repo::paraformerLargeZh), "", served.string());
  const fs::path folder = ParaformerModels::modelsDirectory();
  EXPECT_EQ(folder, platform::paths::applicationSupport() / "Sonavek" / "Models" / "paraformer-large-zh");

  std::vector<DownloadProgress> progress;
  // Only fp16 is requested, yet the check below shows the int8 models arrived too.
  EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16, false,
                                       [&](const DownloadProgress& p) { progress.push_back(p); }),
            folder);
  EXPECT_TRUE(ParaformerModels::modelsExist(folder, ParaformerPrecision::int8)) << "both precisions fetched";
  EXPECT_FALSE(progress.empty()) << "the progress handler is passed on";
  EXPECT_THAT(logs.infos("ParaformerModels"), Contains("Downloading Paraformer models from HuggingFace..."));
  EXPECT_THAT(logs.infos("ParaformerModels"), Contains("Successfully downloaded Paraformer models"));

  // A complete folder: no request at all.
  hub.clearRequests();
  // Offline with a complete folder, download returns the folder without asking the hub.
  HFClient::setOfflineMode(true);
  EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8), folder);
  EXPECT_EQ(hub.requestCount(), 0u);
  EXPECT_THAT(logs.infos("ParaformerModels"), Contains("Paraformer models already present at: " + folder.string()));
  // Incomplete and offline: the hub's error passes through.
  fs::remove(folder / "vocab.json");
  EXPECT_ANY_THROW(ParaformerModels::download(ParaformerPrecision::int8));
  HFClient::setOfflineMode(false);
  // Incomplete: downloaded again.
  EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::int8), folder);
  EXPECT_TRUE(fs::exists(folder / "vocab.json"));
  EXPECT_GT(hub.requestCount(), 0u);
  // Forced: the folder goes first.
  writeFile(folder / "stale.txt", "old");
  EXPECT_EQ(ParaformerModels::download(ParaformerPrecision::fp16, true), folder);
  EXPECT_FALSE(fs::exists(folder / "stale.txt"));
  // downloadAndLoad returns loaded models, with the five-entry vocabulary served above.
  const auto models = ParaformerModels::downloadAndLoad(ParaformerPrecision::fp16);
  EXPECT_EQ(models.vocabulary.size(), 5u);
}

TEST_F(RecognizerModelStoreTest, SenseVoiceDownloadsTheVariantOfItsPrecision) {
  const fs::path served = root / "served-sensevoice";
  writeSenseVoiceSet(served);
  hub.addFolder(remotePath(Repo::senseVoiceSmall), "", served.string());
  const fs::path folder = SenseVoiceModels::modelsDirectory();
  EXPECT_EQ(folder.filename(), "sensevoice-small");

  // A SenseVoice download fetches only the encoder of the requested precision, plus the shared
  // files.
  EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp16), folder);
  EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::fp16));
  EXPECT_FALSE(fs::exists(folder / "SenseVoiceSmall_int8.mlmodelc")) << "only the precision's encoder";
  EXPECT_TRUE(fs::exists(folder / "vocab.json"));

  hub.clearRequests();
  // A folder complete for fp16 is incomplete for int8, so the int8 encoder is requested, which
  // fileRequests confirms.
  EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::int8), folder) << "fp16 complete, int8 asked";
  EXPECT_TRUE(SenseVoiceModels::modelsExist(folder, SenseVoiceEncoderPrecision::int8));
  EXPECT_FALSE(hub.fileRequests(remotePath(Repo::senseVoiceSmall), "SenseVoiceSmall_int8.mlmodelc/coremldata.bin").empty());
  EXPECT_FALSE(fs::exists(folder / "SenseVoiceSmall_fp32.mlmodelc"));

  writeFile(folder / "stale.txt", "old");
  // The forced fp32 download empties the folder and fetches only what fp32 needs, so the fp16
  // encoder is gone afterwards.
  EXPECT_EQ(SenseVoiceModels::download(SenseVoiceEncoderPrecision::fp32, true), folder);
  EXPECT_FALSE(fs::exists(folder / "stale.txt"));
  EXPECT_FALSE(fs::exists(folder / "SenseVoiceSmall.mlmodelc")) << "forced: only what the fp32 variant needs";
  const auto models = SenseVoiceModels::downloadAndLoad(SenseVoiceEncoderPrecision::fp32);
  EXPECT_EQ(models.encoder->name(), "SenseVoiceSmall_fp32");
}

}  // namespace
}  // namespace sonavek

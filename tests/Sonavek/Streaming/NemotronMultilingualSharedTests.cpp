// The shared model set of the multilingual Nemotron recogniser: preload
// rules, adoption by several recognisers, and the variant download against
// a fake hub (cache test, .mlpackage paths skipped, tokenizer repair).

#include "tests/Sonavek/Streaming/NemotronMultilingualTestSupport.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"

#include <gmock/gmock.h>

#include <fstream>
#include <thread>

namespace nmltest {

using sonavek::ASRError;
using sonavek::SharedNemotronMultilingualModels;

class NemotronMultilingualSharedTest : public ::testing::Test {
 protected:
  // Clearing the compute-unit and speculative variables before each test stops overrides from the
  // outer environment from changing what a preload loads, and `env` restores them when the fixture
  // is destroyed.
  void SetUp() override { clearModelVariables(env); }
  // Info lines of `kCategory` from the fixture-wide capture, which holds every preload and
  // recogniser of the test.
  std::vector<std::string> infos() const { return logs.infos(kCategory); }

  EnvGuard env;
  sonavek::testkit::LogCapture logs;
};

TEST_F(NemotronMultilingualSharedTest, DecodePathRulesOfThePreload) {
  // Suffix of the "no path" error, whose full text is "No decode path in " plus the set folder
  // plus this string.
  const std::string noPath = ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + joint.mlmodelc.";
  const std::string specMissing =
      "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \xE2\x80\x94 K=4 needs both. "
      "Either add them or remove the smart-spec asset.";
  struct Case {
    std::set<std::string> models;
    std::string error;  // "no path", "spec", or "" for accepted
    // Whether the "Lean B1 ship" info line is expected; only the lone `decoder_joint` row sets it.
    bool lean;
  };
  // From these rows, a set is accepted with a fused model or both bare `decoder` and `joint`.
  // Adding `joint_noencproj_batched` beside a plain `decoder_joint` without both bare models gives
  // "spec". A set with neither fused nor both bare models gives "no path", even if the batched
  // asset is present.
  const std::vector<Case> cases = {
      {{"decoder_joint", "decoder", "joint"}, "", false},
      {{"decoder_joint"}, "", true},
      {{"decoder_joint_noencproj", "decoder"}, "", false},
      {{"decoder", "joint"}, "", false},
      {{"decoder", "joint", "joint_noencproj_batched"}, "", false},
      {{"decoder"}, "no path", false},
      {{}, "no path", false},
      {{"decoder", "joint_noencproj_batched"}, "no path", false},
      {{"decoder_joint_argmax", "decoder", "joint", "joint_noencproj_batched"}, "", false},
      {{"decoder_joint", "joint_noencproj_batched"}, "spec", false},
      {{"decoder_joint", "joint", "joint_noencproj_batched"}, "spec", false},
  };
  for (const auto& c : cases) {
    std::string name;
    // `std::set` iterates in sorted order, so the trace name is stable; the empty set yields an
    // empty trace.
    for (const auto& m : c.models) name += m + " ";
    SCOPED_TRACE(name);
    // Each case gets its own fresh folder, so files of one case never leak into the next.
    const fs::path folder = writeSet(withModels(c.models));
    // A capture local to the iteration, so the log checks see only this case's preload and not
    // earlier ones.
    sonavek::testkit::LogCapture local;
    // An expected error that does not happen fails the `c.error` check below. An unexpected
    // `ASRError` fails in the catch, because the text is compared against `specMissing`.
    try {
      const auto set = StreamingNemotronMultilingualAsrManager::preloadShared(folder);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(contains(local.infos(kCategory), "Lean B1 ship: bare decoder/joint omitted; using fused decode path only."),
                c.lean);
      EXPECT_TRUE(contains(local.infos(kCategory), "Shared models preload complete \xE2\x80\x94 ready for N consumers"));
      // Every accepted shared set is expected to carry the CPU-and-Neural-Engine configuration
      // with low-precision GPU accumulation allowed.
      EXPECT_EQ(set.mlConfiguration.computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);
      EXPECT_TRUE(set.mlConfiguration.allowLowPrecisionAccumulationOnGPU);
    } catch (const ASRError& e) {
      // Only "no path" embeds the folder in its message; the smart-spec message is fixed text.
      EXPECT_EQ(e.text(), c.error == "no path" ? "No decode path in " + folder.string() + noPath : specMissing);
    }
  }
}

// With `decoder_joint_argmax`, `decoder_joint` and `decoder_joint_noencproj` all present, only the
// argmax one is loaded. No other fused or bare decoder model is loaded beside it.
TEST_F(NemotronMultilingualSharedTest, TheFirstFusedModelFoundWins) {
  const auto set = StreamingNemotronMultilingualAsrManager::preloadShared(
      writeSet(withModels({"decoder_joint_argmax", "decoder_joint", "decoder_joint_noencproj"})));
  EXPECT_TRUE(set.decoderJointArgmax);
  EXPECT_FALSE(set.decoderJoint || set.decoderJointNoEncProj || set.decoder || set.joint);
  EXPECT_TRUE(contains(infos(), "Loaded shared decoder_joint_argmax.mlmodelc"));
  EXPECT_FALSE(contains(infos(), "Loaded shared decoder_joint.mlmodelc"));
  // 560 and the "de" tag come from the fixture's metadata and tokenizer written by `writeSet`.
  EXPECT_EQ(set.config.chunkMs, 560);
  EXPECT_TRUE(set.tokenizer->langTagTokenId("de"));
}

// Three required files are removed in turn: metadata.json, the encoder, and tokenizer.json. Each
// one must make the preload throw.
TEST_F(NemotronMultilingualSharedTest, MissingFilesFailThePreload) {
  auto noMeta = withModels({"decoder_joint"});
  noMeta.writeMetadata = false;
  const fs::path a = writeSet(noMeta);
  try {
    StreamingNemotronMultilingualAsrManager::preloadShared(a);
    // Reached only if the preload returns, which makes the test fail.
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.text(), "metadata.json not found at " + (a / "metadata.json").string() + ".");
  }
  const fs::path b = writeSet(withModels({"decoder_joint"}));
  // With the compiled encoder removed, the expected error names both the compiled and the package
  // form.
  fs::remove_all(b / "encoder.mlmodelc");
  try {
    StreamingNemotronMultilingualAsrManager::preloadShared(b);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.text(), "Neither encoder.mlmodelc nor encoder.mlpackage found in " + b.string());
  }
  auto noTok = withModels({"decoder_joint"});
  noTok.writeTokenizer = false;
  // For the missing tokenizer only the throw is checked, not its message.
  EXPECT_ANY_THROW(StreamingNemotronMultilingualAsrManager::preloadShared(writeSet(noTok)));
}

TEST_F(NemotronMultilingualSharedTest, ABadBatchedOverrideIsReportedEvenWithoutTheAsset) {
  // "fast" is not a known value; the expected warning shows it upper-cased as "FAST" and says it
  // is ignored.
  env.set("SONAVEK_JOINT_BATCHED_CU", "fast");
  // Set to prove the shared preload ignores it: no "SONAVEK_ENCODER_CU=" info line, and the
  // encoder keeps the shared compute units.
  env.set("SONAVEK_ENCODER_CU", "cpu");
  const auto set = StreamingNemotronMultilingualAsrManager::preloadShared(writeSet(withModels({"decoder_joint"})));
  EXPECT_TRUE(contains(logs.warnings(kCategory), "Unknown value for SONAVEK_JOINT_BATCHED_CU: FAST; ignoring"));
  // The shared preload reads no other override.
  EXPECT_FALSE(containsPrefix(infos(), "SONAVEK_ENCODER_CU="));
  EXPECT_EQ(set.encoder->configuration().computeUnits, platform::ml::ComputeUnits::cpuAndNeuralEngine);

  // A valid value is applied only to the batched joint; the bare joint keeps the set's shared
  // configuration.
  env.set("SONAVEK_JOINT_BATCHED_CU", "cpu_only");
  const auto with = StreamingNemotronMultilingualAsrManager::preloadShared(
      writeSet(withModels({"decoder", "joint", "joint_noencproj_batched"})));
  EXPECT_EQ(with.jointNoEncProjBatched->configuration().computeUnits, platform::ml::ComputeUnits::cpuOnly);
  EXPECT_EQ(with.joint->configuration(), with.mlConfiguration);
}

// Counts entries in the platform temporary directory whose name starts with "compiled-model-".
// `rfind(prefix, 0) == 0` is a prefix test, and the bool adds as 0 or 1.
size_t sharedCompiledTemporaryFolders() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(platform::paths::temporaryDirectory())) {
    n += e.path().filename().string().rfind("compiled-model-", 0) == 0;
  }
  return n;
}

// With `package` set, the models are written as .mlpackage. Each preload must compile them again,
// log the compile, and leave no compiled output in the set folder or the temporary directory.
TEST_F(NemotronMultilingualSharedTest, PackagesAreCompiledOnEveryPreloadAndLeaveNothingBehind) {
  auto options = withModels({"decoder", "joint", "joint_noencproj_batched"});
  options.package = true;
  const fs::path folder = writeSet(options);
  // Counting before the preloads makes the check relative, so folders left by other tests do not
  // matter.
  const size_t before = sharedCompiledTemporaryFolders();
  // Two rounds show the compile is repeated rather than reused, since the log line is expected
  // each time.
  for (int i = 0; i < 2; ++i) {
    sonavek::testkit::LogCapture local;
    const auto set = StreamingNemotronMultilingualAsrManager::preloadShared(folder);
    EXPECT_TRUE(set.encoder && set.decoder && set.jointNoEncProjBatched);
    EXPECT_TRUE(contains(local.infos(kCategory), "Compiled + loaded shared joint_noencproj_batched.mlpackage"));
  }
  EXPECT_FALSE(fs::exists(folder / "encoder.mlmodelc"));
  EXPECT_FALSE(fs::exists(folder / "joint.mlmodelc"));
  EXPECT_EQ(sharedCompiledTemporaryFolders(), before);
}

// Run for both encoder kinds. Adopting recognisers must share the model objects, which compare
// equal, while each one allocates its own cache tensors, encoder state and output buffers, whose
// data pointers differ.
TEST_F(NemotronMultilingualSharedTest, RecognisersAdoptingOneSetOwnTheirStatesAndBuffers) {
  for (bool stateful : {false, true}) {
    SCOPED_TRACE(stateful ? "stateful" : "cache tensors");
    auto options = withModels({"decoder", "joint", "decoder_joint_noencproj", "joint_noencproj_batched"});
    options.stateful = stateful;
    // A batched K of 4 in the fixture is expected back from `jointNoEncProjBatchedK` after
    // adoption.
    options.batchedK = 4;
    const auto set = StreamingNemotronMultilingualAsrManager::preloadShared(writeSet(options));
    EXPECT_EQ(set.encoderIsStateful, stateful);
    EXPECT_EQ(contains(infos(), "Encoder has MLState \xE2\x80\x94 per-stream state will be allocated on consumer init"),
              stateful);

    StreamingNemotronMultilingualAsrManager a, b;
    a.loadFromShared(set);
    b.loadFromShared(set);
    EXPECT_TRUE(contains(infos(), "Nemotron multilingual manager initialized from shared models (560ms chunks)."));
    // Adoption is expected not to run the model warm-up.
    EXPECT_FALSE(contains(infos(), "Model warm-up complete"));
    EXPECT_EQ(a.models().encoder, set.encoder);
    EXPECT_EQ(b.models().decoderJointNoEncProj, set.decoderJointNoEncProj);
    EXPECT_EQ(a.jointNoEncProjBatchedK(), 4);
    EXPECT_EQ(a.config(), set.config);
    const auto sa = a.streamState(), sb = b.streamState();
    // Distinct data pointers show the stream state tensors are allocated per recogniser, not taken
    // from the shared set.
    EXPECT_NE(sa.cacheChannel->dataPointer(), sb.cacheChannel->dataPointer());
    EXPECT_NE(sa.hState->dataPointer(), sb.hState->dataPointer());
    EXPECT_NE(sa.cacheLen->dataPointer(), sb.cacheLen->dataPointer());
    EXPECT_EQ(a.hasEncoderState(), stateful);
    if (stateful) {
      EXPECT_NE(a.encoderState(), b.encoderState());
    }
    const auto oa = a.predictionOptions(), ob = b.predictionOptions();
    // Option slots 0 and 6 must exist for this model mix; their "encoded" and "logits" backings
    // must be separate buffers per recogniser.
    ASSERT_TRUE(oa[0] && ob[0]);
    EXPECT_NE(oa[0]->outputBackings.at("encoded").dataPointer(), ob[0]->outputBackings.at("encoded").dataPointer());
    EXPECT_NE(oa[6]->outputBackings.at("logits").dataPointer(), ob[6]->outputBackings.at("logits").dataPointer());
    EXPECT_NE(a.stepBuffers().tokenInput->dataPointer(), b.stepBuffers().tokenInput->dataPointer());
    // The token-length step buffer starts at 1.
    EXPECT_EQ(a.stepBuffers().tokenLen->value(0), 1.0);
    // One recogniser's forced prefix leaves the other's decoder state alone.
    a.setForcedPrefix(true);
    // With the forced prefix on, setting the language moves `a`'s last token to the English tag
    // id. `b` keeps the blank id and an all-zero decoder state.
    a.setLanguage("en");
    EXPECT_EQ(a.streamState().lastToken, nmf::enTagId);
    EXPECT_EQ(b.streamState().lastToken, nmf::blankId);
    for (float v : b.streamState().hState->toFloats()) ASSERT_EQ(v, 0.0f);
  }
}

// A recogniser first loaded from a folder with more models adopts a smaller set. Every model
// absent from the set must be dropped, and option slots 4 and 6 must be left empty.
TEST_F(NemotronMultilingualSharedTest, AdoptingReplacesEveryModelOfAnEarlierLoad) {
  StreamingNemotronMultilingualAsrManager asr;
  asr.loadModels(writeSet(withModels({"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"})));
  // The language is chosen before adoption; the prompt id after adoption comes from it.
  asr.setLanguage("de");
  const auto set = StreamingNemotronMultilingualAsrManager::preloadShared(writeSet(withModels({"decoder_joint"})));
  asr.loadFromShared(set);
  const auto m = asr.models();
  EXPECT_TRUE(m.decoderJoint);
  EXPECT_FALSE(m.decoderJointArgmax || m.jointNoEncProjBatched || m.decoder || m.joint);
  EXPECT_FALSE(asr.predictionOptions()[4] || asr.predictionOptions()[6]);
  EXPECT_EQ(asr.promptId(), 2);  // the stored language's prompt in the set's table
}

// Four threads each build their own recogniser from one shared set at the same time. Each thread
// writes only its own element of `last`, sized before the threads start, so no element is written
// twice.
TEST_F(NemotronMultilingualSharedTest, AdoptingRecognisersRunSideBySide) {
  const auto set = StreamingNemotronMultilingualAsrManager::preloadShared(writeSet(withModels({"decoder", "joint"})));
  std::vector<std::thread> threads;
  std::vector<int32_t> last(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      StreamingNemotronMultilingualAsrManager asr;
      asr.loadFromShared(set);
      asr.setForcedPrefix(true);
      // Odd indexes pick "de" and even ones "en", which gives the expected en, de, en, de pattern.
      asr.setLanguage(i % 2 ? "de" : "en");
      last[static_cast<size_t>(i)] = asr.streamState().lastToken;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(last, (std::vector<int32_t>{nmf::enTagId, nmf::deTagId, nmf::enTagId, nmf::deTagId}));
}

// The cases expect case-insensitive codes, region suffixes after "-" or "_", and the name
// "english" to map to "latin". The empty string, a single letter, and non-Latin languages map to
// "multilingual".
TEST_F(NemotronMultilingualSharedTest, LanguageGroups) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"EN", "latin"}, {"en-US", "latin"}, {"english", "latin"}, {"de_DE", "latin"}, {"Es", "latin"},
      {"fr", "latin"}, {"it", "latin"},    {"PT-br", "latin"},   {"Ja", "multilingual"},
      {"zh", "multilingual"}, {"", "multilingual"}, {"e", "multilingual"}};
  for (const auto& [code, group] : cases) {
    EXPECT_EQ(StreamingNemotronMultilingualAsrManager::languageDirectory(code), group) << code;
  }
}

TEST_F(NemotronMultilingualSharedTest, CorruptBlankEntries) {
  const fs::path folder = freshFolder("tok");
  // Metadata is written once; only tokenizer.json is rewritten per case.
  std::ofstream(folder / "metadata.json") << nmf::metadataJson();
  struct Case {
    std::string tokenizer;
    bool corrupt;
  };
  // Per this table, an extra "<blank>" value under an integer key such as "5" or "-3" is corrupt.
  // The keys "+12" and "blank", an overflowing number, and "<blank> " with a trailing space are
  // not. Any non-string value, an array, or text that is not JSON also gives false.
  const std::vector<Case> cases = {
      {R"({"0":"<unk>","12":"<blank>"})", false},
      {R"({"0":"<unk>","12":"<blank>","5":"<blank>"})", true},
      {R"({"12":"<blank>","-3":"<blank>"})", true},
      {R"({"12":"<blank>","+12":"<blank>"})", false},
      {R"({"12":"<blank>","blank":"<blank>"})", false},
      {R"({"12":"<blank>","99999999999999999999":"<blank>"})", false},
      {R"({"12":"<blank>","5":"<blank>","6":7})", false},
      {R"({"5":"<blank> "})", false},
      {R"(["<blank>"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokenizer);
    // `trunc` replaces the previous case's contents rather than appending.
    std::ofstream(folder / "tokenizer.json", std::ios::trunc) << c.tokenizer;
    EXPECT_EQ(StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(folder / "tokenizer.json",
                                                                                     folder / "metadata.json"),
              c.corrupt);
  }
  // The fixture's corrupt tokenizer is reported when metadata exists, and not when the metadata
  // path is missing.
  std::ofstream(folder / "tokenizer.json", std::ios::trunc) << nmf::tokenizerJson(true);
  EXPECT_TRUE(StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(folder / "tokenizer.json",
                                                                                    folder / "metadata.json"));
  EXPECT_FALSE(StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(folder / "tokenizer.json",
                                                                                     folder / "missing.json"));
}

// MARK: Variant download

class NemotronMultilingualDownloadTest : public sonavek::testkit::HubTest {
 protected:
  // The hub folder holds compiled decoder, joint and fused models; a second folder holds packages,
  // served beside it so a download can be shown to skip them.
  void SetUp() override {
    HubTest::SetUp();
    clearModelVariables(env);
    source = writeSet(withModels({"decoder", "joint", "decoder_joint"}), "hub");
    // The hub also has packages, which a download never fetches.
    auto packages = withModels({"decoder_joint"});
    packages.package = true;
    packageSource = writeSet(packages, "hub-packages");
  }

  std::string remote() const { return sonavek::remotePath(sonavek::Repo::nemotronMultilingual); }
  // Both folders are registered under the same sub-path, so the listing offers .mlpackage entries
  // next to the compiled ones.
  void serve(const std::string& sub) {
    hub.addFolder(remote(), sub + "/", source.string());
    // The parent of `encoder.mlpackage` is `packageSource` itself, so the whole package folder is
    // served.
    hub.addFolder(remote(), sub + "/", (packageSource / "encoder.mlpackage").parent_path().string());
  }
  fs::path cacheRoot() const { return root / "Models"; }
  // Counts file fetches, meaning paths with "/resolve/main/", optionally filtered by a substring.
  // The default empty substring matches every such request because `find("")` returns 0.
  size_t resolveRequests(const std::string& containing = "") const {
    size_t n = 0;
    for (const auto& r : hub.requests())
      n += r.path.find("/resolve/main/") != std::string::npos && r.path.find(containing) != std::string::npos;
    return n;
  }

  EnvGuard env;
  fs::path source, packageSource;
};

// "fr" at 1120 ms resolves to latin/1120ms under "nemotron-multilingual"; only compiled models are
// fetched.
TEST_F(NemotronMultilingualDownloadTest, AVariantLandsInItsGroupAndChunkFolderWithoutPackages) {
  serve("latin/1120ms");
  const fs::path folder =
      StreamingNemotronMultilingualAsrManager::downloadVariant("fr", 1120, cacheRoot());
  EXPECT_EQ(folder, cacheRoot() / "nemotron-multilingual" / "latin" / "1120ms");
  EXPECT_TRUE(fs::exists(folder / "metadata.json"));
  EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
  EXPECT_TRUE(fs::exists(folder / "encoder.mlmodelc" / "coremldata.bin"));
  EXPECT_FALSE(fs::exists(folder / "encoder.mlpackage"));
  EXPECT_EQ(resolveRequests(".mlpackage"), 0u);
  EXPECT_TRUE(contains(logs.infos(kCategory), "Downloading multilingual variant latin/1120ms (.mlmodelc only)..."));

  // The downloaded folder preloads; a second call uses the cache.
  const auto set = StreamingNemotronMultilingualAsrManager::preloadShared(folder);
  EXPECT_TRUE(set.decoderJoint);
  hub.clearRequests();
  // "EN-us" maps to the same latin group, so the same folder is returned from the cache with no
  // file fetched.
  EXPECT_EQ(StreamingNemotronMultilingualAsrManager::downloadVariant("EN-us", 1120, cacheRoot()), folder);
  EXPECT_EQ(resolveRequests(), 0u);
  EXPECT_TRUE(contains(logs.infos(kCategory), "Using cached multilingual variant at " + folder.string()));
}

// A folder holding only metadata.json must not count as cached. The other files are fetched while
// the existing metadata is kept.
TEST_F(NemotronMultilingualDownloadTest, AnInterruptedDownloadIsCompletedNotTakenAsCached) {
  serve("multilingual/560ms");
  const fs::path folder = cacheRoot() / "nemotron-multilingual" / "multilingual" / "560ms";
  fs::create_directories(folder);
  fs::copy_file(source / "metadata.json", folder / "metadata.json");
  // "ja" maps to the multilingual group at 560 ms, matching the folder pre-seeded above.
  const auto set = StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared("ja", 560, cacheRoot());
  EXPECT_TRUE(set.encoder && set.decoderJoint);
  EXPECT_GT(resolveRequests("encoder.mlmodelc"), 0u);
  EXPECT_EQ(resolveRequests("metadata.json"), 0u);  // kept, not fetched again
}

// A cached tokenizer with a duplicate blank is re-fetched alone: one request, the fixed file in
// place, and no backup left.
TEST_F(NemotronMultilingualDownloadTest, ACorruptCachedTokenizerIsRepaired) {
  serve("latin/560ms");
  const fs::path folder = StreamingNemotronMultilingualAsrManager::downloadVariant("de", 560, cacheRoot());
  std::ofstream(folder / "tokenizer.json", std::ios::trunc) << nmf::tokenizerJson(true);
  hub.clearRequests();
  EXPECT_EQ(StreamingNemotronMultilingualAsrManager::downloadVariant("de", 560, cacheRoot()), folder);
  EXPECT_EQ(readFile(folder / "tokenizer.json"), nmf::tokenizerJson(false));
  EXPECT_FALSE(fs::exists(folder / "tokenizer.json.corrupt"));
  EXPECT_EQ(resolveRequests(), 1u);  // only the missing tokenizer.json
  EXPECT_TRUE(contains(logs.warnings(kCategory),
                       "Cached tokenizer.json at " + (folder / "tokenizer.json").string() +
                           " has a corrupt duplicate '<blank>' entry \xE2\x80\x94 re-downloading the fixed file"));
  EXPECT_TRUE(contains(logs.infos(kCategory), "Repaired tokenizer.json for latin/560ms"));
}

// When the tokenizer re-fetch fails, the call throws and the corrupt file is kept only as
// "tokenizer.json.corrupt". With no tokenizer.json left, the folder cannot preload.
TEST_F(NemotronMultilingualDownloadTest, AFailedRepairFailsAndNeverLeavesTheCorruptFileInPlace) {
  serve("latin/560ms");
  const fs::path folder = StreamingNemotronMultilingualAsrManager::downloadVariant("it", 560, cacheRoot());
  std::ofstream(folder / "tokenizer.json", std::ios::trunc) << nmf::tokenizerJson(true);
  // Only this re-fetch is expected to get the 404; the later call below is expected to succeed.
  hub.script(remote(), "latin/560ms/tokenizer.json", {testsupport::FakeHub::Reply::withStatus(404)});
  EXPECT_ANY_THROW(StreamingNemotronMultilingualAsrManager::downloadVariant("it", 560, cacheRoot()));
  EXPECT_FALSE(fs::exists(folder / "tokenizer.json"));
  EXPECT_EQ(readFile(folder / "tokenizer.json.corrupt"), nmf::tokenizerJson(true));
  EXPECT_ANY_THROW(StreamingNemotronMultilingualAsrManager::preloadShared(folder));

  // The next call fetches tokenizer.json again and drops the stale backup.
  hub.clearRequests();
  // A successful re-fetch restores the fixed tokenizer and removes the stale backup.
  EXPECT_EQ(StreamingNemotronMultilingualAsrManager::downloadVariant("it", 560, cacheRoot()), folder);
  EXPECT_EQ(readFile(folder / "tokenizer.json"), nmf::tokenizerJson(false));
  EXPECT_FALSE(fs::exists(folder / "tokenizer.json.corrupt"));
}

}  // namespace nmltest

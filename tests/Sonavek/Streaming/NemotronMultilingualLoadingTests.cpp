// Loading a multilingual Nemotron variant folder: fused preference, the
// speculative-path report, packages compiled and cached, compute-unit
// overrides, prediction options, step buffers, warm-up and reloads.

#include "tests/Sonavek/Streaming/NemotronMultilingualTestSupport.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace nmltest {

using platform::ml::ComputeUnits;
using sonavek::ASRError;
using ::testing::HasSubstr;

// SetUp clears the model environment variables so that overrides set in the shell cannot change
// what loads. TearDown puts back an empty move hook, so the failing mover installed by one test
// does not reach the others.
class NemotronMultilingualLoadingTest : public ::testing::Test {
 protected:
  void SetUp() override { clearModelVariables(env); }
  void TearDown() override { StreamingNemotronMultilingualAsrManager::setMoveItemForTesting({}); }

  // Both helpers read only the entries logged under kCategory, at info and warning level
  // respectively.
  std::vector<std::string> infos() const { return logs.infos(kCategory); }
  std::vector<std::string> warnings() const { return logs.warnings(kCategory); }

  EnvGuard env;
  sonavek::testkit::LogCapture logs;
};

// A folder holding only the separate decoder and joint is the baseline. No fused model and no
// batched joint gets loaded, and the encoder is stateless.
TEST_F(NemotronMultilingualLoadingTest, BareFolderLoadsWithEveryFieldInPlace) {
  const fs::path folder = writeSet(withModels({"decoder", "joint"}));
  StreamingNemotronMultilingualAsrManager asr;
  asr.loadModels(folder);

  const auto m = asr.models();
  EXPECT_TRUE(m.encoder && m.decoder && m.joint);
  EXPECT_FALSE(m.decoderJoint || m.decoderJointArgmax || m.decoderJointNoEncProj || m.jointNoEncProjBatched);
  // K is still 8 here even though the batched joint is absent, so 8 is the value used when no
  // model supplies one.
  EXPECT_EQ(asr.jointNoEncProjBatchedK(), 8);
  EXPECT_EQ(asr.config().chunkMs, 560);
  EXPECT_EQ(asr.promptId(), nmf::defaultPromptId);
  EXPECT_FALSE(asr.hasEncoderState());

  const auto i = infos();
  EXPECT_TRUE(contains(i, "Loading Nemotron multilingual CoreML models from " + folder.string() + "..."));
  EXPECT_TRUE(contains(i, "Loaded multilingual config: 560ms chunks, vocab=12, 4 prompts, default=0"));
  EXPECT_TRUE(contains(
      i, "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop"));
  EXPECT_TRUE(contains(i, "Model warm-up complete"));
  // The success line must be the last info entry, after the warm-up line, so it is logged only
  // once everything else has finished.
  EXPECT_EQ(i.back(), "Nemotron multilingual models loaded successfully (560ms chunks).");

  // Fresh stream state, untouched by the warm-up.
  const auto s = asr.streamState();
  // The warm-up runs before this point. These zero caches, the cache length of 1 and the blank
  // last token show that it did not write into the stream's own state.
  ASSERT_TRUE(s.cacheChannel && s.cacheTime && s.cacheLen && s.hState && s.cState);
  EXPECT_EQ(s.cacheChannel->shape(), (platform::ml::Shape{1, 2, 4, 32}));
  EXPECT_EQ(s.cacheLen->value(0), 1.0);
  for (float v : s.cacheChannel->toFloats()) ASSERT_EQ(v, 0.0f);
  for (float v : s.hState->toFloats()) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(s.hState->shape(), (platform::ml::Shape{1, 1, 640}));
  EXPECT_EQ(s.lastToken, nmf::blankId);
  EXPECT_EQ(asr.chunkCount(), 0);

  const auto b = asr.stepBuffers();
  ASSERT_TRUE(b.encoderStep && b.encoderProjStep && b.tokenInput && b.tokenLen);
  EXPECT_EQ(b.encoderStep->shape(), (platform::ml::Shape{1, 32, 1}));
  EXPECT_EQ(b.encoderProjStep->shape(), (platform::ml::Shape{1, 1, 640}));
  EXPECT_EQ(b.tokenInput->shape(), (platform::ml::Shape{1, 1}));
  EXPECT_EQ(b.tokenInput->dataType(), platform::ml::ArrayDataType::int32);
  EXPECT_EQ(b.tokenLen->value(0), 1.0);
}

// Each case gives whether the folder has the batched joint, the SONAVEK_ENABLE_SMART_SPECULATIVE
// value (nullopt meaning unset), the expected report and whether that report is logged at error
// level.
TEST_F(NemotronMultilingualLoadingTest, SpeculativeReportFollowsTheSwitchAndTheAssets) {
  struct Case {
    bool batched;
    std::optional<std::string> value;
    std::string line;
    bool warning;
  };
  const std::string missing =
      "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
  // When the assets are missing, an unset switch gives the info line. "1" or an empty value, which
  // do not count as off, give the same text at error level. "FALSE", "No" and "0" disable the path
  // in any case and keep their spelling in the message. With the assets present, unset or "yes"
  // enable it.
  const std::vector<Case> cases = {
      {false, std::nullopt, missing, false},
      {false, "1", missing, true},
      {false, "", missing, true},
      {false, "FALSE", "Smart-spec: explicitly disabled via SONAVEK_ENABLE_SMART_SPECULATIVE=FALSE", false},
      {true, "No", "Smart-spec: explicitly disabled via SONAVEK_ENABLE_SMART_SPECULATIVE=No", false},
      {true, "0", "Smart-spec: explicitly disabled via SONAVEK_ENABLE_SMART_SPECULATIVE=0", false},
      {true, std::nullopt, "Smart-spec: enabled (default-on; assets present; K=8)", false},
      {true, "yes", "Smart-spec: enabled (default-on; assets present; K=8)", false},
  };
  const fs::path without = writeSet(withModels({"decoder", "joint"}));
  const fs::path with = writeSet(withModels({"decoder", "joint", "joint_noencproj_batched"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " / " + c.value.value_or("(unset)"));
    env.set("SONAVEK_ENABLE_SMART_SPECULATIVE", c.value);
    sonavek::testkit::LogCapture local;
    StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(c.batched ? with : without);
    const auto lines = c.warning ? local.messages(kCategory, platform::system::LogType::error)
                                 : local.infos(kCategory);
    EXPECT_TRUE(contains(lines, c.line));
    size_t smart = 0;
    // rfind(prefix, 0) == 0 is a starts-with test. Counting over all entries, at every level,
    // checks that each load reports exactly one Smart-spec line.
    for (const auto& l : local.entries()) smart += l.message.rfind("Smart-spec: ", 0) == 0;
    EXPECT_EQ(smart, 1u);
    // K is read whatever the switch says.
    if (c.batched) {
      EXPECT_TRUE(
          contains(local.infos(kCategory), "Smart-spec K = 8 (from joint_noencproj_batched encoder_proj input shape)"));
    }
  }
}

// K is read from the batched joint's input. With a flat input (case 6, flat) no K can be found, so
// it stays at 8 and no K line is logged. Cases 6 and 4 are taken as they are.
TEST_F(NemotronMultilingualLoadingTest, WindowKComesFromTheBatchedJointsInput) {
  struct Case {
    int k;
    bool flat;
    int64_t expected;
    bool logged;
  };
  for (const Case c : {Case{6, false, 6, true}, Case{4, false, 4, true}, Case{6, true, 8, false}}) {
    SCOPED_TRACE(std::to_string(c.k) + (c.flat ? " flat" : ""));
    auto options = withModels({"decoder", "joint", "joint_noencproj_batched"});
    options.batchedK = c.k;
    options.batchedFlatInput = c.flat;
    sonavek::testkit::LogCapture local;
    StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(writeSet(options));
    EXPECT_EQ(asr.jointNoEncProjBatchedK(), c.expected);
    EXPECT_EQ(containsPrefix(local.infos(kCategory), "Smart-spec K = "), c.logged);
    // The batched joint counts as loaded in all three cases, including the flat one.
    EXPECT_TRUE(contains(local.infos(kCategory), "Loaded joint_noencproj_batched \xE2\x80\x94 smart speculative-blank path available"));
  }
}

// Preference order is argmax, then noencproj, then the merged decoder_joint. The folders hold only
// fused models, and exactly one of them may end up loaded.
TEST_F(NemotronMultilingualLoadingTest, OnlyThePreferredFusedModelIsLoaded) {
  struct Case {
    std::set<std::string> fused;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"decoder_joint", "decoder_joint_argmax", "decoder_joint_noencproj"}, "decoder_joint_argmax"},
      {{"decoder_joint", "decoder_joint_noencproj"}, "decoder_joint_noencproj"},
      {{"decoder_joint"}, "decoder_joint"},
  };
  const std::map<std::string, std::string> messages = {
      {"decoder_joint_argmax", "Loaded decoder_joint_argmax \xE2\x80\x94 using triple-fusion inner-loop path"},
      {"decoder_joint_noencproj", "Loaded decoder_joint_noencproj \xE2\x80\x94 using B3+B1 inner-loop path"},
      {"decoder_joint", "Loaded decoder_joint \xE2\x80\x94 using merged inner-loop path"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    sonavek::testkit::LogCapture local;
    StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(writeSet(withModels(c.fused)));
    const auto m = asr.models();
    EXPECT_EQ(m.decoderJointArgmax != nullptr, c.expected == "decoder_joint_argmax");
    EXPECT_EQ(m.decoderJointNoEncProj != nullptr, c.expected == "decoder_joint_noencproj");
    EXPECT_EQ(m.decoderJoint != nullptr, c.expected == "decoder_joint");
    // Each of the three load lines must appear only for the model chosen, so a less preferred
    // model is not loaded and then dropped.
    for (const auto& [stem, line] : messages) EXPECT_EQ(contains(local.infos(kCategory), line), stem == c.expected);
    // These folders contain no separate decoder or joint, so neither handle may be set.
    EXPECT_FALSE(m.decoder || m.joint);
  }
}

// With package set, the set is written as .mlpackage folders. The first load compiles them and
// leaves .mlmodelc beside each package. The second load, on a fresh manager, finds those and logs
// no "Compiling " line.
TEST_F(NemotronMultilingualLoadingTest, PackagesAreCompiledOnceAndCachedBesideThem) {
  auto options = withModels({"decoder", "joint"});
  options.package = true;
  const fs::path folder = writeSet(options);
  {
    sonavek::testkit::LogCapture local;
    StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(folder);
    EXPECT_TRUE(contains(local.infos(kCategory), "Compiling encoder.mlpackage to .mlmodelc (first run only)..."));
    EXPECT_TRUE(contains(local.infos(kCategory), "Compiling decoder.mlpackage to .mlmodelc (first run only)..."));
  }
  EXPECT_TRUE(fs::exists(folder / "encoder.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(folder / "joint.mlmodelc"));
  sonavek::testkit::LogCapture again;
  StreamingNemotronMultilingualAsrManager asr;
  asr.loadModels(folder);
  EXPECT_FALSE(containsPrefix(again.infos(kCategory), "Compiling "));
  EXPECT_TRUE(asr.models().joint);
}

// The helper counts entries in the temporary directory whose names start with "compiled-model-".
// The test after it compares the count before and after to show that temporary compiled copies are
// deleted.
size_t compiledTemporaryFolders() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(platform::paths::temporaryDirectory())) {
    n += e.path().filename().string().rfind("compiled-model-", 0) == 0;
  }
  return n;
}

TEST_F(NemotronMultilingualLoadingTest, AFolderThatCannotTakeTheCacheLoadsFromTheTemporaryCopyAndRemovesIt) {
  auto options = withModels({"decoder", "joint"});
  options.package = true;
  const fs::path folder = writeSet(options);
  // Every move from the temporary compile folder to the package's folder fails as on a read-only
  // file system. Loading must fall back to the temporary copy.
  StreamingNemotronMultilingualAsrManager::setMoveItemForTesting([](const fs::path& from, const fs::path& to) {
    throw fs::filesystem_error("move", from, to, std::make_error_code(std::errc::read_only_file_system));
  });
  const size_t before = compiledTemporaryFolders();
  // Since nothing is ever cached beside the packages, both loads compile again and both log the
  // cache warning at error level.
  for (int load = 0; load < 2; ++load) {
    sonavek::testkit::LogCapture local;
    StreamingNemotronMultilingualAsrManager asr;
    asr.loadModels(folder);
    EXPECT_TRUE(asr.models().encoder && asr.models().joint);
    EXPECT_TRUE(contains(local.infos(kCategory), "Compiling encoder.mlpackage to .mlmodelc (first run only)..."));
    const auto w = local.messages(kCategory, platform::system::LogType::error);
    EXPECT_TRUE(contains(w, "Could not cache compiled model next to .mlpackage (" +
                                std::make_error_code(std::errc::read_only_file_system).message() +
                                "); using temp path."));
  }
  EXPECT_FALSE(fs::exists(folder / "encoder.mlmodelc"));
  // The cache was never written, and the count of temporary folders is back where it started, so
  // each temporary copy was removed after loading.
  EXPECT_EQ(compiledTemporaryFolders(), before);
}

TEST_F(NemotronMultilingualLoadingTest, ComputeUnitOverridesFollowTheTable) {
  struct Case {
    std::string value;
    std::optional<ComputeUnits> units;
    std::string line;
  };
  // Values are matched without regard to case and logged in upper case. Each known value maps to
  // one compute-unit setting. An unknown or empty value is logged at error level as ignored.
  const std::vector<Case> cases = {
      {"cpu", ComputeUnits::cpuOnly, "SONAVEK_DECODER_CU=CPU \xE2\x86\x92 MLComputeUnits.0"},
      {"Cpu_Only", ComputeUnits::cpuOnly, "SONAVEK_DECODER_CU=CPU_ONLY \xE2\x86\x92 MLComputeUnits.0"},
      {"cpu_and_gpu", ComputeUnits::cpuAndGPU, "SONAVEK_DECODER_CU=CPU_AND_GPU \xE2\x86\x92 MLComputeUnits.1"},
      {"all", ComputeUnits::all, "SONAVEK_DECODER_CU=ALL \xE2\x86\x92 MLComputeUnits.2"},
      {"cpu_and_ne", ComputeUnits::cpuAndNeuralEngine, "SONAVEK_DECODER_CU=CPU_AND_NE \xE2\x86\x92 MLComputeUnits.3"},
      {"gpu", std::nullopt, "Unknown value for SONAVEK_DECODER_CU: GPU; ignoring"},
      {"", std::nullopt, "Unknown value for SONAVEK_DECODER_CU: ; ignoring"},
  };
  platform::ml::ModelConfiguration base;
  base.computeUnits = ComputeUnits::cpuAndNeuralEngine;
  base.allowLowPrecisionAccumulationOnGPU = true;
  base.predictionThreads = 9;  // never the default (at most 8)
  const sonavek::AppLogger logger(kCategory);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    env.set("SONAVEK_DECODER_CU", c.value);
    sonavek::testkit::LogCapture local;
    const auto got = StreamingNemotronMultilingualAsrManager::computeUnitOverride("SONAVEK_DECODER_CU", base, logger);
    if (c.units) {
      EXPECT_EQ(got.computeUnits, *c.units);
      // A fresh configuration: nothing else of the base is carried over.
      EXPECT_FALSE(got.allowLowPrecisionAccumulationOnGPU);
      EXPECT_EQ(got.predictionThreads, platform::ml::ModelConfiguration{}.predictionThreads);
      EXPECT_TRUE(contains(local.infos(kCategory), c.line));
    } else {
      // An ignored value returns the base as it came, with its own compute units, low-precision
      // flag and thread count.
      EXPECT_EQ(got, base);
      EXPECT_TRUE(contains(local.messages(kCategory, platform::system::LogType::error), c.line));
    }
  }
  env.set("SONAVEK_DECODER_CU", std::nullopt);
  // When the variable is unset, the base comes back unchanged.
  EXPECT_EQ(StreamingNemotronMultilingualAsrManager::computeUnitOverride("SONAVEK_DECODER_CU", base, logger), base);
}

// The decoder override applies. The joint's "gpu" is unknown, so the joint keeps the shared
// configuration. The DECODERJOINT override does not reach the merged decoder_joint. The encoder
// keeps the defaults: CPU and Neural Engine, with low-precision accumulation allowed.
TEST_F(NemotronMultilingualLoadingTest, OverridesReachTheModelsTheyName) {
  env.set("SONAVEK_DECODER_CU", "cpu_and_gpu");
  env.set("SONAVEK_JOINT_CU", "gpu");
  env.set("SONAVEK_DECODERJOINT_CU", "CPU");
  StreamingNemotronMultilingualAsrManager asr;
  asr.loadModels(writeSet(withModels({"decoder", "joint", "decoder_joint"})));
  const auto m = asr.models();
  EXPECT_EQ(m.decoder->configuration().computeUnits, ComputeUnits::cpuAndGPU);
  EXPECT_EQ(m.joint->configuration(), asr.mlConfiguration());
  // The fused override applies to the arg-max model only.
  EXPECT_EQ(m.decoderJoint->configuration(), asr.mlConfiguration());
  EXPECT_EQ(m.encoder->configuration().computeUnits, ComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(m.encoder->configuration().allowLowPrecisionAccumulationOnGPU);
}

// There are seven slots, one per model kind. With writeSet's default set, slots 0, 1, 2, 4 and 6
// carry output backings, and 3 and 5 are empty. Loop-back outputs such as h_out and c_out are
// never backed.
TEST_F(NemotronMultilingualLoadingTest, PredictionOptionsBackEveryFixedOutputButTheLoopBacks) {
  StreamingNemotronMultilingualAsrManager asr;
  asr.loadModels(writeSet());
  const auto options = asr.predictionOptions();
  ASSERT_EQ(options.size(), 7u);
  const auto names = [](const std::optional<platform::ml::PredictionOptions>& o) {
    std::set<std::string> out;
    if (o) {
      for (const auto& [name, array] : o->outputBackings) out.insert(name);
    }
    return out;
  };
  EXPECT_EQ(names(options[0]), (std::set<std::string>{"encoded", "encoder_proj"}));
  EXPECT_EQ(names(options[1]), (std::set<std::string>{"decoder_out"}));
  EXPECT_EQ(names(options[2]), (std::set<std::string>{"logits"}));
  EXPECT_FALSE(options[3]);  // decoder_joint: not loaded beside the arg-max model
  EXPECT_EQ(names(options[4]), (std::set<std::string>{"token_id"}));
  EXPECT_FALSE(options[5]);
  EXPECT_EQ(names(options[6]), (std::set<std::string>{"logits"}));
  // The batched joint's logits backing has the shape {1, 8, 1, 13}. Its 8 matches the default K,
  // and 13 is one more than the vocab=12 in the load log.
  EXPECT_EQ(options[6]->outputBackings.at("logits").shape(), (platform::ml::Shape{1, 8, 1, 13}));
  EXPECT_EQ(options[4]->outputBackings.at("token_id").dataType(), platform::ml::ArrayDataType::int32);

  // A model whose outputs all loop back gets no options; no model neither.
  fixtures::ModelBuilder loop("Loop");
  loop.input("h_in", platform::ml::ArrayDataType::float32, {1, 4})
      .op("identity", {"h_in"}, {"h_out"})
      .op("identity", {"h_in"}, {"c_out"})
      .output("h_out", platform::ml::ArrayDataType::float32, {1, 4})
      .output("c_out", platform::ml::ArrayDataType::float32, {1, 4});
  const auto model = platform::ml::Model::load(loop.writeCompiled(freshFolder("loop")));
  EXPECT_FALSE(StreamingNemotronMultilingualAsrManager::makePredictionOptions(model));
  EXPECT_FALSE(StreamingNemotronMultilingualAsrManager::makePredictionOptions(nullptr));
}

TEST_F(NemotronMultilingualLoadingTest, StatefulEncoderGetsItsOwnState) {
  auto options = withModels({"decoder_joint"});
  options.stateful = true;
  StreamingNemotronMultilingualAsrManager asr;
  asr.loadModels(writeSet(options));
  EXPECT_TRUE(asr.hasEncoderState());
  EXPECT_TRUE(contains(infos(), "Loaded stateful encoder (MLState cache) \xE2\x80\x94 using ANE-resident cache path"));
  // The warm-up ran on a state of its own: the stream's is untouched.
  for (float v : asr.encoderState()->multiArray("cache_channel").toFloats()) ASSERT_EQ(v, 0.0f);
  EXPECT_TRUE(contains(infos(), "Model warm-up complete"));
}

// The first load succeeds with only the argmax model. Each later failure is checked against it, or
// against a fresh manager.
TEST_F(NemotronMultilingualLoadingTest, FailuresNameWhatIsMissing) {
  StreamingNemotronMultilingualAsrManager asr;
  asr.loadModels(writeSet(withModels({"decoder_joint_argmax"})));
  const auto loaded = asr.models();

  // No metadata.json: nothing changes.
  auto noMeta = withModels({"decoder_joint"});
  noMeta.writeMetadata = false;
  const fs::path a = writeSet(noMeta);
  try {
    asr.loadModels(a);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.text(), "metadata.json not found at " + (a / "metadata.json").string() +
                            ". The multilingual variant requires it for prompt_dictionary and lang_tag_token_ids.");
  }
  // The missing-metadata failure comes before anything is replaced: the same argmax handle and the
  // earlier tokenizer are still in place.
  EXPECT_EQ(asr.models().decoderJointArgmax, loaded.decoderJointArgmax);
  EXPECT_TRUE(asr.hasTokenizer());

  // No encoder in either form.
  const fs::path b = writeSet(withModels({"decoder_joint"}));
  // Removing encoder.mlmodelc while no encoder.mlpackage exists leaves neither form of the
  // encoder.
  fs::remove_all(b / "encoder.mlmodelc");
  try {
    asr.loadModels(b);
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.text(), "Could not find encoder.mlmodelc or encoder.mlpackage in " + b.string());
  }

  // No tokenizer.json: the models were loaded and stay.
  auto noTok = withModels({"decoder", "joint"});
  noTok.writeTokenizer = false;
  StreamingNemotronMultilingualAsrManager other;
  // A missing tokenizer.json fails only after the models are in. The manager keeps its encoder and
  // joint but has no tokenizer.
  EXPECT_ANY_THROW(other.loadModels(writeSet(noTok)));
  EXPECT_TRUE(other.models().encoder && other.models().joint);
  EXPECT_FALSE(other.hasTokenizer());

  // A broken optional model fails the whole load.
  const fs::path c = writeSet(withModels({"decoder", "joint"}));
  // Truncating coremldata.bin and removing model.json make the joint fail to load. The whole load
  // then throws, even though a decode path other than the joint could be present.
  std::ofstream(c / "joint.mlmodelc" / "coremldata.bin", std::ios::trunc) << "";
  fs::remove(c / "joint.mlmodelc" / "model.json");
  StreamingNemotronMultilingualAsrManager third;
  EXPECT_ANY_THROW(third.loadModels(c));
}

// Each case changes one key in a valid metadata.json. Loading, preloadShared and loadFromShared
// must all throw an error naming "metadata.json <key> ". The 1 << 60 chunk frames case covers a
// count large enough to overflow the allocation.
TEST_F(NemotronMultilingualLoadingTest, GeometryTheChunkLoopCannotRunWithIsRefusedBeforeAnythingChanges) {
  // Each value would stall the chunk loop (no advance), make it allocate
  // from a negative count, or leave the encoder no room for the chunk.
  const std::vector<std::pair<std::string, nlohmann::json>> cases = {
      {"chunk_mel_frames", 0},
      {"chunk_mel_frames", -56},
      {"chunk_mel_frames", int64_t{1} << 60},
      {"mel_features", 0},
      {"pre_encode_cache", -1},
      {"total_mel_frames", 9},
      {"encoder_dim", 0},
      {"decoder_layers", 0},
      {"decoder_hidden", -640},
      {"cache_channel_shape", nlohmann::json::array({1, 2, -4, 32})},
      {"cache_time_shape", nlohmann::json::array()},
  };
  StreamingNemotronMultilingualAsrManager asr;
  asr.loadModels(writeSet(withModels({"decoder", "joint"})));
  const auto loaded = asr.models();
  const auto good = StreamingNemotronMultilingualAsrManager::preloadShared(writeSet(withModels({"decoder_joint"})));
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key + " " + value.dump());
    const fs::path folder = writeSet(withModels({"decoder", "joint"}));
    nlohmann::json meta = nlohmann::json::parse(nmf::metadataJson());
    meta[key] = value;
    std::ofstream(folder / "metadata.json", std::ios::trunc) << meta.dump();

    try {
      asr.loadModels(folder);
      ADD_FAILURE() << "loaded";
    } catch (const ASRError& e) {
      EXPECT_THAT(e.text(), HasSubstr("metadata.json " + key + " "));
    }
    // Refused before the earlier load was dropped.
    EXPECT_EQ(asr.models().joint, loaded.joint);
    EXPECT_EQ(asr.config().chunkMelFrames, nmf::chunkMelFrames);

    EXPECT_THROW(StreamingNemotronMultilingualAsrManager::preloadShared(folder), ASRError);
    auto forged = good;
    forged.config = sonavek::NemotronMultilingualStreamingConfig::fromFile(folder / "metadata.json");
    StreamingNemotronMultilingualAsrManager adopter;
    EXPECT_THROW(adopter.loadFromShared(forged), ASRError);
    EXPECT_FALSE(adopter.models().encoder);
  }
  // The fixture's own geometry passes, as do values the loop can run with.
  EXPECT_NO_THROW(asr.config().checkGeometry());
}

// An encoder with no decoder or joint of any kind still loads. Processing a chunk of 8960 samples,
// one whole chunk, must then throw instead of decoding.
TEST_F(NemotronMultilingualLoadingTest, AFolderWithoutADecodePathLoadsAndRefusesAudio) {
  StreamingNemotronMultilingualAsrManager asr;
  asr.loadModels(writeSet(withModels({})));
  EXPECT_TRUE(asr.models().encoder);
  const std::vector<float> chunk(8960, 0.0f);
  EXPECT_THROW(asr.process(std::span<const float>(chunk)), ASRError);
}

TEST_F(NemotronMultilingualLoadingTest, AWarmUpWhoseEncoderRejectsTheDummyChunkStillCompletes) {
  const fs::path folder = writeSet(withModels({"decoder", "joint"}));
  // A geometry the encoder does not take: its warm-up run fails.
  std::string meta = nmf::metadataJson();
  // The 22 characters replaced are exactly the text "\"total_mel_frames\": 65", so only the frame
  // count changes, from 65 to 70.
  meta.replace(meta.find("\"total_mel_frames\": 65"), 22, "\"total_mel_frames\": 70");
  std::ofstream(folder / "metadata.json", std::ios::trunc) << meta;
  StreamingNemotronMultilingualAsrManager asr;
  asr.loadModels(folder);
  // The warm-up's encoder run fails on the 70-frame input, yet the load still completes and the
  // stream state stays at blank, so a warm-up failure is not fatal.
  EXPECT_TRUE(contains(infos(), "Model warm-up complete"));
  EXPECT_EQ(asr.streamState().lastToken, nmf::blankId);
}

// Reloading with only decoder_joint clears every model handle from the first variant, including
// the batched joint and its prediction options in slot 6.
TEST_F(NemotronMultilingualLoadingTest, AReloadKeepsNothingOfTheEarlierVariant) {
  StreamingNemotronMultilingualAsrManager asr;
  asr.loadModels(writeSet(withModels({"decoder", "joint", "decoder_joint_argmax", "joint_noencproj_batched"})));
  ASSERT_TRUE(asr.models().decoderJointArgmax);
  auto other = withModels({"decoder_joint"});
  asr.loadModels(writeSet(other));
  const auto m = asr.models();
  EXPECT_TRUE(m.decoderJoint);
  EXPECT_FALSE(m.decoderJointArgmax || m.decoder || m.joint || m.jointNoEncProjBatched);
  EXPECT_FALSE(asr.predictionOptions()[6]);

  // cleanup drops the models, the prediction options and the step buffers. After it, finish throws
  // as though nothing had been loaded, yet a later loadModels works again.
  asr.cleanup();
  const auto after = asr.models();
  EXPECT_FALSE(after.encoder || after.decoderJoint || after.decoderJointArgmax || after.jointNoEncProjBatched);
  EXPECT_FALSE(asr.predictionOptions()[0] || asr.predictionOptions()[3]);
  EXPECT_FALSE(asr.stepBuffers().encoderStep);
  EXPECT_TRUE(contains(infos(), "StreamingNemotronMultilingualAsrManager resources cleaned up"));
  EXPECT_THROW(asr.finish(), ASRError);
  // Reloadable.
  asr.loadModels(writeSet(withModels({"decoder", "joint"})));
  EXPECT_TRUE(asr.models().joint);
}

}  // namespace nmltest

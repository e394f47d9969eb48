/*
 * Runs CoherePipeline end to end on small compiled models written into temporary folders. Each
 * model pair is a fixture encoder plus a ScriptedDecoder whose logits are looked up by position,
 * so a test fixes exactly which scores the greedy loop sees at each step. Tests cover the decoding
 * rules, how repetition penalty and n-gram bans change a choice, and the v1 growing mask. They
 * also cover the errors raised for bad input, missing files, and decoders lacking outputs or cache
 * inputs.
 */
#include "Sonavek/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "tools/FixtureModels/CohereFixture.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <random>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
using Lang = CohereAsrConfig::Language;
using Variant = CoherePipeline::DecoderVariant;
using fixtures::ArrayDataType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Changes only the mel row count from the default Config, which lets a test build a front end
// narrower than the 128 rows the encoder expects.
std::shared_ptr<const CohereMelSpectrogram> cohereFront(int mels = 128) {
  CohereMelSpectrogram::Config c;
  c.nMels = mels;
  return std::make_shared<const CohereMelSpectrogram>(c);
}

/// A decoder that answers from a table: at position p the logits are row p
/// (32 ids); caches are handed through. Parts can be left out to test errors.
struct ScriptedDecoder {
  std::vector<std::vector<float>> rows;  // per position; missing rows are all 0
  bool withLogits = true;
  // The layer whose k and v cache outputs are left out; -1 keeps all eight layers.
  int missingCacheOut = -1;
  // When false, layer 0's k cache input is named k_first instead, so the model no longer looks
  // cache-external.
  bool withCacheInputs = true;
  // True gives a fixed 108-wide attention_mask; false allows a width from 1 to 108, as the v1
  // decoder expects.
  bool staticMask = true;

  fixtures::ModelBuilder build(const std::string& name) const {
    fixtures::ModelBuilder b(name);
    b.input("input_id", ArrayDataType::int32, {1, 1});
    b.input("position_id", ArrayDataType::int32, {1, 1});
    b.input("encoder_hidden_states", ArrayDataType::float32, {1, 438, 16});
    b.input("cross_attention_mask", ArrayDataType::float32, {1, 1, 1, 438});
    if (staticMask) {
      b.input("attention_mask", ArrayDataType::float32, {1, 1, 1, 108});
    } else {
      platform::ml::ShapeConstraint growing;
      growing.kind = platform::ml::ShapeConstraint::Kind::range;
      growing.sizeRanges = {{1, 1}, {1, 1}, {1, 1}, {1, 108}};
      b.input("attention_mask", ArrayDataType::float32, {1, 1, 1, 1}, growing);
    }
    // The table holds one 32-wide row per position, up to 108. Gathering by position_id makes the
    // logits depend only on the step, not on the fed id or the encoder states.
    std::vector<float> table(108 * 32, 0.0f);
    for (size_t p = 0; p < rows.size(); ++p)
      for (size_t i = 0; i < rows[p].size(); ++i) table[p * 32 + i] = rows[p][i];
    b.weight("table", {108, 32}, table);
    b.op("gather", {"table", "position_id"}, {"row"});
    if (withLogits) {
      b.op("reshape", {"row"}, {"logits"}, {{"shape", std::vector<int64_t>{1, 1, 32}}});
      b.output("logits", ArrayDataType::float32, {1, 1, 32});
    } else {
      b.op("identity", {"row"}, {"scores"});
      b.output("scores", ArrayDataType::float32, {1, 1, 32});
    }
    // Eight layers of k and v caches, each passed through unchanged, so the pipeline's cache round
    // trip works without real attention.
    for (int i = 0; i < 8; ++i) {
      for (const char* kind : {"k", "v"}) {
        const std::string in = std::string(kind) + "_cache_" + std::to_string(i);
        if (!withCacheInputs && i == 0 && std::string(kind) == "k") {
          b.input("k_first", ArrayDataType::float32, {1, 8, 108, 128});
          continue;
        }
        b.input(in, ArrayDataType::float32, {1, 8, 108, 128});
        if (i == missingCacheOut) continue;
        b.op("identity", {in}, {in + "_out"});
        b.output(in + "_out", ArrayDataType::float32, {1, 8, 108, 128});
      }
    }
    return b;
  }
};

// A logit row in which only the given id scores, by default with 5.
std::vector<float> choose(int id, float score = 5.0f) {
  std::vector<float> row(32, 0.0f);
  row[static_cast<size_t>(id)] = score;
  return row;
}

class CoherePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = platform::paths::temporaryDirectory() / ("cohere-" + platform::uuidString());
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  /// The fixture encoder and a scripted decoder in a folder of their own.
  CoherePipeline::LoadedModels scripted(const ScriptedDecoder& decoder, Variant variant = Variant::v2) {
    // Every call uses a fresh subfolder, because the encoder, the decoder and vocab.json are
    // written under fixed names.
    const fs::path folder = dir / ("s" + std::to_string(counter++));
    fs::create_directories(folder);
    fixtures::cohere::encoderModel().writeCompiled(folder);
    const std::string file = CoherePipeline::compiledFileName(variant);
    // Strips the 9-character ".mlmodelc" extension so the builder receives the base name of the
    // variant's file.
    decoder.build(file.substr(0, file.size() - 9)).writeCompiled(folder);
    // Ids 20 to 23 are the only words, each starting with the word mark, so chosen ids read as the
    // letters a to d.
    platform::files::writeAtomically(folder / "vocab.json", R"({"20": "▁a", "21": "▁b", "22": "▁c", "23": "▁d"})");
    return CoherePipeline::loadModels(folder, folder, folder, variant, platform::ml::ComputeUnits::cpuOnly);
  }
  /// Rows that feed the prompt and then choose `ids` in turn.
  static std::vector<std::vector<float>> answering(const std::vector<int>& ids) {
    // Nine rows cover positions 0 to 8, where prompt ids are still being fed. The row at position
    // 9, which is fed the last of the ten prompt ids, makes the first real choice.
    std::vector<std::vector<float>> rows(9, choose(30));  // ignored while the prompt is fed
    for (int id : ids) rows.push_back(choose(id));
    return rows;
  }

  fs::path dir;
  int counter = 0;
  std::vector<float> second = fixtures::cohere::renderWords({"one", "two"});
};

TEST_F(CoherePipelineTest, ScriptedDecodingRules) {
  const CoherePipeline pipeline(cohereFront());
  struct Row {
    const char* name;
    std::vector<std::vector<float>> rows;
    int maxNewTokens;
    std::vector<int> expected;
    std::string text;
  };
  auto ties = answering({31});
  // Position 9's row becomes all zeros, like the missing rows after it, so every id ties at both
  // steps.
  ties.back() = std::vector<float>(32, 0.0f);
  auto promptChoicesIgnored = answering({21, 3});
  // The end token wins at the first and the last prompt step, yet generation must continue.
  promptChoicesIgnored[0] = choose(3);
  promptChoicesIgnored[8] = choose(3);
  std::string ninetyNine = "a";
  for (int i = 1; i < 99; ++i) ninetyNine += " a";
  // Traced expectations: an end token at position 9 leaves nothing, and maxNewTokens n admits n +
  // 1 ids. Positions 9 to 107 yield at most 99 ids. An all-zero row is a tie won by id 0, which
  // detokenises to nothing.
  const std::vector<Row> rows = {
      {"prompt fed, then words until the end token", answering({20, 21, 3, 22}), 50, {20, 21}, "a b"},
      {"end token at the step feeding the last prompt token", answering({3, 20}), 50, {}, ""},
      {"prompt steps' choices are ignored", promptChoicesIgnored, 50, {21}, "b"},
      {"maxNewTokens 0 still allows one id", answering({20, 21, 22}), 0, {20}, "a"},
      {"maxNewTokens 2 allows three", answering({20, 21, 22, 23, 3}), 2, {20, 21, 22}, "a b c"},
      {"108 positions cap 200 new tokens at 99", std::vector<std::vector<float>>(108, choose(20)), 200,
       std::vector<int>(99, 20), ninetyNine},
      {"ties go to the lowest id", ties, 1, {0, 0}, ""},
  };
  for (const auto& r : rows) {
    ScriptedDecoder d;
    d.rows = r.rows;
    const auto models = scripted(d);
    const auto result = pipeline.transcribe(second, models, Lang::english, r.maxNewTokens, 1.0f, 0);
    EXPECT_EQ(result.tokenIds, r.expected) << r.name;
    EXPECT_EQ(result.text, r.text) << r.name;
    EXPECT_GE(result.totalSeconds, result.encoderSeconds);
  }
}

TEST_F(CoherePipelineTest, PenaltyAndNgramSteerTheChoice) {
  const CoherePipeline pipeline(cohereFront());
  // Position 11 prefers 20, fed at step 10, a little over 22; the token fed
  // at a step is not yet part of that step's history.
  auto rows = answering({20, 21});
  std::vector<float> close(32, 0.0f);
  // At position 11, id 20 leads 22 by one point, 5 against 4.
  close[20] = 5.0f;
  close[22] = 4.0f;
  rows.push_back(close);
  rows.push_back(choose(3));
  ScriptedDecoder d;
  d.rows = rows;
  const auto models = scripted(d);
  // With no penalty and no ban, 20 wins again at position 11.
  EXPECT_THAT(pipeline.transcribe(second, models, Lang::english, 10, 1.0f, 0).tokenIds, ElementsAre(20, 21, 20));
  // Penalty 2 halves the 5 of id 20 to 2.5, below the 4 of id 22.
  EXPECT_THAT(pipeline.transcribe(second, models, Lang::english, 10, 2.0f, 0).tokenIds, ElementsAre(20, 21, 22));
  // n = 1 bans every id already in the history, 20 among them, which leaves 22.
  EXPECT_THAT(pipeline.transcribe(second, models, Lang::english, 10, 1.0f, 1).tokenIds, ElementsAre(20, 21, 22));
  // n = 2 leaves 20 allowed here, so the choice matches the run without rules.
  EXPECT_THAT(pipeline.transcribe(second, models, Lang::english, 10, 1.0f, 2).tokenIds, ElementsAre(20, 21, 20));
}

TEST_F(CoherePipelineTest, TheV1DecoderGetsAGrowingZeroMask) {
  const CoherePipeline pipeline(cohereFront());
  ScriptedDecoder d;
  d.rows = answering({22, 3});
  // With v1 the pipeline sends an all-zero mask position + 1 wide, which only a range-shaped
  // attention_mask accepts.
  d.staticMask = false;
  const auto models = scripted(d, Variant::v1);
  EXPECT_THAT(pipeline.transcribe(second, models, Lang::english, 10, 1.0f, 0).tokenIds, ElementsAre(22));
  // A decoder that wants the static width refuses v1's growing mask.
  ScriptedDecoder fixed = d;
  fixed.staticMask = true;
  // The fixed-width decoder rejects masks narrower than 108, so transcription throws.
  EXPECT_THROW(pipeline.transcribe(second, scripted(fixed, Variant::v1), Lang::english, 10, 1.0f, 0),
               std::exception);
}

TEST_F(CoherePipelineTest, InputErrors) {
  const CoherePipeline pipeline(cohereFront());
  ScriptedDecoder d;
  d.rows = answering({20, 3});
  const auto models = scripted(d);
  struct Row {
    const char* name;
    std::vector<float> audio;
    int maxNewTokens;
    std::string message;
  };
  // Fewer than 160 samples give no valid mel frame, which both transcribe and transcribeLong
  // report as too short. A negative maxNewTokens is refused as well.
  const std::vector<Row> rows = {
      {"159 samples", std::vector<float>(159, 0.1f), 5, "Invalid input: Audio too short to extract mel features"},
      {"no samples", {}, 5, "Invalid input: Audio too short to extract mel features"},
      {"negative maxNewTokens", second, -1, "Invalid input: maxNewTokens must not be negative"},
  };
  for (const auto& r : rows) {
    for (bool longForm : {false, true}) {
      try {
        if (longForm) pipeline.transcribeLong(r.audio, models, Lang::english, r.maxNewTokens, 1.0f, 0);
        else pipeline.transcribe(r.audio, models, Lang::english, r.maxNewTokens, 1.0f, 0);
        ADD_FAILURE() << r.name;
      } catch (const CohereAsrError& e) {
        EXPECT_EQ(e.message(), r.message) << r.name;
      }
    }
  }
  // Exactly 160 samples give one valid frame and are accepted.
  EXPECT_NO_THROW(pipeline.transcribe(std::vector<float>(160, 0.1f), models, Lang::english, 5, 1.0f, 0));
  // A front end with fewer mel rows than the encoder reads.
  const CoherePipeline narrow(cohereFront(80));
  try {
    narrow.transcribe(second, models, Lang::english, 5, 1.0f, 0);
    FAIL();
  } catch (const CohereAsrError& e) {
    EXPECT_EQ(e.kind(), CohereAsrError::Kind::invalidInput);
    // The detail names the 128 rows that the encoder reads.
    EXPECT_EQ(e.detail(), "Mel features have fewer than 128 rows");
  }
}

TEST_F(CoherePipelineTest, LoadingAndDecoderOutputErrors) {
  const CoherePipeline pipeline(cohereFront());
  // Only the v1 file, v2 asked for.
  const fs::path onlyV1 = dir / "only-v1";
  fs::create_directories(onlyV1);
  ScriptedDecoder d;
  d.rows = answering({20, 3});
  // Writes the decoder under the v1 base name only, so looking up the v2 file fails inside
  // loadModels.
  d.build("cohere_decoder_cache_external").writeCompiled(onlyV1);
  try {
    CoherePipeline::loadModels(onlyV1, onlyV1, onlyV1, Variant::v2, platform::ml::ComputeUnits::cpuOnly);
    FAIL();
  } catch (const CohereAsrError& e) {
    EXPECT_EQ(e.kind(), CohereAsrError::Kind::modelNotFound);
    // The detail gives the full expected path and the variant asked for.
    EXPECT_EQ(e.detail(), "Decoder not found at " + (onlyV1 / "cohere_decoder_cache_external_v2.mlmodelc").string() +
                              " (variant: v2).");
  }

  struct Row {
    const char* name;
    ScriptedDecoder decoder;
    CohereAsrError::Kind kind;
    std::string detail;  // "" for load failures checked apart
  };
  ScriptedDecoder noLogits = d;
  noLogits.withLogits = false;
  ScriptedDecoder noCache3 = d;
  noCache3.missingCacheOut = 3;
  // Both decoders load but fail at the first decoding step. Each failure is reported as
  // decodingFailed, with a detail naming what is missing.
  const std::vector<Row> rows = {
      {"no logits", noLogits, CohereAsrError::Kind::decodingFailed, "Decoder output missing 'logits'"},
      {"no updated cache 3", noCache3, CohereAsrError::Kind::decodingFailed, "Missing updated cache for layer 3"},
  };
  for (const auto& r : rows) {
    const auto models = scripted(r.decoder);
    try {
      pipeline.transcribe(second, models, Lang::english, 5, 1.0f, 0);
      ADD_FAILURE() << r.name;
    } catch (const CohereAsrError& e) {
      EXPECT_EQ(e.kind(), r.kind) << r.name;
      EXPECT_EQ(e.detail(), r.detail) << r.name;
    }
  }
  ScriptedDecoder notExternal = d;
  notExternal.withCacheInputs = false;
  // The cache-input check runs while loading, so the error comes from scripted itself, before any
  // transcription.
  try {
    scripted(notExternal);
    FAIL();
  } catch (const CohereAsrError& e) {
    EXPECT_EQ(e.kind(), CohereAsrError::Kind::decodingFailed);
    EXPECT_THAT(e.detail(), HasSubstr(" is not cache-external (missing k_cache_0)."));
    EXPECT_THAT(e.detail(), ::testing::StartsWith("Decoder at "));
  }
  // An encoder without "hidden_states".
  const fs::path badEncoder = dir / "bad-encoder";
  fs::create_directories(badEncoder);
  // An encoder with the right inputs whose only output is named features. Loading succeeds, and
  // only transcribe fails, with encodingFailed.
  fixtures::ModelBuilder enc("cohere_encoder");
  enc.input("input_features", ArrayDataType::float32, {1, 128, 3500});
  enc.input("feature_length", ArrayDataType::int32, {1});
  enc.op("identity", {"input_features"}, {"features"});
  enc.output("features", ArrayDataType::float32, {1, 128, 3500});
  enc.writeCompiled(badEncoder);
  d.build("cohere_decoder_cache_external_v2").writeCompiled(badEncoder);
  // An empty vocabulary is enough for loadModels to succeed.
  platform::files::writeAtomically(badEncoder / "vocab.json", "{}");
  const auto models =
      CoherePipeline::loadModels(badEncoder, badEncoder, badEncoder, Variant::v2, platform::ml::ComputeUnits::cpuOnly);
  try {
    pipeline.transcribe(second, models, Lang::english, 5, 1.0f, 0);
    FAIL();
  } catch (const CohereAsrError& e) {
    EXPECT_EQ(e.message(), "Encoding failed: Encoder output missing 'hidden_states'");
  }
}

}  // namespace
}  // namespace sonavek

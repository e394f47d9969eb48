/*
 * Checks how PocketTtsLayerKeys and PocketTtsMimiKeys turn a compiled model's description into the
 * key lists the synthesizer uses. modelWith builds a small fixture model whose inputs and outputs
 * have chosen names and shapes, compiles it into its own temporary directory and loads it.
 * layerOutputs supplies the cache and position outputs those models declare. The tests then use
 * discover to check sorting, kind-specific outputs and the order errors are checked in, aneKeys to
 * check the fixed ANE names, and Mimi discovery to check how state inputs are paired with outputs.
 * failureOf turns a thrown platform::Error into text the cases can compare.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsLayerKeys.hpp"

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace sonavek;
using platform::ml::ArrayDataType;
using platform::ml::Shape;
using ModelKind = PocketTtsLayerKeys::ModelKind;

namespace {
namespace layerkeystest {

struct Feature {
  std::string name;
  Shape shape;
};

// Declared shape of every cache output that layerOutputs makes; it is the same [2, 1, 512, 16, 64]
// joint layout that emptyKVCacheState produces in the model-call tests.
const Shape cacheShape = {2, 1, 512, 16, 64};

/// A fixture model with these inputs and outputs: each output is the
/// model's one small constant, declared with the output's shape (discovery
/// reads only the description; the model is never run).
std::shared_ptr<platform::ml::Model> modelWith(const std::string& name, const std::vector<Feature>& outputs,
                                               const std::vector<Feature>& inputs = {{"x", {1}}}) {
  // The counter is static and never reset, so each call in the run compiles into a new
  // layer-keys-N directory. Models built in one test, such as the three in the error loop,
  // therefore never share a path.
  static int counter = 0;
  fixtures::ModelBuilder b(name);
  for (const auto& input : inputs) b.input(input.name, ArrayDataType::float32, input.shape);
  b.constant("c", {1}, {0.0});
  for (const auto& output : outputs) {
    // Every output is an identity of c, so only the declared shape that follows matters to
    // discovery.
    b.op("identity", {"c"}, {output.name});
    b.output(output.name, ArrayDataType::float32, output.shape);
  }
  const auto dir = std::filesystem::temp_directory_path() / ("layer-keys-" + std::to_string(++counter));
  return platform::ml::Model::load(b.writeCompiled(dir));
}

// Caches come first, then positions, each in argument order, so any sorting a test sees is done by
// discover. Positions are declared as [1].
std::vector<Feature> layerOutputs(const std::vector<std::string>& caches, const std::vector<std::string>& positions) {
  std::vector<Feature> out;
  for (const auto& c : caches) out.push_back({c, cacheShape});
  for (const auto& p : positions) out.push_back({p, {1}});
  return out;
}

// Runs f and returns "caseName: message" from a platform::Error, or "no error" if f returns
// normally; any other exception type escapes to the test.
template <class F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const platform::Error& e) {
    return e.caseName() + ": " + e.message();
  }
  return "no error";
}

}  // namespace layerkeystest
}  // namespace

using layerkeystest::failureOf;
using layerkeystest::layerOutputs;
using layerkeystest::modelWith;

TEST(PocketTtsLayerKeysTest, OrdersLayersByIndexAndTrailingNumber) {
  // Caches are declared in the order 5, 1, 3 and positions in the order 12, 7, b, a, neither of
  // them sorted.
  auto outputs = layerOutputs({"new_cache_5_x", "new_cache_1_y", "new_cache_3_z"}, {"pos_12", "pos_7", "pos_b", "pos_a"});
  outputs.pop_back();  // three positions: pos_12, pos_7, pos_b
  // The transformer and EOS outputs appear under free names with shapes [1, 1, 1024] and [1, 1,
  // 1]; other, shaped [3, 3], must be left out.
  outputs.push_back({"hidden", {1, 1, 1024}});
  outputs.push_back({"eos", {1, 1, 1}});
  outputs.push_back({"other", {3, 3}});
  const auto model = modelWith("flowlm_step", outputs);
  const auto keys = PocketTtsLayerKeys::discover(*model, ModelKind::flowlm, 3, "flowlm_step");
  // Caches sort by the index after new_cache_, not by the order they were declared in.
  EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_cache_1_y", "new_cache_3_z", "new_cache_5_x"}));
  // Positions sort by trailing number, so 7 comes before 12, and pos_b, which has no number, goes
  // after the numbered ones.
  EXPECT_EQ(keys.positionKeys, (std::vector<std::string>{"pos_7", "pos_12", "pos_b"}));
  EXPECT_EQ(keys.transformerOut, "hidden");
  EXPECT_EQ(keys.eosLogit, "eos");
  EXPECT_FALSE(keys.vCacheKeys);

  // The conditioning model ignores the flow-LM outputs it may have.
  const auto cond = PocketTtsLayerKeys::discover(*model, ModelKind::cond, 3, "cond_prefill");
  EXPECT_FALSE(cond.transformerOut);
  EXPECT_FALSE(cond.eosLogit);

  // trailingNumber reads only digits that end the whole name (b2 gives 2, a final _x gives none),
  // and returns none on overflow or on a non-ASCII digit such as U+0663. cacheLayerIndex needs a
  // signed number between new_cache_ and a further underscore. The expected layers match (n − 1) /
  // 2 truncated toward zero: 1 and 2 give 0, 3 gives 1, +5 gives 2, −3 gives −2. The int64 minimum
  // expects none, where n − 1 would overflow.
  struct NumberCase {
    std::string name;
    std::optional<std::int64_t> trailing;
    std::optional<std::int64_t> layer;
  } numbers[] = {
      {"new_cache_1_a", std::nullopt, 0},   {"new_cache_3_", std::nullopt, 1}, {"new_cache_0_b2", 2, 0},
      {"new_cache_2_x", std::nullopt, 0}, {"new_cache_-3_x", std::nullopt, -2}, {"new_cache_+5_x", std::nullopt, 2},
      {"new_cache_7", 7, std::nullopt}, {"new_cache__x", std::nullopt, std::nullopt},
      {"new_cache_-9223372036854775808_x", std::nullopt, std::nullopt},
      {"pos99999999999999999999", std::nullopt, std::nullopt}, {"p\u0663", std::nullopt, std::nullopt},
  };
  // The name is streamed into each failure so the failing row can be identified.
  for (const auto& n : numbers) {
    EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(n.name), n.trailing) << n.name;
    EXPECT_EQ(PocketTtsLayerKeys::cacheLayerIndex(n.name), n.layer) << n.name;
  }
}

TEST(PocketTtsLayerKeysTest, ReportsTheThreeErrorsInOrder) {
  const std::vector<std::string> six = {"new_cache_1_a", "new_cache_3_a", "new_cache_5_a",
                                        "new_cache_7_a", "new_cache_9_a", "new_cache_11_a"};
  const std::vector<std::string> positions = {"p0", "p1", "p2", "p3", "p4", "p5"};
  // The cache count is right but one position is missing; eos is present but the cond kind does
  // not use it.
  auto fivePositions = layerOutputs(six, {"p0", "p1", "p2", "p3", "p4"});
  fivePositions.push_back({"eos", {1, 1, 1}});
  // Both counts are right and the transformer output is present, but there is no EOS output.
  auto noEos = layerOutputs(six, positions);
  noEos.push_back({"hidden", {1, 1, 1024}});
  // Each case fails exactly one check, which shows the order: cache count first (the first case
  // has 1 cache and 2 positions yet reports the cache count), then cache–position agreement, then,
  // for flowlm only, the transformer and EOS outputs.
  struct Case {
    std::vector<layerkeystest::Feature> outputs;
    ModelKind kind;
    std::string failure;
  } cases[] = {
      {layerOutputs({"new_cache_1_a"}, {"p0", "p1"}), ModelKind::cond,
       "shapeMismatch: PocketTTS layer-key discovery on m: expected 6 cache outputs, found 1"},
      {fivePositions, ModelKind::cond,
       "positionMismatch: PocketTTS layer-key discovery on m: 6 cache outputs but 5 position outputs"},
      {noEos, ModelKind::flowlm, "missingFlowLMOutputs: PocketTTS m missing flowlm outputs (transformer=true, eos=false)"},
  };
  for (const auto& c : cases) {
    const auto model = modelWith("m", c.outputs);
    EXPECT_EQ(failureOf([&] { PocketTtsLayerKeys::discover(*model, c.kind, 6, "m"); }), c.failure);
  }
  // The outputs that fail for flowlm pass for cond, and the six caches come back in index order.
  EXPECT_EQ(PocketTtsLayerKeys::discover(*modelWith("m", noEos), ModelKind::cond, 6, "m").cacheKeys, six);
}

TEST(PocketTtsLayerKeysTest, AneNames) {
  // aneKeys builds names from the layer count alone, with no model: new_k_cache, new_v_cache and
  // new_position, each followed by an index counting from 0.
  const auto flow = PocketTtsLayerKeys::aneKeys(6, ModelKind::flowlm);
  ASSERT_EQ(flow.cacheKeys.size(), 6u);
  ASSERT_TRUE(flow.vCacheKeys);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(flow.cacheKeys[static_cast<std::size_t>(i)], "new_k_cache" + std::to_string(i));
    EXPECT_EQ((*flow.vCacheKeys)[static_cast<std::size_t>(i)], "new_v_cache" + std::to_string(i));
    EXPECT_EQ(flow.positionKeys[static_cast<std::size_t>(i)], "new_position" + std::to_string(i));
  }
  EXPECT_EQ(flow.transformerOut, "transformer_out");
  EXPECT_EQ(flow.eosLogit, "is_eos");
  const auto cond = PocketTtsLayerKeys::aneKeys(6, ModelKind::cond);
  EXPECT_FALSE(cond.transformerOut);
  EXPECT_FALSE(cond.eosLogit);
  // A layer count of zero is accepted and gives empty lists.
  EXPECT_TRUE(PocketTtsLayerKeys::aneKeys(0, ModelKind::cond).cacheKeys.empty());
}

TEST(PocketTtsMimiKeysTest, PairsStatesByNameThenByShape) {
  // latent is left out of the states; extra_state has no output with its shape, [5].
  const std::vector<layerkeystest::Feature> inputs = {
      {"latent", {1, 1, 32}}, {"attn0_cache", {2, 1, 8, 4}}, {"conv0_prev", {1, 4, 2}},
      {"conv0_first", {1}},   {"res0_conv0_prev", {1, 4, 2}}, {"extra_state", {5}}};
  // The two [1, 4, 2] states take the pooled outputs in trailing-number
  // order, the earlier state name the lower number.
  const auto model = modelWith("mimi",
                               {{"audio", {1, 1, 1920}}, {"next_attn", {2, 1, 8, 4}}, {"first_out", {1}},
                                {"out_12", {1, 4, 2}}, {"out_3", {1, 4, 2}}, {"unused", {7}}},
                               inputs);
  // The audio output is found by its [1, 1, 1920] shape; unused, shaped [7], is ignored.
  const auto keys = PocketTtsMimiKeys::discover(*model);
  EXPECT_EQ(keys.audioOutput, "audio");
  // Outputs with unique shapes pair directly, and pairs follow input order. The two [1, 4, 2]
  // states take out_3 and out_12 in trailing-number order. extra_state gets no pair and raises no
  // error.
  EXPECT_EQ(keys.stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{{"attn0_cache", "next_attn"},
                                                                         {"conv0_prev", "out_3"},
                                                                         {"conv0_first", "first_out"},
                                                                         {"res0_conv0_prev", "out_12"}}));
  // A shape is kept for every input except latent: five of the six, extra_state included.
  EXPECT_EQ(keys.stateShapes.size(), 5u);
  EXPECT_FALSE(keys.stateShapes.contains("latent"));
  EXPECT_EQ(keys.stateShapes.at("extra_state"), (Shape{5}));

  // Outputs named as their inputs (our model format cannot declare that, so
  // the description is written out): every state maps to itself.
  platform::ml::ModelDescription named;
  for (const auto& input : inputs) {
    platform::ml::FeatureDescription f;
    f.name = input.name;
    f.shape = input.shape;
    named.inputs.push_back(f);
    if (input.name != "latent") named.outputs.push_back(f);
  }
  platform::ml::FeatureDescription audio;
  audio.name = "pcm";
  audio.shape = {1, 1, 1920};
  named.outputs.insert(named.outputs.begin(), audio);
  // When same-named outputs exist, names win over shapes: the two [1, 4, 2] states each keep their
  // own name, and the audio output is found under pcm.
  const auto selfKeys = PocketTtsMimiKeys::discover(named);
  EXPECT_EQ(selfKeys.audioOutput, "pcm");
  EXPECT_EQ(selfKeys.stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{{"attn0_cache", "attn0_cache"},
                                                                             {"conv0_prev", "conv0_prev"},
                                                                             {"conv0_first", "conv0_first"},
                                                                             {"res0_conv0_prev", "res0_conv0_prev"}}));
  EXPECT_EQ(PocketTtsMimiKeys::stateNames().size(), 24u);

  // The only state-shaped output is [1, 4, 3], which matches nothing; the error names attn0_cache,
  // the first state input.
  const auto unmatched = modelWith("mimi", {{"audio", {1, 1, 1920}}, {"out_1", {1, 4, 3}}}, inputs);
  EXPECT_EQ(failureOf([&] { PocketTtsMimiKeys::discover(*unmatched); }),
            "unmatchedStateInput: PocketTTS Mimi decoder: no output of shape [2, 1, 8, 4] for state input 'attn0_cache'");
  // The audio output is shaped [1, 1920] and lacks the leading 1. There are no state outputs
  // either, yet the audio error is the one reported, so that check comes first.
  const auto silent = modelWith("mimi", {{"audio", {1, 1920}}}, inputs);
  EXPECT_EQ(failureOf([&] { PocketTtsMimiKeys::discover(*silent); }),
            "missingAudioOutput: PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");
}

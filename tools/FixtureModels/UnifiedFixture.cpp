#include "tools/FixtureModels/UnifiedFixture.hpp"

#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <nlohmann/json.hpp>

namespace fixtures::unified {

namespace {

using platform::ml::format::Attributes;

Attributes uniAttrs(std::initializer_list<std::pair<const std::string, platform::ml::format::AttributeValue>> l) {
  return Attributes(l);
}
int64_t uniI64(int v) { return static_cast<int64_t>(v); }
std::vector<int64_t> uniDims(std::initializer_list<int64_t> l) { return std::vector<int64_t>(l); }
int uniWords() { return static_cast<int>(parakeet::toneWords().size()); }

}  // namespace

int wordTokenId(size_t wordIndex) { return static_cast<int>(wordIndex) + 1; }

ModelBuilder decoderModel() {
  ModelBuilder b("parakeet_unified_decoder");
  const int classes = uniWords() + 1;  // the blank, then the words
  b.input("targets", ArrayDataType::int32, {1, 1});
  b.input("target_length", ArrayDataType::int32, {1});
  b.input("h_in", ArrayDataType::float32, {decoderLayers, 1, decoderHidden});
  b.input("c_in", ArrayDataType::float32, {decoderLayers, 1, decoderHidden});
  std::vector<float> ids{static_cast<float>(blankId)};
  for (int w = 0; w < uniWords(); ++w) ids.push_back(static_cast<float>(wordTokenId(static_cast<size_t>(w))));
  b.weight("class_ids", {classes}, ids);
  b.op("reshape", {"targets"}, {"target_flat"}, uniAttrs({{"shape", uniDims({1})}}));
  b.op("sub", {"class_ids", "target_flat"}, {"id_diff"});
  b.op("abs", {"id_diff"}, {"id_dist"});
  b.op("scale", {"id_dist"}, {"one_minus"}, uniAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  b.op("relu", {"one_minus"}, {"one_hot"});
  b.op("reshape", {"one_hot"}, {"one_hot_row"}, uniAttrs({{"shape", uniDims({1, classes})}}));
  // Words are counted (the blank fed at the start counts nothing); the
  // marker keeps the token fed, the blank included.
  std::vector<float> count(static_cast<size_t>(decoderHidden * classes), 0.0f);
  std::vector<float> marker(count.size(), 0.0f);
  for (int c = 0; c < classes; ++c) {
    if (c > 0) count[static_cast<size_t>(c * classes + c)] = 1.0f;
    marker[static_cast<size_t>(c * classes + c)] = 1.0f;
  }
  b.weight("place_count", {decoderHidden, classes}, count);
  b.weight("place_marker", {decoderHidden, classes}, marker);
  b.op("linear", {"one_hot_row", "place_count"}, {"fed_row"});
  b.op("linear", {"one_hot_row", "place_marker"}, {"marker_row"});
  b.op("slice", {"c_in"}, {"c_first3"}, uniAttrs({{"axis", uniI64(0)}, {"begin", uniI64(0)}, {"end", uniI64(1)}}));
  b.op("slice", {"c_in"}, {"c_rest"}, uniAttrs({{"axis", uniI64(0)}, {"begin", uniI64(1)}, {"end", uniI64(decoderLayers)}}));
  b.op("reshape", {"c_first3"}, {"c_first"}, uniAttrs({{"shape", uniDims({1, decoderHidden})}}));
  b.op("add", {"c_first", "fed_row"}, {"counts"});
  b.op("reshape", {"counts"}, {"counts3"}, uniAttrs({{"shape", uniDims({1, 1, decoderHidden})}}));
  b.op("concat", {"counts3", "c_rest"}, {"c_out"}, uniAttrs({{"axis", uniI64(0)}}));
  b.op("slice", {"h_in"}, {"h_rest"}, uniAttrs({{"axis", uniI64(0)}, {"begin", uniI64(1)}, {"end", uniI64(decoderLayers)}}));
  b.op("reshape", {"marker_row"}, {"marker3"}, uniAttrs({{"shape", uniDims({1, 1, decoderHidden})}}));
  b.op("concat", {"marker3", "h_rest"}, {"h_out"}, uniAttrs({{"axis", uniI64(0)}}));
  b.op("reshape", {"counts"}, {"decoder"}, uniAttrs({{"shape", uniDims({1, decoderHidden, 1})}}));
  b.output("decoder", ArrayDataType::float32, {1, decoderHidden, 1});
  b.output("h_out", ArrayDataType::float32, {decoderLayers, 1, decoderHidden});
  b.output("c_out", ArrayDataType::float32, {decoderLayers, 1, decoderHidden});
  b.metadata("fixture", "unified-tone-language");
  return b;
}

ModelBuilder jointModel(const JointVariant& v) {
  ModelBuilder b("parakeet_unified_joint_decision_single_step");
  const int words = uniWords();
  b.input("encoder_step", ArrayDataType::float32, {1, encoderHidden, 1});
  b.input("decoder_step", ArrayDataType::float32, {1, decoderHidden, 1});
  b.op("reshape", {"encoder_step"}, {"enc"}, uniAttrs({{"shape", uniDims({1, encoderHidden})}}));
  b.op("reshape", {"decoder_step"}, {"dec"}, uniAttrs({{"shape", uniDims({1, decoderHidden})}}));
  b.op("slice", {"enc"}, {"bursts"}, uniAttrs({{"axis", uniI64(1)}, {"begin", uniI64(1)}, {"end", uniI64(1 + words)}}));
  b.op("slice", {"dec"}, {"fed"}, uniAttrs({{"axis", uniI64(1)}, {"begin", uniI64(1)}, {"end", uniI64(1 + words)}}));
  // A word is due while its bursts outnumber the times it was fed.
  b.op("sub", {"bursts", "fed"}, {"lead"});
  b.constant("one", {1}, {1.0});
  b.op("minimum", {"lead", "one"}, {"lead_capped"});
  b.op("relu", {"lead_capped"}, {"due"});
  b.op("scale", {"due"}, {"word_scores"}, uniAttrs({{"scale", 20.0}}));
  b.op("slice", {"enc"}, {"first"}, uniAttrs({{"axis", uniI64(1)}, {"begin", uniI64(0)}, {"end", uniI64(1)}}));
  b.op("scale", {"first"}, {"blank_score"}, uniAttrs({{"scale", 0.0}, {"bias", v.neverBlank ? -100.0 : 10.0}}));
  b.op("concat", {"blank_score", "word_scores"}, {"scores"}, uniAttrs({{"axis", uniI64(1)}}));
  b.op("softmax", {"scores"}, {"probs"}, uniAttrs({{"axis", uniI64(-1)}}));
  b.op("reduce_max", {"probs"}, {"prob"}, uniAttrs({{"axis", uniI64(-1)}, {"keepDims", true}}));
  b.op("reshape", {"prob"}, {"token_prob"}, uniAttrs({{"shape", uniDims({1, 1, 1})}}));
  b.op("argmax", {"scores"}, {"best"}, uniAttrs({{"axis", uniI64(-1)}, {"keepDims", true}}));
  std::vector<int32_t> ids{blankId};
  for (int w = 0; w < words; ++w) ids.push_back(wordTokenId(static_cast<size_t>(w)));
  b.weightInt32("class_token_ids", {words + 1}, ids);
  b.op("gather", {"class_token_ids", "best"}, {"token"}, uniAttrs({{"axis", uniI64(0)}}));
  b.op("reshape", {"token"}, {"token_id"}, uniAttrs({{"shape", uniDims({1, 1, 1})}}));
  if (!v.omitOutputs.count("token_id")) b.output("token_id", ArrayDataType::int32, {1, 1, 1});
  if (!v.omitOutputs.count("token_prob")) b.output("token_prob", ArrayDataType::float32, {1, 1, 1});
  b.metadata("fixture", "unified-tone-language");
  return b;
}

std::string vocabularyJson() {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["0"] = "<unk>";
  const auto& words = parakeet::toneWords();
  for (size_t i = 0; i < words.size(); ++i) object[std::to_string(wordTokenId(i))] = words[i].piece;
  return object.dump();
}

}  // namespace fixtures::unified

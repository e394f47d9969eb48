#include "tools/FixtureModels/StyleTTS2Fixture.hpp"

#include "Platform/Core/Files.hpp"

#include <string>

namespace fixtures::styletts2 {

namespace {

using platform::ml::format::AttributeValue;

ShapeConstraint st2Range(std::vector<std::pair<int64_t, int64_t>> ranges) {
  ShapeConstraint c;
  c.kind = ShapeConstraint::Kind::range;
  c.sizeRanges = std::move(ranges);
  return c;
}

Attributes st2Attrs(std::initializer_list<std::pair<const std::string, AttributeValue>> l) { return Attributes(l); }

constexpr int64_t maxTokens = 512;
constexpr int64_t maxFrames = 100000;
constexpr int64_t symbolCount = 177;

/// Row id of the token table: (id, 1).
std::vector<float> st2TokenTable() {
  std::vector<float> table;
  for (int64_t id = 0; id < symbolCount; ++id) {
    table.push_back(static_cast<float>(id));
    table.push_back(1.0f);
  }
  return table;
}

std::string st2Suffix(int tokens) { return tokens == 57 ? "" : "_t" + std::to_string(tokens); }

}  // namespace

ModelBuilder textEncoderModel() {
  ModelBuilder b("text_encoder_fp16");
  b.input("tokens", ArrayDataType::int32, {1, 8}, st2Range({{1, 1}, {1, maxTokens}}));
  b.input("input_lengths", ArrayDataType::int32, {1});
  b.input("text_mask", ArrayDataType::float32, {1, 8}, st2Range({{1, 1}, {1, maxTokens}}));
  b.weight("token_table", {symbolCount, 2}, st2TokenTable());
  b.op("gather", {"token_table", "tokens"}, {"rows"}, st2Attrs({{"axis", int64_t{0}}}));
  b.op("transpose", {"rows"}, {"t_en"}, st2Attrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  b.output("t_en", ArrayDataType::float32, {1, 2, 8});
  b.metadata("fixture", "styletts2");
  return b;
}

ModelBuilder bertModel(int tokens) {
  ModelBuilder b("bert_fp16" + st2Suffix(tokens));
  const int64_t t = tokens;
  b.input("tokens", ArrayDataType::int32, {1, t});
  b.input("attention_mask", ArrayDataType::int32, {1, t});
  b.weight("token_table", {symbolCount, 2}, st2TokenTable());
  b.op("gather", {"token_table", "tokens"}, {"rows"}, st2Attrs({{"axis", int64_t{0}}}));
  b.op("cast", {"attention_mask"}, {"mask"}, st2Attrs({{"dataType", std::string("float32")}}));
  b.op("reshape", {"mask"}, {"mask_col"}, st2Attrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  b.op("mul", {"rows", "mask_col"}, {"bert_dur"});
  b.op("transpose", {"bert_dur"}, {"d_en"}, st2Attrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  b.output("bert_dur", ArrayDataType::float32, {1, t, 2});
  b.output("d_en", ArrayDataType::float32, {1, 2, t});
  b.metadata("fixture", "styletts2");
  return b;
}

ModelBuilder refEncoderModel() {
  ModelBuilder b("ref_encoder_fp16");
  b.input("mel", ArrayDataType::float32, {1, 1, 80, 8}, st2Range({{1, 1}, {1, 1}, {80, 80}, {1, maxFrames}}));
  std::vector<float> spread(80 * 256, 0.0f);
  for (int v = 0; v < 256; ++v) spread[static_cast<size_t>((v % 80) * 256 + v)] = 1.0f;
  b.weight("spread", {80, 256}, spread);
  b.op("reduce_mean", {"mel"}, {"levels"}, st2Attrs({{"axis", int64_t{-1}}, {"keepDims", false}}));
  b.op("reshape", {"levels"}, {"levels_row"}, st2Attrs({{"shape", std::vector<int64_t>{1, 80}}}));
  b.op("matmul", {"levels_row", "spread"}, {"ref_s"});
  b.output("ref_s", ArrayDataType::float32, {1, 256});
  b.metadata("fixture", "styletts2");
  return b;
}

ModelBuilder samplerModel(int tokens) {
  ModelBuilder b("fused_diffusion_sampler_fp16" + st2Suffix(tokens));
  const int64_t t = tokens;
  b.input("noise_init", ArrayDataType::float32, {1, 1, 256});
  b.input("noises_aux", ArrayDataType::float32, {4, 1, 1, 256});
  b.input("embedding", ArrayDataType::float32, {1, t, 2});
  b.input("features", ArrayDataType::float32, {1, 256});
  b.op("reshape", {"noise_init"}, {"noise_row"}, st2Attrs({{"shape", std::vector<int64_t>{1, 256}}}));
  b.op("scale", {"noise_row"}, {"small_noise"}, st2Attrs({{"scale", 0.01}, {"bias", 0.0}}));
  b.op("add", {"features", "small_noise"}, {"s_pred"});
  b.output("s_pred", ArrayDataType::float32, {1, 256});
  b.metadata("fixture", "styletts2");
  return b;
}

ModelBuilder durationPredictorModel() {
  ModelBuilder b("duration_predictor_fp16");
  b.input("d_en", ArrayDataType::float32, {1, 2, 8}, st2Range({{1, 1}, {2, 2}, {1, maxTokens}}));
  b.input("s", ArrayDataType::float32, {1, 128});
  b.input("text_mask", ArrayDataType::float32, {1, 8}, st2Range({{1, 1}, {1, maxTokens}}));
  b.op("transpose", {"d_en"}, {"d"}, st2Attrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  // Ten confident classes a real token: ten frames each.
  b.op("slice", {"d"}, {"real"}, st2Attrs({{"axis", int64_t{2}}, {"begin", int64_t{1}}, {"end", int64_t{2}}}));
  b.weight("classes", {1, 10}, std::vector<float>(10, 1.0f));
  b.op("matmul", {"real", "classes"}, {"spread"});
  b.op("scale", {"spread"}, {"duration_logits"}, st2Attrs({{"scale", 40.0}, {"bias", -20.0}}));
  b.output("d", ArrayDataType::float32, {1, 8, 2});
  b.output("duration_logits", ArrayDataType::float32, {1, 8, 10});
  b.metadata("fixture", "styletts2");
  return b;
}

ModelBuilder f0nHarSourceModel() {
  ModelBuilder b("fused_f0n_har_source");
  b.input("en", ArrayDataType::float32, {1, 2, 8}, st2Range({{1, 1}, {2, 2}, {1, maxFrames}}));
  b.input("s", ArrayDataType::float32, {1, 128});
  b.op("slice", {"en"}, {"ids"}, st2Attrs({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{1}}}));
  b.op("slice", {"en"}, {"real"}, st2Attrs({{"axis", int64_t{1}}, {"begin", int64_t{1}}, {"end", int64_t{2}}}));
  b.op("reshape", {"ids"}, {"F0_pred"}, st2Attrs({{"shape", std::vector<int64_t>{1, -1}}}));
  b.op("reshape", {"real"}, {"N_pred"}, st2Attrs({{"shape", std::vector<int64_t>{1, -1}}}));
  b.op("reshape", {"real"}, {"real_flat"}, st2Attrs({{"shape", std::vector<int64_t>{-1}}}));
  b.op("scale", {"real_flat"}, {"six_hundreds"}, st2Attrs({{"scale", 0.0}, {"bias", 600.0}}));
  b.op("cast", {"six_hundreds"}, {"counts"}, st2Attrs({{"dataType", std::string("int32")}}));
  b.op("repeat_interleave", {"real", "counts"}, {"har_source"}, st2Attrs({{"axis", int64_t{2}}}));
  b.output("F0_pred", ArrayDataType::float32, {1, 8});
  b.output("N_pred", ArrayDataType::float32, {1, 8});
  b.output("har_source", ArrayDataType::float32, {1, 1, 4800});
  b.metadata("fixture", "styletts2");
  return b;
}

ModelBuilder decoderPreModel() {
  ModelBuilder b("decoder_pre_fp16");
  b.input("asr", ArrayDataType::float32, {1, 2, 8}, st2Range({{1, 1}, {2, 2}, {1, maxFrames}}));
  b.input("f0_pred", ArrayDataType::float32, {1, 8}, st2Range({{1, 1}, {1, maxFrames}}));
  b.input("n_pred", ArrayDataType::float32, {1, 8}, st2Range({{1, 1}, {1, maxFrames}}));
  b.input("ref", ArrayDataType::float32, {1, 128});
  b.op("reshape", {"f0_pred"}, {"f0_col"}, st2Attrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  b.weight("channels", {1, 512}, std::vector<float>(512, 1.0f));
  b.op("matmul", {"f0_col", "channels"}, {"per_frame"});
  b.op("transpose", {"per_frame"}, {"per_channel"}, st2Attrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  b.op("reshape", {"f0_pred"}, {"f0_flat"}, st2Attrs({{"shape", std::vector<int64_t>{-1}}}));
  b.op("scale", {"f0_flat"}, {"twos"}, st2Attrs({{"scale", 0.0}, {"bias", 2.0}}));
  b.op("cast", {"twos"}, {"counts"}, st2Attrs({{"dataType", std::string("int32")}}));
  b.op("repeat_interleave", {"per_channel", "counts"}, {"x_pre"}, st2Attrs({{"axis", int64_t{2}}}));
  b.output("x_pre", ArrayDataType::float32, {1, 512, 16});
  b.metadata("fixture", "styletts2");
  return b;
}

ModelBuilder decoderUpsampleModel() {
  ModelBuilder b("decoder_upsample_fp16");
  b.input("x_pre", ArrayDataType::float32, {1, 512, 16}, st2Range({{1, 1}, {512, 512}, {1, maxFrames}}));
  b.input("ref", ArrayDataType::float32, {1, 128});
  b.input("har_source", ArrayDataType::float32, {1, 1, 4800}, st2Range({{1, 1}, {1, 1}, {1, maxFrames * 600}}));
  b.op("slice", {"ref"}, {"level"}, st2Attrs({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{1}}}));
  b.op("reshape", {"har_source"}, {"source_row"}, st2Attrs({{"shape", std::vector<int64_t>{1, -1}}}));
  b.op("mul", {"source_row", "level"}, {"audio"});
  b.output("audio", ArrayDataType::float32, {1, 4800});
  b.metadata("fixture", "styletts2");
  return b;
}

void writeModelSet(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto write = [&](const ModelBuilder& model, const std::string& name) {
    const auto written = model.writeCompiled(folder);
    if (written.filename() != name) std::filesystem::rename(written, folder / name);
  };
  write(textEncoderModel(), "text_encoder_fp16.mlmodelc");
  write(bertModel(57), "bert_fp16.mlmodelc");
  write(refEncoderModel(), "ref_encoder_fp16.mlmodelc");
  write(samplerModel(57), "fused_diffusion_sampler_fp16.mlmodelc");
  write(durationPredictorModel(), "duration_predictor_fp16.mlmodelc");
  write(f0nHarSourceModel(), "fused_f0n_har_source.mlmodelc");
  write(decoderPreModel(), "decoder_pre_fp16.mlmodelc");
  write(decoderUpsampleModel(), "decoder_upsample_fp16.mlmodelc");
  for (int t : {64, 128, 256}) {
    write(bertModel(t), "bert_fp16_t" + std::to_string(t) + ".mlmodelc");
    write(samplerModel(t), "fused_diffusion_sampler_fp16_t" + std::to_string(t) + ".mlmodelc");
  }
}

}  // namespace fixtures::styletts2

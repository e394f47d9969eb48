/*
 * Builds the eight StyleTTS2 stage models and their token-axis bucket variants as small graphs
 * that turn symbol ids into audible tones, then writes them as compiled bundles. Every stage
 * passes the same four-value token row along: tone in kHz, sounding flag, id, and 1. The text
 * encoder and BERT gather that row from one shared table. The duration predictor reads the last
 * column to tell real tokens from padding. The F0/harmonic stage turns the first two columns into
 * a gated sine whose phase carries over from frame to frame, and the two decoder stages scale that
 * sine by n_pred and the first reference value. runCommand runs writeModelSet and also writes the
 * Kokoro G2P assets.
 */
#include "tools/FixtureModels/StyleTTS2Fixture.hpp"

#include "Sonavek/TTS/KokoroAne/KokoroAneVariant.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"
#include "tools/FixtureModels/KokoroFixture.hpp"
#include "tools/FixtureModels/KokoroG2PFixture.hpp"

#include <iostream>

#include <map>

#include <string>

namespace fixtures::styletts2 {

namespace {

using platform::ml::format::AttributeValue;

// Range constraint for a flexible input, holding one (min, max) size pair per axis in axis order.
ShapeConstraint st2Range(std::vector<std::pair<int64_t, int64_t>> ranges) {
  ShapeConstraint c;
  c.kind = ShapeConstraint::Kind::range;
  c.sizeRanges = std::move(ranges);
  return c;
}

Attributes st2Attrs(std::initializer_list<std::pair<const std::string, AttributeValue>> l) { return Attributes(l); }

// Upper bounds of the flexible token and frame axes; st2Columns is the width of one token row.
constexpr int64_t st2MaxTokens = 512;
constexpr int64_t st2MaxFrames = 100000;
constexpr int64_t st2Columns = 4;

/// Row id of the token table: (tone in kHz, sounding, id, 1).
std::vector<float> st2TokenTable() {
  const auto& symbols = sonavek::StyleTTS2TextCleaner::symbols();
  // Flattened row-major with four values per symbol id, so row id starts at 4 × id. The models
  // declare this weight as 177 rows, so the symbol list's size has to match. A silent symbol (tone
  // 0) gets sounding 0, which lets the F0 stage gate it out.
  std::vector<float> table;
  for (size_t id = 0; id < symbols.size(); ++id) {
    const double hz = toneOf(static_cast<int32_t>(id));
    table.push_back(static_cast<float>(hz / 1000.0));
    table.push_back(hz > 0 ? 1.0f : 0.0f);
    table.push_back(static_cast<float>(id));
    table.push_back(1.0f);
  }
  return table;
}

// The 57-token BERT and sampler keep the plain file name; any other axis gets a suffix, e.g. 128 →
// "_t128".
std::string st2Suffix(int tokens) { return tokens == 57 ? "" : "_t" + std::to_string(tokens); }

/// Row `row` of a [1, C, X] tensor as [1, 1, X].
void st2Row(ModelBuilder& b, const std::string& in, int64_t row, const std::string& out) {
  b.op("slice", {in}, {out}, st2Attrs({{"axis", int64_t{1}}, {"begin", row}, {"end", row + 1}}));
}

/// Counts of `value` for each element of a [1, 1, X] row (for repeat_interleave).
void st2Counts(ModelBuilder& b, const std::string& row, double value, const std::string& out) {
  // Flattening to [X], then scaling by 0 with bias `value`, gives X copies of `value` whatever the
  // row holds. For example, an 8-frame row with value 2 gives eight int32 twos, so
  // repeat_interleave doubles every element along the axis.
  b.op("reshape", {row}, {out + "_flat"}, st2Attrs({{"shape", std::vector<int64_t>{-1}}}));
  b.op("scale", {out + "_flat"}, {out + "_values"}, st2Attrs({{"scale", 0.0}, {"bias", value}}));
  b.op("cast", {out + "_values"}, {out}, st2Attrs({{"dataType", std::string("int32")}}));
}

}  // namespace

double toneOf(int32_t id) {
  // Built once: maps each Kokoro English fixture symbol's text to its frequency, so a StyleTTS2
  // symbol sounds exactly when the Kokoro fixture sounds the same text.
  static const std::map<std::string, double> byText = [] {
    std::map<std::string, double> m;
    for (const auto& s : kokoro::symbols(sonavek::KokoroAneVariant::english)) m[s.text] = s.frequencyHz;
    return m;
  }();
  const auto& symbols = sonavek::StyleTTS2TextCleaner::symbols();
  // Ids outside the symbol list, and symbols the Kokoro fixture does not know, are silent (0 Hz).
  if (id < 0 || static_cast<size_t>(id) >= symbols.size()) return 0.0;
  const auto it = byText.find(symbols[static_cast<size_t>(id)]);
  return it == byText.end() ? 0.0 : it->second;
}

ModelBuilder textEncoderModel() {
  ModelBuilder b("text_encoder_fp16");
  b.input("tokens", ArrayDataType::int32, {1, 8}, st2Range({{1, 1}, {1, st2MaxTokens}}));
  b.input("input_lengths", ArrayDataType::int32, {1});
  b.input("text_mask", ArrayDataType::float32, {1, 8}, st2Range({{1, 1}, {1, st2MaxTokens}}));
  b.weight("token_table", {177, st2Columns}, st2TokenTable());
  // Gather on axis 0 turns the [1, T] ids into [1, T, 4] token rows, and the transpose gives t_en
  // its [1, 4, T] layout.
  b.op("gather", {"token_table", "tokens"}, {"rows"}, st2Attrs({{"axis", int64_t{0}}}));
  b.op("transpose", {"rows"}, {"t_en"}, st2Attrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  b.output("t_en", ArrayDataType::float32, {1, st2Columns, 8});
  b.metadata("fixture", "styletts2");
  return b;
}

ModelBuilder bertModel(int tokens) {
  ModelBuilder b("bert_fp16" + st2Suffix(tokens));
  const int64_t t = tokens;
  b.input("tokens", ArrayDataType::int32, {1, t});
  b.input("attention_mask", ArrayDataType::int32, {1, t});
  b.weight("token_table", {177, st2Columns}, st2TokenTable());
  b.op("gather", {"token_table", "tokens"}, {"rows"}, st2Attrs({{"axis", int64_t{0}}}));
  // The int32 mask becomes a [1, T, 1] float column, so the multiply zeroes every row at a padded
  // position, including the constant 1 column that the duration predictor keys on.
  b.op("cast", {"attention_mask"}, {"mask"}, st2Attrs({{"dataType", std::string("float32")}}));
  b.op("reshape", {"mask"}, {"mask_col"}, st2Attrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  b.op("mul", {"rows", "mask_col"}, {"bert_dur"});
  b.op("transpose", {"bert_dur"}, {"d_en"}, st2Attrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  b.output("bert_dur", ArrayDataType::float32, {1, t, st2Columns});
  b.output("d_en", ArrayDataType::float32, {1, st2Columns, t});
  b.metadata("fixture", "styletts2");
  return b;
}

ModelBuilder refEncoderModel() {
  ModelBuilder b("ref_encoder_fp16");
  b.input("mel", ArrayDataType::float32, {1, 1, 80, 8}, st2Range({{1, 1}, {1, 1}, {80, 80}, {1, st2MaxFrames}}));
  // Column v of spread holds 0.25 in row v % 80 only, so the matmul picks one mel band's mean for
  // each style value. For example, v = 85 reads band 5, and the bias then gives 0.5 + 0.25 ×
  // level.
  std::vector<float> spread(80 * 256, 0.0f);
  for (int v = 0; v < 256; ++v) spread[static_cast<size_t>((v % 80) * 256 + v)] = 0.25f;
  b.weight("spread", {80, 256}, spread);
  // Averaging over the time axis makes the style independent of the mel length.
  b.op("reduce_mean", {"mel"}, {"levels"}, st2Attrs({{"axis", int64_t{-1}}, {"keepDims", false}}));
  b.op("reshape", {"levels"}, {"levels_row"}, st2Attrs({{"shape", std::vector<int64_t>{1, 80}}}));
  b.op("matmul", {"levels_row", "spread"}, {"spread_levels"});
  b.op("scale", {"spread_levels"}, {"ref_s"}, st2Attrs({{"scale", 1.0}, {"bias", 0.5}}));
  b.output("ref_s", ArrayDataType::float32, {1, 256});
  b.metadata("fixture", "styletts2");
  return b;
}

ModelBuilder samplerModel(int tokens) {
  ModelBuilder b("fused_diffusion_sampler_fp16" + st2Suffix(tokens));
  const int64_t t = tokens;
  b.input("noise_init", ArrayDataType::float32, {1, 1, 256});
  b.input("noises_aux", ArrayDataType::float32, {4, 1, 1, 256});
  b.input("embedding", ArrayDataType::float32, {1, t, st2Columns});
  b.input("features", ArrayDataType::float32, {1, 256});
  // s_pred = predictedLevel + samplerNoiseScale × noise_init, e.g. exactly 0.8 for zero noise.
  b.op("reshape", {"noise_init"}, {"noise_row"}, st2Attrs({{"shape", std::vector<int64_t>{1, 256}}}));
  b.op("scale", {"noise_row"}, {"s_pred"}, st2Attrs({{"scale", static_cast<double>(samplerNoiseScale)},
                                                       {"bias", static_cast<double>(predictedLevel)}}));
  b.output("s_pred", ArrayDataType::float32, {1, 256});
  b.metadata("fixture", "styletts2");
  return b;
}

ModelBuilder durationPredictorModel() {
  ModelBuilder b("duration_predictor_fp16");
  b.input("d_en", ArrayDataType::float32, {1, st2Columns, 8}, st2Range({{1, 1}, {st2Columns, st2Columns}, {1, st2MaxTokens}}));
  b.input("s", ArrayDataType::float32, {1, 128});
  b.input("text_mask", ArrayDataType::float32, {1, 8}, st2Range({{1, 1}, {1, st2MaxTokens}}));
  // d is also an output, as [1, T, 4]; its column 3 is 1 for a real token row and 0 for a row BERT
  // zeroed.
  b.op("transpose", {"d_en"}, {"d"}, st2Attrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  // Every real token: framesPerToken confident classes.
  b.op("slice", {"d"}, {"real"}, st2Attrs({{"axis", int64_t{2}}, {"begin", int64_t{3}}, {"end", int64_t{4}}}));
  b.weight("classes", {1, framesPerToken}, std::vector<float>(framesPerToken, 1.0f));
  // [1, T, 1] × [1, 10] copies that flag into all ten classes. The scale then maps 1 to +20 and 0
  // to −20, so real and padded tokens land far apart.
  b.op("matmul", {"real", "classes"}, {"spread"});
  b.op("scale", {"spread"}, {"duration_logits"}, st2Attrs({{"scale", 40.0}, {"bias", -20.0}}));
  b.output("d", ArrayDataType::float32, {1, 8, st2Columns});
  b.output("duration_logits", ArrayDataType::float32, {1, 8, framesPerToken});
  b.metadata("fixture", "styletts2");
  return b;
}

ModelBuilder f0nHarSourceModel() {
  ModelBuilder b("fused_f0n_har_source");
  b.input("en", ArrayDataType::float32, {1, st2Columns, 8}, st2Range({{1, 1}, {st2Columns, st2Columns}, {1, st2MaxFrames}}));
  b.input("s", ArrayDataType::float32, {1, 128});
  // Row 0 of each frame column is the tone in kHz and row 1 the sounding flag, as the token table
  // lays them out.
  st2Row(b, "en", 0, "khz");
  st2Row(b, "en", 1, "sounding");
  b.op("scale", {"khz"}, {"hz"}, st2Attrs({{"scale", 1000.0}, {"bias", 0.0}}));
  b.op("reshape", {"hz"}, {"F0_pred"}, st2Attrs({{"shape", std::vector<int64_t>{1, -1}}}));
  b.op("reshape", {"sounding"}, {"N_pred"}, st2Attrs({{"shape", std::vector<int64_t>{1, -1}}}));
  // Phase: whole frames' cycles summed (their fraction kept), then the
  // cycles within the frame.
  b.op("scale", {"khz"}, {"frame_cycles"},
       st2Attrs({{"scale", 1000.0 * samplesPerFrame / sampleRate}, {"bias", 0.0}}));
  // A frame spans 600 samples at 24 kHz, so frame_cycles is hz × 0.025 (e.g. 440 Hz gives 11
  // cycles). The exclusive cumsum gives the cycles before each frame, and only its fraction is
  // kept so the phase stays small in float32 while the sine still runs on. For example, at 450 Hz
  // frame 2 starts at 22.5 cycles, so its fraction is 0.5.
  b.op("cumsum", {"frame_cycles"}, {"start_cycles"}, st2Attrs({{"axis", int64_t{2}}, {"exclusive", true}}));
  b.op("floor", {"start_cycles"}, {"whole_cycles"});
  b.op("sub", {"start_cycles", "whole_cycles"}, {"start_fraction"});
  b.op("transpose", {"start_fraction"}, {"start_col"}, st2Attrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  b.op("transpose", {"khz"}, {"khz_col"}, st2Attrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  std::vector<float> ramp(samplesPerFrame);
  // ramp[k] is k / 24000 scaled to match kHz, so the [F, 1] kHz column × the [1, 600] ramp gives
  // each sample's cycles since its frame start, hz × k / 24000.
  for (int k = 0; k < samplesPerFrame; ++k) ramp[static_cast<size_t>(k)] = 1000.0f * static_cast<float>(k) / sampleRate;
  b.weight("ramp", {1, samplesPerFrame}, ramp);
  b.op("matmul", {"khz_col", "ramp"}, {"inner_cycles"});
  b.op("add", {"inner_cycles", "start_col"}, {"cycles"});
  b.op("scale", {"cycles"}, {"phase"}, st2Attrs({{"scale", 6.283185307179586}, {"bias", 0.0}}));
  b.op("sin", {"phase"}, {"sine"});
  // Silent frames multiply by 0. The [1, F, 600] sine is then scaled by s[0] and flattened into
  // one stream of F × 600 samples.
  b.op("transpose", {"sounding"}, {"sounding_col"}, st2Attrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  b.op("mul", {"sine", "sounding_col"}, {"gated"});
  b.op("slice", {"s"}, {"level"}, st2Attrs({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{1}}}));
  b.op("reshape", {"level"}, {"level3"}, st2Attrs({{"shape", std::vector<int64_t>{1, 1, 1}}}));
  b.op("mul", {"gated", "level3"}, {"levelled"});
  b.op("reshape", {"levelled"}, {"har_source"}, st2Attrs({{"shape", std::vector<int64_t>{1, 1, -1}}}));
  b.output("F0_pred", ArrayDataType::float32, {1, 8});
  b.output("N_pred", ArrayDataType::float32, {1, 8});
  b.output("har_source", ArrayDataType::float32, {1, 1, 8 * samplesPerFrame});
  b.metadata("fixture", "styletts2");
  return b;
}

ModelBuilder decoderPreModel() {
  ModelBuilder b("decoder_pre_fp16");
  b.input("asr", ArrayDataType::float32, {1, st2Columns, 8}, st2Range({{1, 1}, {st2Columns, st2Columns}, {1, st2MaxFrames}}));
  b.input("f0_pred", ArrayDataType::float32, {1, 8}, st2Range({{1, 1}, {1, st2MaxFrames}}));
  b.input("n_pred", ArrayDataType::float32, {1, 8}, st2Range({{1, 1}, {1, st2MaxFrames}}));
  b.input("ref", ArrayDataType::float32, {1, 128});
  // n_pred as a [1, F, 1] column times a row of 512 ones copies each frame's flag into all 512
  // channels, which is then transposed to [1, 512, F].
  b.op("reshape", {"n_pred"}, {"n_col"}, st2Attrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  b.weight("channels", {1, 512}, std::vector<float>(512, 1.0f));
  b.op("matmul", {"n_col", "channels"}, {"per_frame"});
  b.op("transpose", {"per_frame"}, {"per_channel"}, st2Attrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  b.op("reshape", {"n_pred"}, {"n_row"}, st2Attrs({{"shape", std::vector<int64_t>{1, 1, -1}}}));
  // Every frame becomes two half frames, so x_pre has 2F columns (16 for the declared 8 frames),
  // and every channel equals n_pred × ref[0].
  st2Counts(b, "n_row", 2.0, "twos");
  b.op("repeat_interleave", {"per_channel", "twos"}, {"halves"}, st2Attrs({{"axis", int64_t{2}}}));
  b.op("slice", {"ref"}, {"level"}, st2Attrs({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{1}}}));
  b.op("reshape", {"level"}, {"level3"}, st2Attrs({{"shape", std::vector<int64_t>{1, 1, 1}}}));
  b.op("mul", {"halves", "level3"}, {"x_pre"});
  b.output("x_pre", ArrayDataType::float32, {1, 512, 16});
  b.metadata("fixture", "styletts2");
  return b;
}

ModelBuilder decoderUpsampleModel() {
  ModelBuilder b("decoder_upsample_fp16");
  b.input("x_pre", ArrayDataType::float32, {1, 512, 16}, st2Range({{1, 1}, {512, 512}, {1, st2MaxFrames}}));
  b.input("ref", ArrayDataType::float32, {1, 128});
  b.input("har_source", ArrayDataType::float32, {1, 1, 8 * samplesPerFrame},
          st2Range({{1, 1}, {1, 1}, {1, st2MaxFrames * samplesPerFrame}}));
  // Channel 0 suffices because all 512 channels are equal. Each half frame is repeated 300 times
  // (samplesPerFrame / 2), so gain has F × 600 values, one per har_source sample.
  st2Row(b, "x_pre", 0, "gain_halves");
  st2Counts(b, "gain_halves", samplesPerFrame / 2.0, "per_half");
  b.op("repeat_interleave", {"gain_halves", "per_half"}, {"gain"}, st2Attrs({{"axis", int64_t{2}}}));
  // audio = sine × sounding × s[0] × n_pred × ref[0]. The multiply needs har_source and gain built
  // from the same frame count.
  b.op("mul", {"har_source", "gain"}, {"audio3"});
  b.op("reshape", {"audio3"}, {"audio"}, st2Attrs({{"shape", std::vector<int64_t>{1, -1}}}));
  b.output("audio", ArrayDataType::float32, {1, 8 * samplesPerFrame});
  b.metadata("fixture", "styletts2");
  return b;
}

void writeModelSet(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // writeCompiled returns the path of the bundle it wrote, and the bundle is renamed whenever that
  // name differs from the file name the set uses.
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
  // Buckets 64, 128 and 256 each add a BERT and a sampler, giving the six bucket bundles beside
  // the eight defaults.
  for (int t : {64, 128, 256}) {
    write(bertModel(t), "bert_fp16_t" + std::to_string(t) + ".mlmodelc");
    write(samplerModel(t), "fused_diffusion_sampler_fp16_t" + std::to_string(t) + ".mlmodelc");
  }
}

}  // namespace fixtures::styletts2

namespace fixtures::styletts2 {

std::optional<int> runCommand(const std::vector<std::string>& args) {
  // Exit codes: absent for other commands, 2 for a wrong argument count, 1 when writing throws,
  // and 0 on success.
  if (args.empty() || args[0] != "styletts2") return std::nullopt;
  if (args.size() != 2) {
    std::cerr << "usage: fixture-models styletts2 <models-root>\n";
    return 2;
  }
  try {
    const std::filesystem::path root = args[1];
    writeModelSet(root / "styletts2");
    kokoro_g2p::writeAssets(root / "kokoro");
  } catch (const std::exception& e) {
    std::cerr << "fixture-models styletts2: " << e.what() << "\n";
    return 1;
  }
  std::cout << "wrote the StyleTTS2 fixture set under " << args[1] << "\n";
  return 0;
}

}  // namespace fixtures::styletts2

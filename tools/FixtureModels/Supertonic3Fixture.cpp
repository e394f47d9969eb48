/*
 * Builds a Supertonic-3 model repository whose models turn characters into tones. Text ids come
 * from the character indexer, and the text encoder puts them in row 0 of its embedding. The vector
 * estimator steers latent channel 0 toward each position's id and channel 1 toward the voice
 * level. The vocoder turns those two channels into a sine of 100 + 30 × id Hz per latent step,
 * plus a faint hiss from the remaining channels. The duration predictor derives the length from
 * the number of text positions, and writeRepository writes all bundles, the config, the indexer
 * table and ten voice style files.
 */
#include "tools/FixtureModels/Supertonic3Fixture.hpp"

#include "Platform/Core/Files.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>

namespace fixtures::supertonic3 {

namespace {
namespace st3fixture {

using platform::ml::format::AttributeValue;

// Fixed text-axis length and latent channel count shared by the models; channel 0 carries the id,
// channel 1 the level, and the other 142 carry noise.
constexpr int64_t textLength = 128;
constexpr int64_t channels = 144;

ShapeConstraint range(std::vector<std::pair<int64_t, int64_t>> ranges) {
  ShapeConstraint c;
  c.kind = ShapeConstraint::Kind::range;
  c.sizeRanges = std::move(ranges);
  return c;
}

Attributes attrs(std::initializer_list<std::pair<const std::string, AttributeValue>> l) { return Attributes(l); }

Attributes sliceAttrs(int64_t axis, int64_t begin, int64_t end) {
  return attrs({{"axis", axis}, {"begin", begin}, {"end", end}});
}

// A voice's index in this list sets its level, so the order matters: F1 is index 0.
const std::vector<std::string>& voiceNames() {
  static const std::vector<std::string> names{"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};
  return names;
}

}  // namespace st3fixture
}  // namespace

const std::vector<int64_t>& indexer() {
  static const std::vector<int64_t> table = [] {
    // Covers code points below 0x3100. Each listed block gets consecutive ids starting at 1, and
    // everything else stays -1. For example, space → 1, 'A' (0x41) → 34 and U+0300 → 96; the four
    // blocks hold 95 + 112 + 256 + 256 = 719 ids.
    std::vector<int64_t> t(0x3100, -1);
    int64_t next = 1;
    const std::pair<int64_t, int64_t> blocks[] = {{0x20, 0x7E}, {0x300, 0x36F}, {0x1100, 0x11FF}, {0x3000, 0x30FF}};
    for (const auto& [first, last] : blocks) {
      for (int64_t c = first; c <= last; ++c) t[static_cast<size_t>(c)] = next++;
    }
    return t;
  }();
  return table;
}

int64_t maxId() {
  // Scans the whole table on each call, giving 719 for the blocks above.
  int64_t m = 0;
  for (const int64_t id : indexer()) m = std::max(m, id);
  return m;
}

// Matches the vocoder's scale 30 and bias 100, e.g. 'A' (id 34) → 1120 Hz.
double frequency(int64_t id) { return 100.0 + 30.0 * static_cast<double>(id); }

std::vector<double> toneFrequencies(int64_t last) {
  std::vector<double> out;
  // Covers ids 1 through `last`, and is empty when last is below 1.
  for (int64_t id = 1; id <= last; ++id) out.push_back(frequency(id));
  return out;
}

float voiceLevel(const std::string& voice) {
  const auto& names = st3fixture::voiceNames();
  const auto it = std::find(names.begin(), names.end(), voice);
  // Unknown voices fall back to index 0. Levels run from 0.3 for F1 to 0.75 for M5, in steps of
  // 0.05.
  const auto index = it == names.end() ? 0 : it - names.begin();
  return 0.3f + 0.05f * static_cast<float>(index);
}

std::string voiceStyleJson(const std::string& voice) {
  auto component = [](int64_t rows, int64_t width, float first, float fill) {
    nlohmann::ordered_json c;
    nlohmann::ordered_json data = nlohmann::ordered_json::array();
    nlohmann::ordered_json batch = nlohmann::ordered_json::array();
    for (int64_t r = 0; r < rows; ++r) {
      nlohmann::ordered_json row = nlohmann::ordered_json::array();
      // Element [0][0] of the single batch is `first`; the others are fill × ((r + k) % 7), so
      // they vary but stay below 7 × fill. The vector estimator reads style_ttl's first value as
      // the voice level.
      for (int64_t k = 0; k < width; ++k) row.push_back(r == 0 && k == 0 ? first : fill * static_cast<float>((r + k) % 7));
      batch.push_back(std::move(row));
    }
    data.push_back(std::move(batch));
    c["data"] = std::move(data);
    c["dims"] = {1, rows, width};
    c["type"] = "float32";
    return c;
  };
  nlohmann::ordered_json style;
  style["style_ttl"] = component(50, 256, voiceLevel(voice), 0.01f);
  style["style_dp"] = component(8, 16, 1.0f, 0.1f);
  return style.dump();
}

ModelBuilder durationPredictorModel(const std::string& output) {
  using namespace st3fixture;
  ModelBuilder b("DurationPredictor");
  b.input("text_ids", ArrayDataType::int32, {1, textLength});
  b.input("text_mask", ArrayDataType::float32, {1, 1, textLength});
  b.input("style_dp", ArrayDataType::float32, {1, 8, 16});
  const double stepSeconds = static_cast<double>(samplesPerStep) / static_cast<double>(sampleRate);
  // Summing the mask counts the text positions n. The output is n × stepsPerPosition ×
  // samplesPerStep / sampleRate seconds, i.e. stepsPerPosition steps of samplesPerStep samples for
  // each position.
  b.op("reduce_sum", {"text_mask"}, {"positions"}, attrs({{"axis", int64_t{-1}}, {"keepDims", false}}));
  b.op("reshape", {"positions"}, {"position_count"}, attrs({{"shape", std::vector<int64_t>{1}}}));
  b.op("scale", {"position_count"}, {output}, attrs({{"scale", stepsPerPosition * stepSeconds}, {"bias", 0.0}}));
  b.output(output, ArrayDataType::float32, {1});
  return b;
}

ModelBuilder textEncoderModel(const std::string& output) {
  using namespace st3fixture;
  ModelBuilder b("TextEncoder");
  b.input("text_ids", ArrayDataType::int32, {1, textLength});
  b.input("text_mask", ArrayDataType::float32, {1, 1, textLength});
  b.input("style_ttl", ArrayDataType::float32, {1, 50, 256});
  b.weight("other_rows", {1, 255, textLength}, std::vector<float>(255 * textLength, 0.0f));
  // Ids become floats in a [1, 1, 128] row, and the mask zeroes padded positions. 255 zero rows
  // fill the embedding out to 256 rows, so row 0 alone carries the ids that the vector estimator
  // reads back.
  b.op("cast", {"text_ids"}, {"ids_float"}, attrs({{"dataType", std::string("float32")}}));
  b.op("reshape", {"ids_float"}, {"ids_row"}, attrs({{"shape", std::vector<int64_t>{1, 1, textLength}}}));
  b.op("mul", {"ids_row", "text_mask"}, {"masked_ids"});
  b.op("concat", {"masked_ids", "other_rows"}, {output}, attrs({{"axis", int64_t{1}}}));
  b.output(output, ArrayDataType::float32, {1, 256, textLength});
  return b;
}

ModelBuilder vectorEstimatorModel(const std::string& name, std::optional<int64_t> bucket, bool halfPrecision,
                                  const std::string& output) {
  using namespace st3fixture;
  ModelBuilder b(name);
  // A bucket fixes the latent axis at that size. Without one, the latent axis is a range from 1
  // with -1 as its upper bound, and 8 is the declared default. halfPrecision only changes the
  // stored type of the constant 1.
  const int64_t t = bucket.value_or(8);
  if (bucket) {
    b.input("noisy_latent", ArrayDataType::float32, {1, channels, t});
    b.input("latent_mask", ArrayDataType::float32, {1, 1, t});
  } else {
    b.input("noisy_latent", ArrayDataType::float32, {1, channels, t}, range({{1, 1}, {channels, channels}, {1, -1}}));
    b.input("latent_mask", ArrayDataType::float32, {1, 1, t}, range({{1, 1}, {1, 1}, {1, -1}}));
  }
  b.input("text_emb", ArrayDataType::float32, {1, 256, textLength});
  b.input("style_ttl", ArrayDataType::float32, {1, 50, 256});
  b.input("text_mask", ArrayDataType::float32, {1, 1, textLength});
  b.input("current_step", ArrayDataType::float32, {1});
  b.input("total_step", ArrayDataType::float32, {1});
  b.weight("unit", {1}, {1.0f}, halfPrecision ? ArrayDataType::float16 : ArrayDataType::float32);
  b.weight("last_position", {1}, {static_cast<float>(textLength - 1)});
  const auto sumAxis = attrs({{"axis", int64_t{-1}}, {"keepDims", true}});
  // positions is n and steps is L, both kept as [1, 1, 1] so they broadcast over the [1, 1, t]
  // step axis.
  b.op("reduce_sum", {"text_mask"}, {"positions"}, sumAxis);
  b.op("reduce_sum", {"latent_mask"}, {"steps"}, sumAxis);
  // Step t speaks position floor(t * n / L); it sounds on the first step of
  // each position only.
  b.op("cumsum", {"latent_mask"}, {"step_index"}, attrs({{"axis", int64_t{-1}}, {"exclusive", true}}));
  b.op("mul", {"step_index", "positions"}, {"scaled_index"});
  b.op("div", {"scaled_index", "steps"}, {"position_real"});
  b.op("floor", {"position_real"}, {"position"});
  // Comparing against the previous step's position marks where a new position begins. Step 0
  // compares against floor(−n / L) = −1, so it always opens position 0. For example, n = 2 and L =
  // 6 give positions 0,0,0,1,1,1 and gate 1,0,0,1,0,0. When n > L a step can skip positions, and
  // `minimum` caps advance at 1.
  b.op("sub", {"step_index", "unit"}, {"previous_index"});
  b.op("mul", {"previous_index", "positions"}, {"previous_scaled"});
  b.op("div", {"previous_scaled", "steps"}, {"previous_real"});
  b.op("floor", {"previous_real"}, {"previous_position"});
  b.op("sub", {"position", "previous_position"}, {"advance"});
  b.op("minimum", {"advance", "unit"}, {"first_step"});
  b.op("mul", {"first_step", "latent_mask"}, {"gate"});
  // Clamps to position 127 so the gather stays within the 128 ids. Padded steps beyond L can reach
  // that clamp, and latent_mask gates them to 0.
  b.op("minimum", {"position", "last_position"}, {"clamped_position"});
  b.op("cast", {"clamped_position"}, {"position_int"}, attrs({{"dataType", std::string("int32")}}));
  b.op("reshape", {"position_int"}, {"position_list"}, attrs({{"shape", std::vector<int64_t>{-1}}}));
  b.op("slice", {"text_emb"}, {"id_row"}, sliceAttrs(1, 0, 1));
  b.op("reshape", {"id_row"}, {"ids"}, attrs({{"shape", std::vector<int64_t>{textLength}}}));
  b.op("gather", {"ids", "position_list"}, {"step_ids"}, attrs({{"axis", int64_t{0}}}));
  b.op("reshape", {"step_ids"}, {"step_ids_row"}, attrs({{"shape", std::vector<int64_t>{1, 1, -1}}}));
  b.op("mul", {"step_ids_row", "gate"}, {"target_ids"});
  // style_ttl[0][0][0], the voice level, becomes the target of channel 1 on each gated step.
  b.op("slice", {"style_ttl"}, {"style_row"}, sliceAttrs(1, 0, 1));
  b.op("slice", {"style_row"}, {"style_level"}, sliceAttrs(2, 0, 1));
  b.op("mul", {"gate", "style_level"}, {"target_level"});
  // Channels 2–143 keep their incoming noise as target, so their gap is 0 and only the id and
  // level channels move.
  b.op("slice", {"noisy_latent"}, {"kept_noise"}, sliceAttrs(1, 2, channels));
  b.op("concat", {"target_ids", "target_level", "kept_noise"}, {"target"}, attrs({{"axis", int64_t{1}}}));
  // Each call moves 1 / (total − current) of the remaining gap, so the step with current = total −
  // 1 lands exactly on target. For example, with total 4 and a target of 1, the latent goes from 0
  // to ¼, ½, ¾ and then 1.
  b.op("sub", {"target", "noisy_latent"}, {"gap"});
  b.op("sub", {"total_step", "current_step"}, {"remaining"});
  b.op("div", {"gap", "remaining"}, {"move"});
  b.op("add", {"noisy_latent", "move"}, {output});
  b.output(output, ArrayDataType::float32, {1, channels, t});
  return b;
}

ModelBuilder vocoderModel(const std::string& output, int64_t stepSamples) {
  using namespace st3fixture;
  ModelBuilder b("Vocoder");
  b.input("latent", ArrayDataType::float32, {1, channels, 8}, range({{1, 1}, {channels, channels}, {1, -1}}));
  // sample_times[n] = n / sampleRate for one step's samples, so the phase restarts at 0 at every
  // latent step.
  std::vector<float> times(static_cast<size_t>(stepSamples));
  for (int64_t n = 0; n < stepSamples; ++n) {
    times[static_cast<size_t>(n)] = static_cast<float>(static_cast<double>(n) / static_cast<double>(sampleRate));
  }
  b.weight("sample_times", {1, 1, stepSamples}, times);
  b.op("slice", {"latent"}, {"id_channel"}, sliceAttrs(1, 0, 1));
  b.op("slice", {"latent"}, {"level_channel"}, sliceAttrs(1, 1, 2));
  b.op("slice", {"latent"}, {"noise_channels"}, sliceAttrs(1, 2, channels));
  // Channel 0 (the id) becomes 100 + 30 × id Hz. That [1, S, 1] column times the [1, 1,
  // stepSamples] times gives [1, S, stepSamples] cycles, and only their fraction enters sin.
  b.op("scale", {"id_channel"}, {"tone_hz"}, attrs({{"scale", 30.0}, {"bias", 100.0}}));
  b.op("reshape", {"tone_hz"}, {"tone_col"}, attrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  b.op("mul", {"tone_col", "sample_times"}, {"cycles"});
  b.op("floor", {"cycles"}, {"whole_cycles"});
  b.op("sub", {"cycles", "whole_cycles"}, {"cycle_phase"});
  b.op("scale", {"cycle_phase"}, {"phase"}, attrs({{"scale", 2.0 * M_PI}, {"bias", 0.0}}));
  b.op("sin", {"phase"}, {"sine"});
  // Channel 1 scales each step's sine, so steps with level 0 carry only hiss.
  b.op("reshape", {"level_channel"}, {"level_col"}, attrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  b.op("mul", {"sine", "level_col"}, {"tone"});
  // The mean of the noise channels, times 0.002, adds a faint hiss per step. Flattening then
  // yields S × stepSamples samples.
  b.op("reduce_mean", {"noise_channels"}, {"noise_mean"}, attrs({{"axis", int64_t{1}}, {"keepDims", true}}));
  b.op("scale", {"noise_mean"}, {"hiss"}, attrs({{"scale", 0.002}, {"bias", 0.0}}));
  b.op("reshape", {"hiss"}, {"hiss_col"}, attrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  b.op("add", {"tone", "hiss_col"}, {"frames"});
  b.op("reshape", {"frames"}, {output}, attrs({{"shape", std::vector<int64_t>{1, -1}}}));
  b.output(output, ArrayDataType::float32, {1, 8 * stepSamples});
  return b;
}

void writeRepository(const std::filesystem::path& folder) {
  // Variant bundles go into VectorEstimatorVariants and the styles into voice_styles, so both
  // folders are created before anything is written.
  std::filesystem::create_directories(folder / "VectorEstimatorVariants");
  std::filesystem::create_directories(folder / "voice_styles");
  durationPredictorModel().writeCompiled(folder);
  textEncoderModel().writeCompiled(folder);
  vocoderModel().writeCompiled(folder);
  // One half-precision flexible estimator sits at the top level, plus a flexible one and three
  // bucketed ones for each quantisation label: thirteen estimator bundles in all. The labels only
  // change the names; apart from the top-level one, the graphs differ only by bucket.
  vectorEstimatorModel("VectorEstimator", std::nullopt, true).writeCompiled(folder);
  for (const char* q : {"int8", "int6", "int4"}) {
    vectorEstimatorModel(std::string("VectorEstimator_") + q, std::nullopt, false)
        .writeCompiled(folder / "VectorEstimatorVariants");
    for (const int64_t bucket : {128, 256, 512}) {
      vectorEstimatorModel("VectorEstimator_L" + std::to_string(bucket) + "_" + q, bucket, false)
          .writeCompiled(folder / "VectorEstimatorVariants");
    }
  }
  nlohmann::ordered_json config;
  config["ae"] = {{"sample_rate", sampleRate}, {"base_chunk_size", 512}, {"encoder", "fixture"}};
  config["ttl"] = {{"chunk_compress_factor", 6}, {"latent_dim", 24}};
  config["tts_version"] = "fixture";
  platform::files::writeAtomically(folder / "tts.json", config.dump(2));
  // The indexer is written as a flat JSON array of all 0x3100 entries, with -1 for unmapped code
  // points.
  platform::files::writeAtomically(folder / "unicode_indexer.json", nlohmann::json(indexer()).dump());
  for (const auto& voice : st3fixture::voiceNames()) {
    platform::files::writeAtomically(folder / "voice_styles" / (voice + ".json"), voiceStyleJson(voice));
  }
}

std::optional<int> runCommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "supertonic3") return std::nullopt;
  // A folder argument starting with "--" is treated as an option and gets the usage text.
  if (args.size() != 2 || args[1].starts_with("--")) {
    std::cerr << "usage: fixture-models supertonic3 <folder>\n";
    return 2;
  }
  try {
    writeRepository(args[1]);
  } catch (const std::exception& e) {
    std::cerr << "fixture-models supertonic3: " << e.what() << "\n";
    return 1;
  }
  std::cout << "wrote the Supertonic-3 fixture repository at " << args[1] << "\n";
  return 0;
}

}  // namespace fixtures::supertonic3

/*
 * Builds the Parakeet Unified tone-language model set as ModelBuilder graphs, writes it to disk,
 * and renders the hummed audio the set is meant to hear. The encoder turns per-band normalised mel
 * into each word's current run of bursts on dimension 1 + w. The decoder keeps the run of the
 * token just fed in layer 0 of its cell state. The joint compares the two runs and emits the
 * lowest word whose audio run leads, or else the blank. Token ids are shared by all three graphs
 * and by vocabularyJson and metadataJson: the blank at blankId, word i at i + 1.
 */
#include "tools/FixtureModels/UnifiedFixture.hpp"

#include "tools/FixtureModels/EouFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>

namespace fixtures::unified {

namespace {

using platform::ml::format::Attributes;

// The attribute, integer and shape helpers keep the op calls below short; uniWords is the number
// of tone words W, which sizes every word axis.
Attributes uniAttrs(std::initializer_list<std::pair<const std::string, platform::ml::format::AttributeValue>> l) {
  return Attributes(l);
}
int64_t uniI64(int v) { return static_cast<int64_t>(v); }
std::vector<int64_t> uniDims(std::initializer_list<int64_t> l) { return std::vector<int64_t>(l); }
int uniWords() { return static_cast<int>(parakeet::toneWords().size()); }

/// step(x) = 1 for x ≥ 0, else 0, for integer-valued x ("uni_one" must exist).
void uniIntegerStep(ModelBuilder& b, const std::string& x, const std::string& out) {
  // For x ≥ 0, x + 1 is at least 1, and for x ≤ −1 it is at most 0, so relu and then min with 1
  // give exactly 0 or 1. A non-integer x between −1 and 0 would leak a fraction, which is why
  // callers floor first or pass differences of integers.
  b.op("scale", {x}, {out + "_plus"}, uniAttrs({{"scale", 1.0}, {"bias", 1.0}}));
  b.op("relu", {out + "_plus"}, {out + "_pos"});
  b.op("minimum", {out + "_pos", "uni_one"}, {out});
}

}  // namespace

// Word ids start at 1, leaving 0 for "<unk>" in vocabularyJson and blankId above them all; word i
// ↔ id i + 1 ↔ class i + 1 in the decoder and the joint.
int wordTokenId(size_t wordIndex) { return static_cast<int>(wordIndex) + 1; }

std::string StreamingGeometry::suffix() const {
  return std::to_string(left) + "_" + std::to_string(chunk) + "_" + std::to_string(right);
}

const std::vector<StreamingGeometry>& streamingGeometries() {
  // This order fixes the order of "streaming_contexts" in metadataJson and the order in which the
  // streaming encoders are written.
  static const std::vector<StreamingGeometry> table = {{70, 13, 13}, {70, 7, 7}, {70, 2, 2}, {70, 7, 1}};
  return table;
}

ModelBuilder encoderModel(const std::string& name, int windowSamples) {
  ModelBuilder b(name);
  const int words = uniWords();
  // There is one mel frame per 160 samples plus one, and encoder frames number ceil(melFrames /
  // 8). The 240000-sample offline window gives 1501 mel frames and 188 encoder frames; 70_13_13
  // (122880 samples) gives 769 and 97.
  const int melFrames = windowSamples / 160 + 1;
  const int frames = (melFrames + 7) / 8;
  b.input("mel", ArrayDataType::float32, {1, melBands, melFrames});
  b.input("mel_length", ArrayDataType::int32, {1});
  // "uni_one" is the cap that uniIntegerStep and the other_marked minimum rely on.
  b.constant("uni_one", {1}, {1.0});

  // Mean normalised mel of each word's band over each encoder frame.
  const auto bands = eou::wordBands();
  // Kernel w has 1/8 on its own word's band across 8 taps and 0 on every other band, so one
  // stride-8 convolution gives each word's band mean per encoder frame. The right padding of 7
  // makes the output ceil(F / 8) frames long, and the last frame averages the leftover mel frames
  // with zeros.
  std::vector<float> select(static_cast<size_t>(words * melBands * 8), 0.0f);
  for (int w = 0; w < words; ++w)
    for (int k = 0; k < 8; ++k)
      select[static_cast<size_t>((w * melBands + bands[static_cast<size_t>(w)]) * 8 + k)] = 1.0f / 8.0f;
  b.weight("band_select", {words, melBands, 8}, select);
  b.op("conv1d", {"mel", "band_select"}, {"band_means"},
       uniAttrs({{"stride", uniI64(8)}, {"padding", std::vector<int64_t>{0, 7}}}));  // [1, W, T]
  // Sounding: the mean is at or above the threshold (a hard decision).
  b.op("scale", {"band_means"}, {"above"},
       uniAttrs({{"scale", 1.0}, {"bias", -static_cast<double>(soundingThreshold)}}));
  // Flooring mean − threshold gives an integer that is ≥ 0 exactly when the mean reaches the
  // threshold, so the step is a clean 0/1. A mean of 0.5 gives floor(−0.25) = −1, so the word is
  // silent; a mean of 0.8 gives 0, so it sounds.
  b.op("floor", {"above"}, {"above_floor"});
  uniIntegerStep(b, "above_floor", "sounding");
  // Onsets: sounding now, silent on the frame before (in front of the
  // window counts as silent).
  b.op("slice", {"sounding"}, {"sounding_head"},
       uniAttrs({{"axis", uniI64(2)}, {"begin", uniI64(0)}, {"end", uniI64(frames - 1)}}));
  // The first frame scaled by 0 is the single silent frame placed in front; concatenated before
  // frames 0 … T−2, it shifts sounding right by one frame.
  b.op("slice", {"sounding"}, {"sounding_first"},
       uniAttrs({{"axis", uniI64(2)}, {"begin", uniI64(0)}, {"end", uniI64(1)}}));
  b.op("scale", {"sounding_first"}, {"silent_front"}, uniAttrs({{"scale", 0.0}}));
  b.op("concat", {"silent_front", "sounding_head"}, {"sounding_before"}, uniAttrs({{"axis", uniI64(2)}}));
  // sounding × sounding_before is 1 where the word was already sounding, so subtracting it leaves
  // 1 only on the frame where a burst starts.
  b.op("mul", {"sounding", "sounding_before"}, {"held"});
  b.op("sub", {"sounding", "held"}, {"onsets"});  // [1, W, T], 0 or 1

  // The run of each word by each frame: its onsets after the last frame at
  // which another word's burst began, up to the frame. Frame numbers
  // 1...T come from a running sum of ones.
  b.weight("running_sum", {words, 1, frames}, std::vector<float>(static_cast<size_t>(words * frames), 1.0f));
  // Ones convolved with a kernel of T ones and T − 1 frames of left padding form a causal running
  // sum. Frame j (0-based) reads j + 1, so frame numbers are 1-based and 0 can stand for none.
  b.op("scale", {"onsets"}, {"frame_ones"}, uniAttrs({{"scale", 0.0}, {"bias", 1.0}}));
  b.op("conv1d", {"frame_ones", "running_sum"}, {"frame_index"},
       uniAttrs({{"groups", uniI64(words)}, {"padding", std::vector<int64_t>{frames - 1, 0}}}));
  b.op("reduce_sum", {"onsets"}, {"onsets_total"}, uniAttrs({{"axis", uniI64(1)}, {"keepDims", true}}));
  // All words' onsets minus the word's own are positive where some other word's burst begins on
  // that frame. Capped to 1 and multiplied by the frame number, other_at holds that 1-based frame
  // number, and 0 elsewhere.
  b.op("sub", {"onsets_total", "onsets"}, {"other_onsets"});
  b.op("minimum", {"other_onsets", "uni_one"}, {"other_marked"});
  b.op("mul", {"other_marked", "frame_index"}, {"other_at"});
  // [1, W, f, g]: frame g lies at or before frame f.
  b.op("reshape", {"frame_index"}, {"index_f"}, uniAttrs({{"shape", std::vector<int64_t>{1, words, frames, 1}}}));
  b.op("reshape", {"frame_index"}, {"index_g"}, uniAttrs({{"shape", std::vector<int64_t>{1, words, 1, frames}}}));
  // f − g ≥ 0 exactly when g ≤ f; it is already an integer difference, so the step needs no floor.
  b.op("sub", {"index_f", "index_g"}, {"f_minus_g"});
  uniIntegerStep(b, "f_minus_g", "causal");
  b.op("reshape", {"other_at"}, {"other_at_g"}, uniAttrs({{"shape", std::vector<int64_t>{1, words, 1, frames}}}));
  b.op("mul", {"other_at_g", "causal"}, {"other_before"});
  // The max over g ≤ f of other_at is the latest 1-based frame at which another word's burst
  // began, or 0 when none has in the window.
  b.op("reduce_max", {"other_before"}, {"last_other"}, uniAttrs({{"axis", uniI64(3)}, {"keepDims", true}}));
  b.op("sub", {"index_g", "last_other"}, {"g_after"});
  // g − last_other − 1 ≥ 0 keeps only frames strictly after that onset, so an own burst starting
  // on the same frame as another word's is not counted.
  b.op("scale", {"g_after"}, {"g_after_m1"}, uniAttrs({{"scale", 1.0}, {"bias", -1.0}}));
  uniIntegerStep(b, "g_after_m1", "after_other");
  b.op("reshape", {"onsets"}, {"onsets_g"}, uniAttrs({{"shape", std::vector<int64_t>{1, words, 1, frames}}}));
  b.op("mul", {"onsets_g", "causal"}, {"own_before"});
  b.op("mul", {"own_before", "after_other"}, {"own_in_run"});
  // This sums the own onsets at frames g ≤ f that lie after last_other. Example: word A starts
  // bursts on frames 1 and 3, word B on 5, and A again on 7 (1-based). A's run then reads 1, 1, 2,
  // 2, 0, 0, 1 over frames 1–7.
  b.op("reduce_sum", {"own_in_run"}, {"runs"}, uniAttrs({{"axis", uniI64(3)}, {"keepDims", false}}));  // [1, W, T]

  // Word w's run on dimension 1 + w; the rest of the frame stays 0.
  b.op("transpose", {"runs"}, {"runs_t"}, uniAttrs({{"perm", uniDims({0, 2, 1})}}));
  std::vector<float> place(static_cast<size_t>(encoderHidden * words), 0.0f);
  // The 1 at row 1 + w, column w of the [1024, W] weight copies word w's run to hidden dimension 1
  // + w. Dimension 0 and every dimension past W stay zero, so W must stay below 1024.
  for (int w = 0; w < words; ++w) place[static_cast<size_t>((1 + w) * words + w)] = 1.0f;
  b.weight("place_runs", {encoderHidden, words}, place);
  b.op("linear", {"runs_t", "place_runs"}, {"encoder_t"});
  b.op("transpose", {"encoder_t"}, {"encoder"}, uniAttrs({{"perm", uniDims({0, 2, 1})}}));
  b.constant("eight", {1}, {8.0});
  // encoder_length follows mel_length, not the window size: ceil(mel_length / 8), e.g. 1501 → 188.
  // A shorter mel_length therefore reports fewer valid frames than T.
  b.op("div", {"mel_length", "eight"}, {"frames_f"});
  b.op("ceil", {"frames_f"}, {"frames_c"});
  b.op("cast", {"frames_c"}, {"encoder_length"}, uniAttrs({{"dataType", std::string("int32")}}));
  b.output("encoder", ArrayDataType::float32, {1, encoderHidden, frames});
  b.output("encoder_length", ArrayDataType::int32, {1});
  b.metadata("fixture", "unified-tone-language");
  return b;
}

ModelBuilder decoderModel() {
  ModelBuilder b("parakeet_unified_decoder");
  const int classes = uniWords() + 1;  // the blank, then the words
  b.input("targets", ArrayDataType::int32, {1, 1});
  b.input("target_length", ArrayDataType::int32, {1});
  b.input("h_in", ArrayDataType::float32, {decoderLayers, 1, decoderHidden});
  b.input("c_in", ArrayDataType::float32, {decoderLayers, 1, decoderHidden});
  // Class 0 is the blank (1024) and class 1 + w is word w's id, the same order as class_token_ids
  // in jointModel.
  std::vector<float> ids{static_cast<float>(blankId)};
  for (int w = 0; w < uniWords(); ++w) ids.push_back(static_cast<float>(wordTokenId(static_cast<size_t>(w))));
  b.weight("class_ids", {classes}, ids);
  b.op("reshape", {"targets"}, {"target_flat"}, uniAttrs({{"shape", uniDims({1})}}));
  // |class id − target| is 0 for the fed class and at least 1 for every other, because the ids are
  // distinct integers, so relu(1 − distance) is an exact one-hot. A target matching no class gives
  // all zeros.
  b.op("sub", {"class_ids", "target_flat"}, {"id_diff"});
  b.op("abs", {"id_diff"}, {"id_dist"});
  b.op("scale", {"id_dist"}, {"one_minus"}, uniAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  b.op("relu", {"one_minus"}, {"one_hot"});
  b.op("reshape", {"one_hot"}, {"one_hot_row"}, uniAttrs({{"shape", uniDims({1, classes})}}));
  // The run of the word fed grows by one, every other run drops to 0 (the
  // blank fed at the start has no run); the marker keeps the token fed, the
  // blank included.
  std::vector<float> count(static_cast<size_t>(decoderHidden * classes), 0.0f);
  std::vector<float> marker(count.size(), 0.0f);
  for (int c = 0; c < classes; ++c) {
    // Row c, column c of a [640, classes] matrix puts class c on dimension c, so word w (class 1 +
    // w) lands on 1 + w, where the joint reads it. The count matrix skips class 0, so feeding the
    // blank leaves fed_row all zero; the marker includes the blank on dimension 0.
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
  // (previous + fed) × fed makes the fed word's dimension its previous run plus one and every
  // other dimension 0. Feeding word 2 on top of a run of 1 gives 2; feeding word 3 next gives word
  // 3 a run of 1 and word 2 zero; feeding the blank zeroes every run.
  b.op("add", {"c_first", "fed_row"}, {"grown"});
  b.op("mul", {"grown", "fed_row"}, {"counts"});
  b.op("reshape", {"counts"}, {"counts3"}, uniAttrs({{"shape", uniDims({1, 1, decoderHidden})}}));
  // Only layer 0 of c and h is rewritten; the other layers pass through from the inputs.
  b.op("concat", {"counts3", "c_rest"}, {"c_out"}, uniAttrs({{"axis", uniI64(0)}}));
  b.op("slice", {"h_in"}, {"h_rest"}, uniAttrs({{"axis", uniI64(0)}, {"begin", uniI64(1)}, {"end", uniI64(decoderLayers)}}));
  b.op("reshape", {"marker_row"}, {"marker3"}, uniAttrs({{"shape", uniDims({1, 1, decoderHidden})}}));
  b.op("concat", {"marker3", "h_rest"}, {"h_out"}, uniAttrs({{"axis", uniI64(0)}}));
  // The decoder output is the new run vector, the same values as layer 0 of c_out.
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
  // Dimensions 1 … W on both sides line up word by word, which depends on encoderModel's
  // place_runs and decoderModel's class placement.
  b.op("slice", {"enc"}, {"bursts"}, uniAttrs({{"axis", uniI64(1)}, {"begin", uniI64(1)}, {"end", uniI64(1 + words)}}));
  b.op("slice", {"dec"}, {"fed"}, uniAttrs({{"axis", uniI64(1)}, {"begin", uniI64(1)}, {"end", uniI64(1 + words)}}));
  // A word is due while its bursts outnumber the times it was fed.
  b.op("sub", {"bursts", "fed"}, {"lead"});
  b.constant("one", {1}, {1.0});
  // Capping lead at 1 and then applying relu gives due ∈ {0, 1} for integer runs, so a word is due
  // only when its audio run exceeds its fed run.
  b.op("minimum", {"lead", "one"}, {"lead_capped"});
  b.op("relu", {"lead_capped"}, {"due"});
  b.op("scale", {"due"}, {"word_scores"}, uniAttrs({{"scale", 20.0}}));
  b.op("slice", {"enc"}, {"first"}, uniAttrs({{"axis", uniI64(1)}, {"begin", uniI64(0)}, {"end", uniI64(1)}}));
  // The blank's score ignores the audio: it is a constant 10, or −100 with neverBlank. It is
  // derived from the first dimension only to get the right shape.
  b.op("scale", {"first"}, {"blank_score"}, uniAttrs({{"scale", 0.0}, {"bias", v.neverBlank ? -100.0 : 10.0}}));
  b.op("concat", {"blank_score", "word_scores"}, {"scores"}, uniAttrs({{"axis", uniI64(1)}}));
  b.op("softmax", {"scores"}, {"probs"}, uniAttrs({{"axis", uniI64(-1)}}));
  // token_prob is the largest softmax probability. With one due word it is about e^20 / (e^20 +
  // e^10 + …), just under 1; with nothing due it is the blank's, also close to 1.
  b.op("reduce_max", {"probs"}, {"prob"}, uniAttrs({{"axis", uniI64(-1)}, {"keepDims", true}}));
  b.op("reshape", {"prob"}, {"token_prob"}, uniAttrs({{"shape", uniDims({1, 1, 1})}}));
  // In the argmax over [blank, words], a due word's 20 beats the blank's 10, and ties among due
  // words go to the lowest, so the lowest due word wins. With nothing due, the blank's 10 beats
  // the words' 0. With neverBlank, every word ties at 0 above −100 and word 0 is chosen.
  b.op("argmax", {"scores"}, {"best"}, uniAttrs({{"axis", uniI64(-1)}, {"keepDims", true}}));
  std::vector<int32_t> ids{blankId};
  for (int w = 0; w < words; ++w) ids.push_back(wordTokenId(static_cast<size_t>(w)));
  b.weightInt32("class_token_ids", {words + 1}, ids);
  b.op("gather", {"class_token_ids", "best"}, {"token"}, uniAttrs({{"axis", uniI64(0)}}));
  b.op("reshape", {"token"}, {"token_id"}, uniAttrs({{"shape", uniDims({1, 1, 1})}}));
  // omitOutputs drops only the output declaration; the ops behind it are still built.
  if (!v.omitOutputs.count("token_id")) b.output("token_id", ArrayDataType::int32, {1, 1, 1});
  if (!v.omitOutputs.count("token_prob")) b.output("token_prob", ArrayDataType::float32, {1, 1, 1});
  b.metadata("fixture", "unified-tone-language");
  return b;
}

std::string vocabularyJson() {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["0"] = "<unk>";
  const auto& words = parakeet::toneWords();
  // Keys are the decimal token ids in insertion order: "0" for "<unk>", then 1 … W. The blank id
  // 1024 has no entry.
  for (size_t i = 0; i < words.size(); ++i) object[std::to_string(wordTokenId(i))] = words[i].piece;
  return object.dump();
}

std::string metadataJson() {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["model"] = "parakeet-unified-en-0.6b";
  object["fixture"] = "unified-tone-language";
  object["sample_rate"] = 16000;
  object["frame_samples"] = 1280;
  object["mel_features"] = melBands;
  object["encoder_hidden"] = encoderHidden;
  object["decoder_layers"] = decoderLayers;
  object["decoder_hidden"] = decoderHidden;
  object["blank_idx"] = blankId;
  // vocab_size counts ids 0 … blankId, that is 1025 including the blank.
  object["vocab_size"] = blankId + 1;
  object["offline_window_samples"] = 240000;
  nlohmann::ordered_json contexts = nlohmann::ordered_json::array();
  for (const auto& g : streamingGeometries()) contexts.push_back(g.suffix());
  object["streaming_contexts"] = contexts;
  return object.dump(2);
}

void writeModelSet(const std::filesystem::path& folder, const SetOptions& options) {
  namespace names = sonavek::ModelNames::ParakeetUnified;
  std::filesystem::create_directories(folder);
  // omitFiles holds file names as they are written, so a test drops a file by its exact name.
  const auto wanted = [&](const std::string& file) { return !options.omitFiles.count(file); };
  // stem drops as many trailing characters as ".mlmodelc" has, turning a compiled-model file name
  // into its model name.
  const auto stem = [](std::string file) { return file.substr(0, file.size() - std::string(".mlmodelc").size()); };
  // Both precisions get the same graph under different names. Each precision writes one offline
  // encoder for 240000-sample windows and one streaming encoder per geometry.
  for (const auto precision : sonavek::allUnifiedEncoderPrecisions()) {
    const std::string offline(names::offlineEncoderFile(precision));
    if (wanted(offline)) encoderModel(stem(offline), 240000).writeCompiled(folder);
    for (const auto& g : streamingGeometries()) {
      const std::string file = names::streamingEncoderFile(precision, g.suffix());
      if (wanted(file)) encoderModel(stem(file), g.windowSamples()).writeCompiled(folder);
    }
  }
  if (wanted(std::string(names::decoderFile))) decoderModel().writeCompiled(folder);
  if (wanted(std::string(names::jointDecisionFile))) jointModel(options.joint).writeCompiled(folder);
  if (wanted("vocab.json")) platform::files::writeAtomically(folder / "vocab.json", vocabularyJson());
  if (wanted("metadata.json")) platform::files::writeAtomically(folder / "metadata.json", metadataJson());
}

std::vector<float> renderWords(const std::vector<std::string>& words) {
  std::vector<float> samples = parakeet::renderWords(words);
  const auto& tones = parakeet::toneWords();
  const int frame = parakeet::samplesPerFrame;
  const int ramp = 256;
  for (size_t n = 0; n < samples.size(); ++n) {
    // The hum's gain: 1, falling to the dip gain over the ramp before a dip
    // frame and rising again over the ramp after it.
    const int64_t j = static_cast<int64_t>(n) / frame;
    const int64_t inFrame = static_cast<int64_t>(n) % frame;
    double gain = 1.0;
    const auto blend = [&](double x) {  // x in [0, 1]: 0 → 1, 1 → dip gain
      // The raised cosine s = 0.5 − 0.5·cos(πx) goes smoothly from 0 to 1, so the gain moves
      // between 1 and humDipGain without a jump.
      const double s = 0.5 - 0.5 * std::cos(M_PI * x);
      return 1.0 + (humDipGain - 1.0) * s;
    };
    // Frame 0 is a dip, so the rendering starts at the dip gain. A dip frame (j % 8 == 0) holds
    // humDipGain until its last 256 samples, where x runs from about 1 down to 0 and the gain
    // rises back to 1 by the frame's end. The frame before a dip falls from 1 to about the dip
    // gain over its own last 256 samples.
    if (j % humDipPeriod == 0) {
      gain = humDipGain;
      if (inFrame >= frame - ramp) gain = blend(static_cast<double>(frame - 1 - inFrame) / ramp);
    } else if ((j + 1) % humDipPeriod == 0 && inFrame >= frame - ramp) {
      gain = blend(static_cast<double>(inFrame - (frame - ramp)) / ramp);
    }
    double hum = 0.0;
    // There is one sine per tone word at 16 kHz, each scaled by humAmplitude × gain. The sines are
    // summed without normalising and added onto the rendered bursts, keeping their length.
    for (const auto& t : tones) hum += std::sin(2.0 * M_PI * t.frequencyHz * static_cast<double>(n) / 16000.0);
    samples[n] += static_cast<float>(humAmplitude * gain * hum);
  }
  return samples;
}

std::optional<int> runCommand(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args[0] == "unified") {
    // Exit codes are 2 for wrong usage and 1 when building or writing fails; on success the folder
    // is echoed on stdout and the code is 0.
    if (args.size() != 2) {
      std::cerr << "usage: fixture-models unified <folder>\n";
      return 2;
    }
    try {
      writeModelSet(args[1]);
    } catch (const std::exception& e) {
      std::cerr << "fixture-models: " << platform::describeException(e) << "\n";
      return 1;
    }
    std::cout << args[1] << "\n";
    return 0;
  }
  if (args[0] == "unified-render") {
    // Only the output path is required; with no words, the rendering is whatever
    // parakeet::renderWords gives for an empty list.
    if (args.size() < 2) {
      std::cerr << "usage: fixture-models unified-render <out.wav> <word>...\n";
      return 2;
    }
    try {
      parakeet::writeWav(args[1], renderWords({args.begin() + 2, args.end()}));
    } catch (const std::exception& e) {
      std::cerr << "fixture-models: " << platform::describeException(e) << "\n";
      return 1;
    }
    std::cout << args[1] << "\n";
    return 0;
  }
  // nullopt tells the caller that args is no Unified command.
  return std::nullopt;
}

}  // namespace fixtures::unified

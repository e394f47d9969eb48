/*
 * Builds a small, deterministic model set shaped like a streaming transducer: an encoder with
 * channel, time and length caches, a decoder, a joint, an optional fused decoder_joint, and
 * tokenizer and metadata JSON. The encoder averages each word's mel band over 8-frame blocks and
 * counts onsets, carrying flags and counts in row 0 of the channel cache. The decoder keeps in row
 * 0 of c how often each word token was fed. The joint emits a word whose burst count is ahead of
 * its feed count, else blank. writeModelSet picks a geometry and writes the models; runCommand is
 * the command-line entry.
 */
#include "tools/FixtureModels/NemotronFixture.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "tools/FixtureModels/EouFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/ToolUsage.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <stdexcept>

namespace fixtures::nemotron {

namespace {

using platform::ml::format::Attributes;

// These wrappers pin literal types: nemoI64 yields int64_t and nemoDims yields
// std::vector<int64_t> for the attribute values built below.
Attributes nemoAttrs(std::initializer_list<std::pair<const std::string, platform::ml::format::AttributeValue>> l) {
  return Attributes(l);
}
int64_t nemoI64(int v) { return static_cast<int64_t>(v); }
std::vector<int64_t> nemoDims(std::initializer_list<int64_t> l) { return std::vector<int64_t>(l); }

// The word list comes from the Parakeet fixture, so both fixtures use the same words and pieces.
int nemoWordCount() { return static_cast<int>(parakeet::toneWords().size()); }
/// Decoder classes: the blank, then the words.
int nemoClasses() { return nemoWordCount() + 1; }

// First-row layout of the channel cache.
constexpr int kNemoPrevOffset = 0;
// Previous sounding flags sit at columns 0..W-1 of that row and burst counts at 32..32+W-1. The
// two ranges stay apart while W is at most 32, and encoderModel requires a row at least 32 + W
// wide.
constexpr int kNemoCountOffset = 32;

int64_t nemoProduct(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (const auto d : shape) n *= d;
  return n;
}

/// step(x) = 1 for x ≥ 0, else 0, for integer-valued x.
void nemoStep(ModelBuilder& b, const std::string& x, const std::string& out) {
  // Adding 1 and clamping to [0, 1] works because x is an integer: x = 0 gives 1, 1, 1; x = -1
  // gives 0, 0, 0; x = 3 gives 4, 4, 1. The program must already declare "nemo_one", which
  // encoderModel does.
  b.op("scale", {x}, {out + "_plus"}, nemoAttrs({{"scale", 1.0}, {"bias", 1.0}}));
  b.op("relu", {out + "_plus"}, {out + "_pos"});
  b.op("minimum", {out + "_pos", "nemo_one"}, {out});
}

/// 1 where `x` ≥ `threshold`, else 0.
void nemoAtLeast(ModelBuilder& b, const std::string& x, double threshold, const std::string& out) {
  // Flooring makes the step exact for real x. With threshold 0.5, x = 0.7 gives 0.2, floor 0, step
  // 1; x = 0.3 gives -0.2, floor -1, step 0.
  b.op("scale", {x}, {out + "_shifted"}, nemoAttrs({{"scale", 1.0}, {"bias", -threshold}}));
  b.op("floor", {out + "_shifted"}, {out + "_floor"});
  nemoStep(b, out + "_floor", out);
}

/// Replaces row 0 of a [L, 1, H] state with `row0` [1, H].
void nemoStateWithRow0(ModelBuilder& b, const SetGeometry& g, const std::string& in, const std::string& row0,
                       const std::string& out) {
  const int64_t L = g.decoderLayers, H = g.decoderHidden;
  // With one layer, row 0 is the whole state and the input is not read. Otherwise rows 1..L-1 of
  // the input follow the new row unchanged.
  if (L == 1) {
    b.op("reshape", {row0}, {out}, nemoAttrs({{"shape", nemoDims({1, 1, H})}}));
    return;
  }
  b.op("reshape", {in}, {out + "_rows"}, nemoAttrs({{"shape", nemoDims({L, H})}}));
  b.op("slice", {out + "_rows"}, {out + "_rest"},
       nemoAttrs({{"axis", nemoI64(0)}, {"begin", int64_t{1}}, {"end", L}}));
  b.op("concat", {row0, out + "_rest"}, {out + "_all"}, nemoAttrs({{"axis", nemoI64(0)}}));
  b.op("reshape", {out + "_all"}, {out}, nemoAttrs({{"shape", nemoDims({L, 1, H})}}));
}

/// "token", "h_in", "c_in" → "<p>decoder_flat" [1, H] (how often each word
/// was fed, the token fed now included), "<p>h_new", "<p>c_new".
void nemoPredictionNetwork(ModelBuilder& b, const SetGeometry& g, const std::string& p) {
  const int classes = nemoClasses();
  const int64_t L = g.decoderLayers, H = g.decoderHidden;
  std::vector<float> ids{static_cast<float>(blankId)};
  for (int w = 0; w < nemoWordCount(); ++w) ids.push_back(static_cast<float>(wordTokenId(static_cast<size_t>(w))));
  b.weight(p + "class_ids", {classes}, ids);
  // Forms a one-hot over classes without comparisons, as 1 - |class_id - token| clamped at 0.
  // Token 2 (word 1) has distance 0 at class 2 and at least 1 at every other integer id. A token
  // matching no class gives all zeros.
  b.op("reshape", {"token"}, {p + "token_flat"}, nemoAttrs({{"shape", nemoDims({1})}}));
  b.op("sub", {p + "class_ids", p + "token_flat"}, {p + "id_diff"});
  b.op("abs", {p + "id_diff"}, {p + "id_dist"});
  b.op("scale", {p + "id_dist"}, {p + "one_minus"}, nemoAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  b.op("relu", {p + "one_minus"}, {p + "one_hot"});
  b.op("reshape", {p + "one_hot"}, {p + "one_hot_row"}, nemoAttrs({{"shape", nemoDims({1, classes})}}));
  std::vector<float> place(static_cast<size_t>(H * classes), 0.0f);
  // Row w of the [H, classes] weight picks class w, so a word's one-hot lands at position w of an
  // H-wide row. Column 0 stays unused, so feeding blank adds nothing. The layout needs H ≥
  // classes.
  for (int w = 1; w < classes; ++w) place[static_cast<size_t>(w * classes + w)] = 1.0f;
  b.weight(p + "place_fed", {H, classes}, place);
  b.op("linear", {p + "one_hot_row", p + "place_fed"}, {p + "fed_row"});
  b.op("reshape", {"c_in"}, {p + "c_rows"}, nemoAttrs({{"shape", nemoDims({L, H})}}));
  b.op("slice", {p + "c_rows"}, {p + "c_row"}, nemoAttrs({{"axis", nemoI64(0)}, {"begin", int64_t{0}}, {"end", int64_t{1}}}));
  // Row 0 of c holds the running feed count per class. With this token added, decoder_flat is also
  // written back as the new c.
  b.op("add", {p + "c_row", p + "fed_row"}, {p + "decoder_flat"});
  nemoStateWithRow0(b, g, "c_in", p + "decoder_flat", p + "c_new");
  std::vector<float> marker(static_cast<size_t>(H * classes), 0.0f);
  // Unlike place_fed, this includes class 0, so h row 0 marks the last token fed, blank included.
  for (int c = 0; c < classes; ++c) marker[static_cast<size_t>(c * classes + c)] = 1.0f;
  b.weight(p + "place_marker", {H, classes}, marker);
  b.op("linear", {p + "one_hot_row", p + "place_marker"}, {p + "h_row"});
  nemoStateWithRow0(b, g, "h_in", p + "h_row", p + "h_new");
}

/// "<p>enc" [1, D] and "<p>dec" [1, H] → "logits" [1, 1, 1, 1025].
void nemoJoint(ModelBuilder& b, const Variant& v, const std::string& p) {
  const int words = nemoWordCount();
  const int classes = nemoClasses();
  // The encoder's dims 1..W carry burst counts and the decoder row's dims 1..W carry feed counts
  // for words 0..W-1, so both slices line up word by word.
  b.op("slice", {p + "enc"}, {p + "bursts"}, nemoAttrs({{"axis", nemoI64(1)}, {"begin", nemoI64(1)}, {"end", nemoI64(1 + words)}}));
  b.op("slice", {p + "dec"}, {p + "fed"}, nemoAttrs({{"axis", nemoI64(1)}, {"begin", nemoI64(1)}, {"end", nemoI64(1 + words)}}));
  b.op("sub", {p + "bursts", p + "fed"}, {p + "lead"});
  b.constant(p + "one", {1}, {1.0});
  // Clamping the lead to [0, 1] marks a word as due when it has sounded more often than it was
  // fed. Example: bursts [2, 1] and fed [1, 1] give due [1, 0] and scores [10, 20, 0] for blank,
  // word 0 and word 1, so word 0 wins. Once fed, blank's 10 wins.
  b.op("minimum", {p + "lead", p + "one"}, {p + "lead_capped"});
  b.op("relu", {p + "lead_capped"}, {p + "due"});
  b.op("scale", {p + "due"}, {p + "due_scores"}, nemoAttrs({{"scale", 20.0}}));
  std::vector<double> bonus(static_cast<size_t>(words), 0.0);
  // With neverBlank, blank scores 0 and word 0 gets 5, so word 0 beats blank even when nothing is
  // due.
  if (v.neverBlank) bonus[0] = 5.0;
  b.constant(p + "word_bonus", {1, words}, bonus);
  b.op("add", {p + "due_scores", p + "word_bonus"}, {p + "word_scores"});
  b.constant(p + "blank_score", {1, 1}, {v.neverBlank ? 0.0 : 10.0});
  b.op("concat", {p + "blank_score", p + "word_scores"}, {p + "scores"}, nemoAttrs({{"axis", nemoI64(1)}}));
  // Maps class scores into vocabulary order: row blankId takes the blank score and row
  // wordTokenId(w) takes word w's. Every other logit is 0.
  std::vector<float> place(static_cast<size_t>((vocabularySize + 1) * classes), 0.0f);
  place[static_cast<size_t>(blankId * classes)] = 1.0f;
  for (int w = 0; w < words; ++w) place[static_cast<size_t>(wordTokenId(static_cast<size_t>(w)) * classes + 1 + w)] = 1.0f;
  b.weight(p + "place_logits", {vocabularySize + 1, classes}, place);
  b.op("linear", {p + "scores", p + "place_logits"}, {p + "logits_row"});
  b.op("reshape", {p + "logits_row"}, {"logits"}, nemoAttrs({{"shape", nemoDims({1, 1, 1, vocabularySize + 1})}}));
}

void nemoOutput(ModelBuilder& b, const Variant& v, const std::string& name, ArrayDataType type, Shape shape) {
  // An omitted name is only left undeclared; the ops computing it stay in the program.
  if (!v.omitOutputs.count(name)) b.output(name, type, std::move(shape));
}

}  // namespace

SetGeometry smallGeometry(int chunkMs) {
  SetGeometry g;
  g.chunkMs = chunkMs;
  return g;
}

SetGeometry defaultGeometry(int chunkMs) {
  SetGeometry g;
  g.chunkMs = chunkMs;
  // defaultGeometry overrides these fields, while smallGeometry keeps SetGeometry's initial values
  // for them.
  g.encoderDim = 1024;
  g.decoderHidden = 640;
  g.decoderLayers = 2;
  g.cacheChannelShape = {1, 24, 70, 1024};
  g.cacheTimeShape = {1, 24, 1024, 8};
  return g;
}

// Word i is token i + 1, leaving token 0 to the "<unk>" entry of tokenizerJson.
int wordTokenId(size_t wordIndex) { return static_cast<int>(wordIndex) + 1; }

ModelBuilder encoderModel(const SetGeometry& g, const Variant& v) {
  ModelBuilder b("encoder_int8");
  const int words = nemoWordCount();
  const int N = g.chunkMelFrames(), P = g.preEncodeCache, T = g.encoderFrames();
  const int64_t D = g.encoderDim;
  // P ≥ 9 keeps the kept slice's begin, P - 9, at or above 0, and N divisible by 8 splits the
  // chunk into whole 8-frame blocks.
  if (P < 9 || N % 8 != 0 || T < 1) throw std::invalid_argument("nemotron fixture: unsupported geometry");
  const int64_t rowWidth = g.cacheChannelShape.back();
  // All leading dims are flattened: shape {1, 24, 70, 1024} gives rowWidth 1024 and 24 * 70 = 1680
  // rows.
  const int64_t rows = nemoProduct(g.cacheChannelShape) / rowWidth;
  if (rowWidth < kNemoCountOffset + words) throw std::invalid_argument("nemotron fixture: channel cache too narrow");
  b.input("mel", ArrayDataType::float32, {1, melBands, g.totalMelFrames()});
  b.input("mel_length", ArrayDataType::int32, {1});
  b.input("cache_channel", ArrayDataType::float32, g.cacheChannelShape);
  b.input("cache_time", ArrayDataType::float32, g.cacheTimeShape);
  b.input("cache_len", ArrayDataType::int32, {1});
  b.constant("nemo_one", {1}, {1.0});

  // The 8 kept frames before the chunk (the last kept one is the chunk's
  // own frame 0 seen from the previous chunk), then the chunk's frames.
  b.op("slice", {"mel"}, {"kept"}, nemoAttrs({{"axis", nemoI64(2)}, {"begin", nemoI64(P - 9)}, {"end", nemoI64(P - 1)}}));
  // Dropping the chunk's last 8 frames leaves seq with 8 + (N - 8) = N frames.
  b.op("slice", {"mel"}, {"fresh"}, nemoAttrs({{"axis", nemoI64(2)}, {"begin", nemoI64(P)}, {"end", nemoI64(P + N - 8)}}));
  b.op("concat", {"kept", "fresh"}, {"seq"}, nemoAttrs({{"axis", nemoI64(2)}}));

  const auto bands = eou::wordBands();
  std::vector<float> select(static_cast<size_t>(words * melBands * 8), 0.0f);
  for (int w = 0; w < words; ++w)
    for (int k = 0; k < 8; ++k) select[static_cast<size_t>((w * melBands + bands[static_cast<size_t>(w)]) * 8 + k)] = 0.125f;
  b.weight("band_select", {words, melBands, 8}, select);
  b.op("conv1d", {"seq", "band_select"}, {"band_means"}, nemoAttrs({{"stride", nemoI64(8)}}));
  b.weight("all_select", {1, melBands, 8}, std::vector<float>(static_cast<size_t>(melBands * 8), 1.0f / (melBands * 8)));
  b.op("conv1d", {"seq", "all_select"}, {"all_means"}, nemoAttrs({{"stride", nemoI64(8)}}));
  // A block sounds for word w when its band mean reaches soundingThreshold and exceeds the
  // all-band mean by at least contrastMargin. The product of these two 0/1 values is their AND.
  nemoAtLeast(b, "band_means", soundingThreshold, "loud");
  b.op("sub", {"band_means", "all_means"}, {"contrast"});
  nemoAtLeast(b, "contrast", contrastMargin, "distinct");
  b.op("mul", {"loud", "distinct"}, {"sounding"});  // [1, W, T]

  // The carried state: the first row of the channel cache.
  b.op("reshape", {"cache_channel"}, {"channel_rows"}, nemoAttrs({{"shape", nemoDims({rows, rowWidth})}}));
  b.op("slice", {"channel_rows"}, {"state"}, nemoAttrs({{"axis", nemoI64(0)}, {"begin", int64_t{0}}, {"end", int64_t{1}}}));
  const auto stateSlice = [&](const std::string& out, int begin) {
    b.op("slice", {"state"}, {out + "_row"}, nemoAttrs({{"axis", nemoI64(1)}, {"begin", nemoI64(begin)}, {"end", nemoI64(begin + words)}}));
    b.op("reshape", {out + "_row"}, {out}, nemoAttrs({{"shape", nemoDims({1, words, 1})}}));
  };
  stateSlice("prev_in", kNemoPrevOffset);
  stateSlice("counts_in", kNemoCountOffset);

  // Onsets: sounding now, silent on the frame before.
  if (T > 1) {
    b.op("slice", {"sounding"}, {"sounding_head"}, nemoAttrs({{"axis", nemoI64(2)}, {"begin", int64_t{0}}, {"end", nemoI64(T - 1)}}));
    b.op("concat", {"prev_in", "sounding_head"}, {"sounding_before"}, nemoAttrs({{"axis", nemoI64(2)}}));
  } else {
    b.op("identity", {"prev_in"}, {"sounding_before"});
  }
  b.op("mul", {"sounding", "sounding_before"}, {"held"});
  b.op("sub", {"sounding", "held"}, {"onsets"});
  // A grouped conv with an all-ones length-T kernel and T - 1 zeros of left padding gives each
  // block the sum of its word's onsets up to and including it. Adding counts_in carries the count
  // across chunks.
  b.weight("running_sum", {words, 1, T}, std::vector<float>(static_cast<size_t>(words * T), 1.0f));
  b.op("conv1d", {"onsets", "running_sum"}, {"onsets_so_far"},
       nemoAttrs({{"groups", nemoI64(words)}, {"padding", std::vector<int64_t>{T - 1, 0}}}));
  b.op("add", {"onsets_so_far", "counts_in"}, {"counts"});  // [1, W, T]

  // Frames: dimension 0 is 1, dimension 1 + w word w's burst count.
  b.constant("bias_row", {1, 1, T}, std::vector<double>(static_cast<size_t>(T), 1.0));
  // Row 0 of features is all ones and rows 1..W hold the counts. place_features copies these W + 1
  // values into the first W + 1 of D dims, so D must be at least W + 1.
  b.op("concat", {"bias_row", "counts"}, {"features"}, nemoAttrs({{"axis", nemoI64(1)}}));
  b.op("transpose", {"features"}, {"features_t"}, nemoAttrs({{"perm", nemoDims({0, 2, 1})}}));
  std::vector<float> place(static_cast<size_t>(D * (words + 1)), 0.0f);
  for (int k = 0; k <= words; ++k) place[static_cast<size_t>(k * (words + 1) + k)] = 1.0f;
  b.weight("place_features", {D, words + 1}, place);
  b.op("linear", {"features_t", "place_features"}, {"encoded_t"});
  b.op("transpose", {"encoded_t"}, {"encoded_raw"}, nemoAttrs({{"perm", nemoDims({0, 2, 1})}}));
  // With zeroEncoder every burst count reaches the joint as 0, so no word ever becomes due.
  b.op("scale", {"encoded_raw"}, {"encoded"}, nemoAttrs({{"scale", v.zeroEncoder ? 0.0 : 1.0}}));

  // The new state row: the last frame's sounding and the counts.
  b.op("slice", {"sounding"}, {"sounding_last"}, nemoAttrs({{"axis", nemoI64(2)}, {"begin", nemoI64(T - 1)}, {"end", nemoI64(T)}}));
  b.op("slice", {"counts"}, {"counts_last"}, nemoAttrs({{"axis", nemoI64(2)}, {"begin", nemoI64(T - 1)}, {"end", nemoI64(T)}}));
  b.op("concat", {"sounding_last", "counts_last"}, {"new_values"}, nemoAttrs({{"axis", nemoI64(1)}}));
  b.op("reshape", {"new_values"}, {"new_values_row"}, nemoAttrs({{"shape", nemoDims({1, 2 * words})}}));
  // state_slots routes value w to column kNemoPrevOffset + w and value W + w to column
  // kNemoCountOffset + w. state_keep zeroes exactly those columns, so the sum replaces them and
  // leaves the rest of row 0 as it came in.
  std::vector<float> slots(static_cast<size_t>(rowWidth * 2 * words), 0.0f);
  std::vector<float> keep(static_cast<size_t>(rowWidth), 1.0f);
  for (int w = 0; w < words; ++w) {
    slots[static_cast<size_t>((kNemoPrevOffset + w) * 2 * words + w)] = 1.0f;
    slots[static_cast<size_t>((kNemoCountOffset + w) * 2 * words + words + w)] = 1.0f;
    keep[static_cast<size_t>(kNemoPrevOffset + w)] = 0.0f;
    keep[static_cast<size_t>(kNemoCountOffset + w)] = 0.0f;
  }
  b.weight("state_slots", {rowWidth, 2 * words}, slots);
  b.weight("state_keep", {1, rowWidth}, keep);
  b.op("linear", {"new_values_row", "state_slots"}, {"state_placed"});
  b.op("mul", {"state", "state_keep"}, {"state_kept"});
  b.op("add", {"state_kept", "state_placed"}, {"new_state"});
  if (rows > 1) {
    b.op("slice", {"channel_rows"}, {"other_rows"}, nemoAttrs({{"axis", nemoI64(0)}, {"begin", int64_t{1}}, {"end", rows}}));
    b.op("concat", {"new_state", "other_rows"}, {"new_rows"}, nemoAttrs({{"axis", nemoI64(0)}}));
  } else {
    b.op("identity", {"new_state"}, {"new_rows"});
  }
  b.op("reshape", {"new_rows"}, {"cache_channel_out"}, nemoAttrs({{"shape", g.cacheChannelShape}}));
  b.op("identity", {"cache_time"}, {"cache_time_out"});
  b.constant("frames_per_chunk", {1}, {static_cast<double>(T)});
  b.constant("cache_frames", {1}, {static_cast<double>(g.cacheChannelShape.size() > 2 ? g.cacheChannelShape[2] : 1)});
  // The length grows by T and is capped at the channel cache's dim 2, or at 1 if it has no dim 2.
  // Example: 65 + 7 with dim 70 gives 70.
  b.op("add", {"cache_len", "frames_per_chunk"}, {"len_grown"});
  b.op("minimum", {"len_grown", "cache_frames"}, {"len_capped"});
  b.op("cast", {"len_capped"}, {"cache_len_out"}, nemoAttrs({{"dataType", std::string("int32")}}));

  nemoOutput(b, v, "encoded", ArrayDataType::float32, {1, D, T});
  nemoOutput(b, v, "cache_channel_out", ArrayDataType::float32, g.cacheChannelShape);
  nemoOutput(b, v, "cache_time_out", ArrayDataType::float32, g.cacheTimeShape);
  nemoOutput(b, v, "cache_len_out", ArrayDataType::int32, {1});
  b.metadata("fixture", "nemotron-tone-language");
  return b;
}

ModelBuilder decoderModel(const SetGeometry& g, const Variant& v) {
  ModelBuilder b("decoder");
  const int64_t L = g.decoderLayers, H = g.decoderHidden;
  b.input("token", ArrayDataType::int32, {1, 1});
  b.input("token_length", ArrayDataType::int32, {1});
  b.input("h_in", ArrayDataType::float32, {L, 1, H});
  b.input("c_in", ArrayDataType::float32, {L, 1, H});
  // With an empty prefix, the network's results are plain decoder_flat, h_new and c_new.
  nemoPredictionNetwork(b, g, "");
  b.op("reshape", {"decoder_flat"}, {"decoder_out"}, nemoAttrs({{"shape", nemoDims({1, H, 1})}}));
  b.op("identity", {"h_new"}, {"h_out"});
  b.op("identity", {"c_new"}, {"c_out"});
  nemoOutput(b, v, "decoder_out", ArrayDataType::float32, {1, H, 1});
  nemoOutput(b, v, "h_out", ArrayDataType::float32, {L, 1, H});
  nemoOutput(b, v, "c_out", ArrayDataType::float32, {L, 1, H});
  b.metadata("fixture", "nemotron-tone-language");
  return b;
}

ModelBuilder jointModel(const SetGeometry& g, const Variant& v) {
  ModelBuilder b("joint");
  b.input("encoder", ArrayDataType::float32, {1, g.encoderDim, 1});
  b.input("decoder", ArrayDataType::float32, {1, g.decoderHidden, 1});
  // Flattening to [1, D] and [1, H] gives nemoJoint rows to slice along axis 1.
  b.op("reshape", {"encoder"}, {"enc"}, nemoAttrs({{"shape", nemoDims({1, g.encoderDim})}}));
  b.op("reshape", {"decoder"}, {"dec"}, nemoAttrs({{"shape", nemoDims({1, g.decoderHidden})}}));
  nemoJoint(b, v, "");
  nemoOutput(b, v, "logits", ArrayDataType::float32, {1, 1, 1, vocabularySize + 1});
  b.metadata("fixture", "nemotron-tone-language");
  return b;
}

ModelBuilder fusedModel(const SetGeometry& g, const Variant& v) {
  ModelBuilder b("decoder_joint");
  const int64_t L = g.decoderLayers, H = g.decoderHidden;
  b.input("token", ArrayDataType::int32, {1, 1});
  b.input("token_length", ArrayDataType::int32, {1});
  b.input("h_in", ArrayDataType::float32, {L, 1, H});
  b.input("c_in", ArrayDataType::float32, {L, 1, H});
  b.input("encoder", ArrayDataType::float32, {1, g.encoderDim, 1});
  // The pn_ prefix keeps the network's value and weight names apart from the joint's, which has no
  // prefix, within one program.
  nemoPredictionNetwork(b, g, "pn_");
  b.op("reshape", {"encoder"}, {"enc"}, nemoAttrs({{"shape", nemoDims({1, g.encoderDim})}}));
  b.op("identity", {"pn_decoder_flat"}, {"dec"});
  nemoJoint(b, v, "");
  b.op("identity", {"pn_h_new"}, {"h_out"});
  b.op("identity", {"pn_c_new"}, {"c_out"});
  nemoOutput(b, v, "logits", ArrayDataType::float32, {1, 1, 1, vocabularySize + 1});
  nemoOutput(b, v, "h_out", ArrayDataType::float32, {L, 1, H});
  nemoOutput(b, v, "c_out", ArrayDataType::float32, {L, 1, H});
  b.metadata("fixture", "nemotron-tone-language");
  return b;
}

std::string tokenizerJson() {
  // ordered_json keeps insertion order: "0" first, then the words in list order.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["0"] = "<unk>";
  const auto& words = parakeet::toneWords();
  for (size_t i = 0; i < words.size(); ++i) object[std::to_string(wordTokenId(i))] = words[i].piece;
  return object.dump();
}

std::string metadataJson(const SetGeometry& g) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m["sample_rate"] = 16000;
  m["mel_features"] = melBands;
  m["chunk_mel_frames"] = g.chunkMelFrames();
  m["chunk_ms"] = g.chunkMs;
  m["pre_encode_cache"] = g.preEncodeCache;
  m["total_mel_frames"] = g.totalMelFrames();
  m["vocab_size"] = vocabularySize;
  m["blank_idx"] = blankId;
  m["encoder_dim"] = g.encoderDim;
  m["decoder_hidden"] = g.decoderHidden;
  m["decoder_layers"] = g.decoderLayers;
  m["cache_channel_shape"] = g.cacheChannelShape;
  m["cache_time_shape"] = g.cacheTimeShape;
  return m.dump(2);
}

void writeModelSet(const std::filesystem::path& folder, int chunkMs, const Variant& v) {
  // Without metadata.json the models take defaultGeometry's sizes; with it, smallGeometry's.
  const SetGeometry g = v.withMetadata ? smallGeometry(chunkMs) : defaultGeometry(chunkMs);
  // create_directories also creates folder itself. The encoder goes into its own subfolder and the
  // other models directly into folder.
  std::filesystem::create_directories(folder / "encoder");
  encoderModel(g, v).writeCompiled(folder / "encoder");
  decoderModel(g, v).writeCompiled(folder);
  jointModel(g, v).writeCompiled(folder);
  if (v.fused) fusedModel(g, v).writeCompiled(folder);
  platform::files::writeAtomically(folder / "tokenizer.json", tokenizerJson());
  if (v.withMetadata) platform::files::writeAtomically(folder / "metadata.json", metadataJson(g));
}

std::optional<int> runCommand(const std::vector<std::string>& args) {
  // nullopt means the arguments name some other command.
  if (args.empty() || args[0] != "nemotron") return std::nullopt;
  Variant v;
  std::vector<std::string> rest;
  for (size_t i = 1; i < args.size(); ++i) {
    // Flags may appear anywhere; everything else is positional.
    if (args[i] == "--no-metadata") v.withMetadata = false;
    else if (args[i] == "--separate") v.fused = false;
    else rest.push_back(args[i]);
  }
  constexpr std::string_view usage =
      "usage: fixture-models nemotron <2240|1120|560> <folder> [--no-metadata] [--separate]\n";
  // The chunk size is checked before the argument count, so a bad size gets its own message even
  // when other arguments are missing.
  if (!rest.empty() && rest[0] != "2240" && rest[0] != "1120" && rest[0] != "560") {
    return tools::usageError(usage, "fixture-models",
                             tools::unknownValue("Nemotron chunk size", rest[0], {"2240", "1120", "560"}));
  }
  if (rest.size() != 2) return tools::usageError(usage);
  try {
    // std::stoi only sees one of the three accepted strings. Any exception while writing is
    // printed, and the command returns 1.
    writeModelSet(rest[1], std::stoi(rest[0]), v);
  } catch (const std::exception& e) {
    std::cerr << "fixture-models: " << platform::describeException(e) << "\n";
    return 1;
  }
  std::cout << rest[1] << "\n";
  return 0;
}

}  // namespace fixtures::nemotron

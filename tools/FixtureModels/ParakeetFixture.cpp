#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "tools/FixtureModels/MilProgramWriter.hpp"
#include "tools/ToolUsage.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace fixtures::parakeet {

namespace {

using platform::ml::ArrayDataType;
using platform::ml::Shape;
using platform::ml::ShapeConstraint;
using platform::ml::format::Attributes;

constexpr int kDecoderHidden = 640;
constexpr int kMaxSamples = 480000;
constexpr int kSampleRate = 16000;
constexpr int kFFT = 512;

// The mel scale of the runtime's front end.
double mel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double hz(double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); }
double melCenter(int bin, int bins) {
  return hz(mel(kSampleRate / 2.0) * (bin + 1) / static_cast<double>(bins + 1));
}

/// The mel band whose centre lies nearest to `frequency`.
int nearestBin(double frequency, int bins) {
  int best = 0;
  double bestDistance = 1e30;
  for (int m = 0; m < bins; ++m) {
    const double d = std::fabs(melCenter(m, bins) - frequency);
    if (d < bestDistance) {
      bestDistance = d;
      best = m;
    }
  }
  return best;
}

ShapeConstraint range(std::vector<std::pair<int64_t, int64_t>> ranges) {
  ShapeConstraint c;
  c.kind = ShapeConstraint::Kind::range;
  c.sizeRanges = std::move(ranges);
  return c;
}

Attributes attrs(std::initializer_list<std::pair<const std::string, platform::ml::format::AttributeValue>> l) {
  return Attributes(l);
}

int64_t i64(int v) { return static_cast<int64_t>(v); }

/// Adds the log-mel front end: "audio_signal", "audio_length" → "mel", "mel_length".
void addFrontEnd(ModelBuilder& b, const Layout& l) {
  b.input("audio_signal", ArrayDataType::float32, {1, kMaxSamples / 2}, range({{1, 1}, {1, kMaxSamples}}));
  b.input("audio_length", ArrayDataType::int32, {1});
  b.op("log_mel", {"audio_signal", "audio_length"}, {"mel", "mel_frames"},
       attrs({{"sampleRate", i64(kSampleRate)},
              {"nFFT", i64(kFFT)},
              {"winLength", i64(400)},
              {"hopLength", i64(160)},
              {"nMels", i64(l.melBins)},
              {"center", true}}));
  b.op("identity", {"mel_frames"}, {"mel_length"});
}

/// Adds the encoder: "mel", "mel_length" → "encoder", "encoder_length".
void addEncoder(ModelBuilder& b, const Layout& l) {
  const int classes = classCount();
  const int bins = l.melBins;
  // Average of 8 mel frames in each word's band; a constant for the blank.
  std::vector<float> select(static_cast<size_t>(classes * bins * 8), 0.0f);
  std::vector<float> bias(static_cast<size_t>(classes), 0.0f);
  bias[0] = blankThreshold;
  for (size_t w = 0; w < toneWords().size(); ++w) {
    const int c = static_cast<int>(w) + 1;
    const int m = nearestBin(toneWords()[w].frequencyHz, bins);
    for (int k = 0; k < 8; ++k) select[static_cast<size_t>((c * bins + m) * 8 + k)] = 1.0f / 8.0f;
  }
  b.weight("band_select", {classes, bins, 8}, select);
  b.weight("band_bias", {classes}, bias);
  b.op("conv1d", {"mel", "band_select", "band_bias"}, {"scores"},
       attrs({{"stride", i64(8)}, {"padding", std::vector<int64_t>{0, 7}}}));
  b.op("transpose", {"scores"}, {"scores_t"}, attrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));

  // How many bursts of each word have begun up to each frame. A word sounds
  // on a frame when its score is above the blank's threshold; a burst begins
  // where it sounds and did not on the frame before (in front of the window
  // counts as silent). Both tests are steep sigmoids, so a burst adds about
  // 1 even when its rise is spread over two frames.
  std::vector<float> previous(static_cast<size_t>(classes * bins * 16), 0.0f);
  for (int c = 1; c < classes; ++c)
    for (int m = 0; m < bins; ++m)
      for (int k = 0; k < 8; ++k)
        previous[static_cast<size_t>((c * bins + m) * 16 + k)] = select[static_cast<size_t>((c * bins + m) * 8 + k)];
  b.weight("band_select_previous", {classes, bins, 16}, previous);
  b.op("conv1d", {"mel", "band_select_previous"}, {"previous_scores"},
       attrs({{"stride", i64(8)}, {"padding", std::vector<int64_t>{8, 7}}}));
  const double steep = 50.0;
  const double threshold = static_cast<double>(blankThreshold);
  b.op("scale", {"scores"}, {"sounding_logit"}, attrs({{"scale", steep}, {"bias", -steep * threshold}}));
  b.op("sigmoid", {"sounding_logit"}, {"sounding"});
  b.op("scale", {"previous_scores"}, {"silent_before_logit"}, attrs({{"scale", -steep}, {"bias", steep * threshold}}));
  b.op("sigmoid", {"silent_before_logit"}, {"silent_before"});
  b.op("mul", {"sounding", "silent_before"}, {"onsets_all"});
  std::vector<float> wordsOnly(static_cast<size_t>(classes), 1.0f);
  wordsOnly[0] = 0.0f;
  b.weight("words_only", {1, classes, 1}, wordsOnly);
  b.op("mul", {"onsets_all", "words_only"}, {"onsets"});
  // The run of each word up to each frame: how many of its bursts have
  // begun since the last burst of any other word began (within the window;
  // in front of it counts as silent). The run, not a count since the window
  // began, is what the decoder's state can be compared with when it is
  // carried from one window into the next: a window sees every run that ends
  // in it, but not every earlier burst that the state has been fed.
  //
  // Frame numbers 1...T come from a running sum of ones: one causal kernel
  // per class, as long as the longest encoder output.
  const int64_t longest = 376;
  b.weight("running_sum", {classes, 1, longest}, std::vector<float>(static_cast<size_t>(classes * longest), 1.0f));
  b.op("scale", {"onsets"}, {"frame_ones"}, attrs({{"scale", 0.0}, {"bias", 1.0}}));
  b.op("conv1d", {"frame_ones", "running_sum"}, {"frame_index"},
       attrs({{"groups", i64(classes)}, {"padding", std::vector<int64_t>{longest - 1, 0}}}));
  // Frames where another word's burst begins (a rise spread over two frames
  // marks both), weighted by their number.
  b.op("reduce_sum", {"onsets"}, {"onsets_total"}, attrs({{"axis", i64(1)}, {"keepDims", true}}));
  b.op("sub", {"onsets_total", "onsets"}, {"other_onsets"});
  b.op("scale", {"other_onsets"}, {"other_logit"}, attrs({{"scale", steep}, {"bias", -steep * 0.3}}));
  b.op("sigmoid", {"other_logit"}, {"other_marked"});
  b.op("mul", {"other_marked", "frame_index"}, {"other_at"});
  // [1, C, f, g]: frame g lies at or before frame f.
  b.op("reshape", {"frame_index"}, {"index_f"}, attrs({{"shape", std::vector<int64_t>{1, classes, -1, 1}}}));
  b.op("reshape", {"frame_index"}, {"index_g"}, attrs({{"shape", std::vector<int64_t>{1, classes, 1, -1}}}));
  b.op("sub", {"index_f", "index_g"}, {"f_minus_g"});
  b.op("scale", {"f_minus_g"}, {"causal_logit"}, attrs({{"scale", steep}, {"bias", steep * 0.5}}));
  b.op("sigmoid", {"causal_logit"}, {"causal"});
  // The last frame up to f where another word began (0 when none did).
  b.op("reshape", {"other_at"}, {"other_at_g"}, attrs({{"shape", std::vector<int64_t>{1, classes, 1, -1}}}));
  b.op("mul", {"other_at_g", "causal"}, {"other_before"});
  b.op("reduce_max", {"other_before"}, {"last_other"}, attrs({{"axis", i64(3)}, {"keepDims", true}}));
  // The word's own bursts after that frame and up to f.
  b.op("sub", {"index_g", "last_other"}, {"g_after"});
  b.op("scale", {"g_after"}, {"after_logit"}, attrs({{"scale", steep}, {"bias", -steep * 0.5}}));
  b.op("sigmoid", {"after_logit"}, {"after_other"});
  b.op("reshape", {"onsets"}, {"onsets_g"}, attrs({{"shape", std::vector<int64_t>{1, classes, 1, -1}}}));
  b.op("mul", {"onsets_g", "causal"}, {"own_before"});
  b.op("mul", {"own_before", "after_other"}, {"own_in_run"});
  b.op("reduce_sum", {"own_in_run"}, {"runs4"}, attrs({{"axis", i64(3)}, {"keepDims", false}}));
  b.op("identity", {"runs4"}, {"bursts"});
  b.op("transpose", {"bursts"}, {"bursts_t"}, attrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));

  // Class c goes to encoder dimension c and its run to dimension
  // burstCountOffset + c; the rest of the frame stays 0.
  std::vector<float> place(static_cast<size_t>(l.encoderHiddenSize * classes), 0.0f);
  std::vector<float> placeBursts(place.size(), 0.0f);
  for (int c = 0; c < classes; ++c) {
    place[static_cast<size_t>(c * classes + c)] = 1.0f;
    placeBursts[static_cast<size_t>((burstCountOffset + c) * classes + c)] = 1.0f;
  }
  b.weight("place", {l.encoderHiddenSize, classes}, place);
  b.weight("place_bursts", {l.encoderHiddenSize, classes}, placeBursts);
  b.op("linear", {"scores_t", "place"}, {"scores_h"});
  b.op("linear", {"bursts_t", "place_bursts"}, {"bursts_h"});
  if (l.encoderTimeMajor) {
    b.op("add", {"scores_h", "bursts_h"}, {"encoder"});
  } else {
    b.op("add", {"scores_h", "bursts_h"}, {"encoder_t"});
    b.op("transpose", {"encoder_t"}, {"encoder"}, attrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  }
  b.constant("eight", {1}, {8.0});
  b.op("div", {"mel_length", "eight"}, {"frames_f"});
  b.op("ceil", {"frames_f"}, {"frames_c"});
  b.op("cast", {"frames_c"}, {"encoder_length"}, attrs({{"dataType", std::string("int32")}}));
  const Shape encoderShape = l.encoderTimeMajor ? Shape{1, 188, l.encoderHiddenSize}
                                                : Shape{1, l.encoderHiddenSize, 188};
  b.output("encoder", ArrayDataType::float32, encoderShape);
  b.output("encoder_length", ArrayDataType::int32, {1});
}

/// One gated recurrent layer over vectors of 640 values.
void addCell(ModelBuilder& b, const std::string& p, const std::string& x, const std::string& h,
             const std::string& c, float inputGain, float candidateGain) {
  const int classes = classCount();
  auto vec = [&](const std::string& name, float active, float rest) {
    std::vector<float> v(kDecoderHidden, rest);
    for (int i = 0; i < classes; ++i) v[static_cast<size_t>(i)] = active;
    b.weight(p + name, {kDecoderHidden}, v);
  };
  vec("Ai", inputGain, 0.0f);
  vec("Bi", -3.0f, -3.0f);
  vec("Uf", 0.5f, 0.5f);
  vec("Bf", -4.0f, -4.0f);
  vec("Ag", candidateGain, 0.0f);
  vec("Bo", 6.0f, 6.0f);
  b.op("mul", {x, p + "Ai"}, {p + "xi"});
  b.op("add", {p + "xi", p + "Bi"}, {p + "zi"});
  b.op("sigmoid", {p + "zi"}, {p + "i"});
  b.op("mul", {h, p + "Uf"}, {p + "hf"});
  b.op("add", {p + "hf", p + "Bf"}, {p + "zf"});
  b.op("sigmoid", {p + "zf"}, {p + "f"});
  b.op("mul", {x, p + "Ag"}, {p + "zg"});
  b.op("tanh", {p + "zg"}, {p + "g"});
  b.op("sigmoid", {p + "Bo"}, {p + "o"});
  b.op("mul", {p + "f", c}, {p + "fc"});
  b.op("mul", {p + "i", p + "g"}, {p + "ig"});
  b.op("add", {p + "fc", p + "ig"}, {p + "c_new"});
  b.op("tanh", {p + "c_new"}, {p + "tc"});
  b.op("mul", {p + "o", p + "tc"}, {p + "h_new"});
}

std::string wordText(const ToneWord& w) { return w.text; }

}  // namespace

std::string versionName(Version version) {
  switch (version) {
    case Version::v2: return "v2";
    case Version::v3: return "v3";
    case Version::tdtCtc110m: return "tdtCtc110m";
    case Version::tdtJa: return "tdtJa";
  }
  return "v2";
}

namespace {
constexpr Version kVersions[] = {Version::v2, Version::v3, Version::tdtCtc110m, Version::tdtJa};
}  // namespace

std::optional<Version> versionNamed(const std::string& name) {
  for (Version v : kVersions) {
    if (versionName(v) == name) return v;
  }
  return std::nullopt;
}

const std::vector<ToneWord>& toneWords() {
  static const std::vector<ToneWord> words = [] {
    const char* marker = "\xE2\x96\x81";
    const std::vector<std::pair<std::string, std::string>> names = {
        {"zero", std::string(marker) + "zero"},   {"one", std::string(marker) + "one"},
        {"two", std::string(marker) + "two"},     {"three", std::string(marker) + "three"},
        {"four", std::string(marker) + "four"},   {"five", std::string(marker) + "five"},
        {"six", std::string(marker) + "six"},     {"seven", std::string(marker) + "seven"},
        {"eight", std::string(marker) + "eight"}, {"nine", std::string(marker) + "nine"},
        {"yes", std::string(marker) + "yes"},     {"no", std::string(marker) + "no"},
        {"period", "."},
        {"da", std::string(marker) + "\xD0\xB4\xD0\xB0"},  // да
        {"the", std::string(marker) + "the"},
    };
    std::vector<ToneWord> out;
    // Centres of every fourth band of an 80-band mel scale, 286 Hz to 4.9 kHz.
    for (size_t i = 0; i < names.size(); ++i) {
      out.push_back({names[i].first, names[i].second, melCenter(10 + 4 * static_cast<int>(i), 80)});
    }
    return out;
  }();
  return words;
}

std::optional<size_t> wordIndex(const std::string& text) {
  const auto& words = toneWords();
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].text == text) return i;
  }
  return std::nullopt;
}

int classCount() { return static_cast<int>(toneWords().size()) + 1; }

Layout layout(Version version) {
  switch (version) {
    case Version::v2:
      return {version, 1024, 1024, 2, 80, false, false, false, false, "Preprocessor.mlmodelc",
              {"Encoder.mlmodelc"}, "Decoder.mlmodelc", "JointDecision.mlmodelc",
              "parakeet_vocab.json"};
    case Version::v3:
      return {version, 8192, 1024, 2, 128, false, true, true, true, "Preprocessor.mlmodelc",
              {"Encoder.mlmodelc", "EncoderInt4.mlmodelc"}, "Decoder.mlmodelc",
              "JointDecisionv3.mlmodelc", "parakeet_vocab.json"};
    case Version::tdtCtc110m:
      return {version, 1024, 512, 1, 80, true, false, false, false, "Preprocessor.mlmodelc", {},
              "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"};
    case Version::tdtJa:
      return {version, 3072, 1024, 2, 80, false, false, false, false, "Preprocessor.mlmodelc",
              {"Encoder.mlmodelc"}, "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"};
  }
  throw std::invalid_argument("unknown version");
}

int tokenId(Version version, size_t index) {
  if (version == Version::v3) {
    // Punctuation, a blocklisted English word and a Cyrillic word sit at the
    // ids the v3 rules know.
    const std::string& text = toneWords().at(index).text;
    if (text == "period") return 7883;
    if (text == "the") return 506;
    if (text == "da") return 3000;
  }
  return static_cast<int>(index) + 1;
}

std::vector<int> classTokenIds(Version version) {
  std::vector<int> ids{layout(version).blankId};
  for (size_t i = 0; i < toneWords().size(); ++i) ids.push_back(tokenId(version, i));
  return ids;
}

ModelBuilder preprocessorModel(const Layout& l) {
  ModelBuilder b("Preprocessor");
  addFrontEnd(b, l);
  b.output("mel", ArrayDataType::float32, {1, l.melBins, 1501});
  b.output("mel_length", ArrayDataType::int32, {1});
  if (l.fusedEncoder) addEncoder(b, l);
  b.metadata("fixture", "parakeet-tone-language");
  return b;
}

ModelBuilder encoderModel(const Layout& l, const std::string& name) {
  ModelBuilder b(name);
  b.input("mel", ArrayDataType::float32, {1, l.melBins, 1501}, range({{1, 1}, {l.melBins, l.melBins}, {1, 3001}}));
  b.input("mel_length", ArrayDataType::int32, {1});
  addEncoder(b, l);
  b.metadata("fixture", "parakeet-tone-language");
  return b;
}

ModelBuilder decoderModel(const Layout& l) {
  const std::string name = l.decoderFile.substr(0, l.decoderFile.find('.'));
  ModelBuilder b(name);
  const int classes = classCount();
  const int layers = l.decoderLayers;
  b.input("targets", ArrayDataType::int32, {1, 1});
  b.input("target_length", ArrayDataType::int32, {1});
  b.input("h_in", ArrayDataType::float32, {layers, 1, kDecoderHidden});
  b.input("c_in", ArrayDataType::float32, {layers, 1, kDecoderHidden});

  // One-hot of the fed token over the classes: relu(1 - |id - class id|).
  std::vector<float> ids;
  for (int id : classTokenIds(l.version)) ids.push_back(static_cast<float>(id));
  b.weight("class_ids", {classes}, ids);
  b.op("sub", {"class_ids", "targets"}, {"id_diff"});
  b.op("abs", {"id_diff"}, {"id_dist"});
  b.op("scale", {"id_dist"}, {"one_minus"}, attrs({{"scale", -1.0}, {"bias", 1.0}}));
  b.op("relu", {"one_minus"}, {"one_hot"});
  std::vector<float> embed(static_cast<size_t>(kDecoderHidden * classes), 0.0f);
  for (int c = 0; c < classes; ++c) embed[static_cast<size_t>(c * classes + c)] = 1.0f;
  b.weight("embedding", {kDecoderHidden, classes}, embed);
  b.op("linear", {"one_hot", "embedding"}, {"x0_row"});
  b.op("reshape", {"x0_row"}, {"x0"}, attrs({{"shape", std::vector<int64_t>{kDecoderHidden}}}));

  // Dimensions [from, from + classes) of a 640-vector replaced by `values`.
  const auto withCounts = [&](const std::string& vector, const std::string& values, const std::string& out) {
    b.op("slice", {vector}, {out + "_head"}, attrs({{"axis", i64(0)}, {"begin", i64(0)}, {"end", i64(fedCountOffset)}}));
    b.op("slice", {vector}, {out + "_tail"},
         attrs({{"axis", i64(0)}, {"begin", i64(fedCountOffset + classes)}, {"end", i64(kDecoderHidden)}}));
    b.op("concat", {out + "_head", values, out + "_tail"}, {out}, attrs({{"axis", i64(0)}}));
  };

  std::vector<std::string> hs, cs;
  std::string x = "x0";
  std::string fedCounts;
  for (int layer = 0; layer < layers; ++layer) {
    const std::string p = "l" + std::to_string(layer) + "_";
    b.op("slice", {"h_in"}, {p + "h3"}, attrs({{"axis", i64(0)}, {"begin", i64(layer)}, {"end", i64(layer + 1)}}));
    b.op("slice", {"c_in"}, {p + "c3"}, attrs({{"axis", i64(0)}, {"begin", i64(layer)}, {"end", i64(layer + 1)}}));
    b.op("reshape", {p + "h3"}, {p + "h"}, attrs({{"shape", std::vector<int64_t>{kDecoderHidden}}}));
    b.op("reshape", {p + "c3"}, {p + "c"}, attrs({{"shape", std::vector<int64_t>{kDecoderHidden}}}));
    addCell(b, p, x, p + "h", p + "c", layer == 0 ? 6.0f : 8.0f, layer == 0 ? 3.0f : 4.0f);
    std::string cellOut = p + "c_new";
    if (layer == 0) {
      // Layer 0's cell also counts the run of the token fed: how many times
      // in a row it has been fed (1 for a token after another one); every
      // other class's run is 0.
      b.op("slice", {p + "c"}, {"fed_before"},
           attrs({{"axis", i64(0)}, {"begin", i64(fedCountOffset)}, {"end", i64(fedCountOffset + classes)}}));
      b.op("reshape", {"one_hot"}, {"one_hot_flat"}, attrs({{"shape", std::vector<int64_t>{classes}}}));
      b.weight("run_step", {classes}, std::vector<float>(static_cast<size_t>(classes), 1.0f));
      b.op("add", {"fed_before", "run_step"}, {"fed_longer"});
      b.op("mul", {"fed_longer", "one_hot_flat"}, {"fed_counts"});
      withCounts(p + "c_new", "fed_counts", p + "c_counted");
      cellOut = p + "c_counted";
      fedCounts = "fed_counts";
    }
    b.op("reshape", {p + "h_new"}, {p + "h_out3"}, attrs({{"shape", std::vector<int64_t>{1, 1, kDecoderHidden}}}));
    b.op("reshape", {cellOut}, {p + "c_out3"}, attrs({{"shape", std::vector<int64_t>{1, 1, kDecoderHidden}}}));
    hs.push_back(p + "h_out3");
    cs.push_back(p + "c_out3");
    x = p + "h_new";
  }
  // The output marks the last token fed and carries the counts.
  withCounts(x, fedCounts, "decoder_flat");
  x = "decoder_flat";
  if (layers == 1) {
    b.op("identity", {hs[0]}, {"h_out"});
    b.op("identity", {cs[0]}, {"c_out"});
  } else {
    b.op("concat", hs, {"h_out"}, attrs({{"axis", i64(0)}}));
    b.op("concat", cs, {"c_out"}, attrs({{"axis", i64(0)}}));
  }
  const Shape decoderShape = l.decoderTimeMajor ? Shape{1, 1, kDecoderHidden} : Shape{1, kDecoderHidden, 1};
  b.op("reshape", {x}, {"decoder"}, attrs({{"shape", std::vector<int64_t>(decoderShape.begin(), decoderShape.end())}}));
  b.output("decoder", ArrayDataType::float32, decoderShape);
  b.output("h_out", ArrayDataType::float32, {layers, 1, kDecoderHidden});
  b.output("c_out", ArrayDataType::float32, {layers, 1, kDecoderHidden});
  b.metadata("fixture", "parakeet-tone-language");
  return b;
}

ModelBuilder jointModel(const Layout& l) {
  const std::string name = l.jointFile.substr(0, l.jointFile.find('.'));
  ModelBuilder b(name);
  const int classes = classCount();
  const int64_t h = l.encoderHiddenSize;
  b.input("encoder_step", ArrayDataType::float32, {1, h, 1});
  b.input("decoder_step", ArrayDataType::float32, {1, kDecoderHidden, 1});
  b.op("reshape", {"encoder_step"}, {"enc"}, attrs({{"shape", std::vector<int64_t>{1, h}}}));
  b.op("slice", {"enc"}, {"enc_scores"}, attrs({{"axis", i64(1)}, {"begin", i64(0)}, {"end", i64(classes)}}));
  b.op("slice", {"enc"}, {"enc_durations"},
       attrs({{"axis", i64(1)}, {"begin", i64(durationVoteOffset)}, {"end", i64(durationVoteOffset + durationClassCount)}}));
  b.op("reshape", {"decoder_step"}, {"dec"}, attrs({{"shape", std::vector<int64_t>{1, kDecoderHidden}}}));
  b.op("slice", {"dec"}, {"dec_marks"}, attrs({{"axis", i64(1)}, {"begin", i64(0)}, {"end", i64(classes)}}));
  b.op("scale", {"dec_marks"}, {"dec_term"}, attrs({{"scale", -0.5}}));
  // A transducer's joint conditions on what the decoder has been fed: a word
  // is not due while its run in the audio (bursts since another word began)
  // equals the run of it the decoder has just been fed. Once fed, the word
  // in progress gives the blank, so it is not said twice from one burst,
  // while a repetition's new burst makes it due again. A decoder state
  // carried in from an earlier window holds the run of the word it ended
  // on, which the next window's audio may not show in full (it may have
  // been fed more often than the window has bursts of it): as in a real
  // model, the audio is said again then, and the overlap removal of the
  // caller finds it. A word loses notDuePenalty for each missing unit of
  // distance from that equality below 1.
  b.op("slice", {"enc"}, {"enc_bursts"},
       attrs({{"axis", i64(1)}, {"begin", i64(burstCountOffset)}, {"end", i64(burstCountOffset + classes)}}));
  b.op("slice", {"dec"}, {"dec_fed"},
       attrs({{"axis", i64(1)}, {"begin", i64(fedCountOffset)}, {"end", i64(fedCountOffset + classes)}}));
  b.op("sub", {"enc_bursts", "dec_fed"}, {"lead"});
  b.op("abs", {"lead"}, {"lead_size"});
  b.op("scale", {"lead_size"}, {"lead_missing"}, attrs({{"scale", -1.0}, {"bias", 1.0}}));
  b.op("relu", {"lead_missing"}, {"not_due"});
  std::vector<float> wordsOnly(static_cast<size_t>(classes), 1.0f);
  wordsOnly[0] = 0.0f;
  b.weight("words_only", {1, classes}, wordsOnly);
  b.op("mul", {"not_due", "words_only"}, {"words_not_due"});
  b.op("scale", {"words_not_due"}, {"due_term"}, attrs({{"scale", -static_cast<double>(notDuePenalty)}}));
  b.op("add", {"enc_scores", "dec_term"}, {"scores_fed"});
  b.op("add", {"scores_fed", "due_term"}, {"scores"});
  b.op("softmax", {"scores"}, {"probs"}, attrs({{"axis", i64(-1)}}));
  b.op("reduce_max", {"probs"}, {"prob"}, attrs({{"axis", i64(-1)}, {"keepDims", true}}));
  b.op("reshape", {"prob"}, {"token_prob"}, attrs({{"shape", std::vector<int64_t>{1, 1, 1}}}));
  b.op("argmax", {"scores"}, {"best"}, attrs({{"axis", i64(-1)}, {"keepDims", true}}));
  const auto tokenIds = classTokenIds(l.version);
  b.weightInt32("class_token_ids", {classes}, std::vector<int32_t>(tokenIds.begin(), tokenIds.end()));
  b.op("gather", {"class_token_ids", "best"}, {"token"}, attrs({{"axis", i64(0)}}));
  b.op("reshape", {"token"}, {"token_id"}, attrs({{"shape", std::vector<int64_t>{1, 1, 1}}}));
  // Blank → duration class 1, a word → duration class 4, unless the frame votes otherwise.
  std::vector<float> table(static_cast<size_t>(classes * durationClassCount), 0.0f);
  table[1] = 10.0f;
  for (int c = 1; c < classes; ++c) table[static_cast<size_t>(c * durationClassCount + 4)] = 10.0f;
  b.weight("duration_table", {classes, durationClassCount}, table);
  b.op("gather", {"duration_table", "best"}, {"dur_rows"}, attrs({{"axis", i64(0)}}));
  b.op("reshape", {"dur_rows"}, {"dur_prior"}, attrs({{"shape", std::vector<int64_t>{1, durationClassCount}}}));
  b.op("add", {"dur_prior", "enc_durations"}, {"dur_logits"});
  b.op("argmax", {"dur_logits"}, {"dur_best"}, attrs({{"axis", i64(-1)}, {"keepDims", true}}));
  b.op("reshape", {"dur_best"}, {"duration"}, attrs({{"shape", std::vector<int64_t>{1, 1, 1}}}));
  b.output("token_id", ArrayDataType::int32, {1, 1, 1});
  b.output("token_prob", ArrayDataType::float32, {1, 1, 1});
  b.output("duration", ArrayDataType::int32, {1, 1, 1});
  if (l.topK) {
    b.op("topk", {"scores"}, {"top_values", "top_classes"}, attrs({{"k", i64(topKCount)}}));
    b.op("gather", {"class_token_ids", "top_classes"}, {"top_ids"}, attrs({{"axis", i64(0)}}));
    b.op("reshape", {"top_ids"}, {"top_k_ids"}, attrs({{"shape", std::vector<int64_t>{1, topKCount}}}));
    b.op("identity", {"top_values"}, {"top_k_logits"});
    b.output("top_k_ids", ArrayDataType::int32, {1, topKCount});
    b.output("top_k_logits", ArrayDataType::float32, {1, topKCount});
  }
  b.metadata("fixture", "parakeet-tone-language");
  return b;
}

std::string vocabularyJson(Version version) {
  const Layout l = layout(version);
  const auto& words = toneWords();
  if (version == Version::v2 || version == Version::tdtCtc110m) {
    nlohmann::json list = nlohmann::json::array();
    for (int id = 0; id < l.blankId; ++id) list.push_back("<unused" + std::to_string(id) + ">");
    list[0] = "<unk>";
    for (size_t i = 0; i < words.size(); ++i) list[static_cast<size_t>(tokenId(version, i))] = words[i].piece;
    return list.dump();
  }
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["0"] = "<unk>";
  for (size_t i = 0; i < words.size(); ++i) object[std::to_string(tokenId(version, i))] = words[i].piece;
  return object.dump();
}

void writeModelSet(const std::filesystem::path& folder, Version version, FolderFormat format) {
  const Layout l = layout(version);
  std::filesystem::create_directories(folder);
  const auto write = [&](const ModelBuilder& b) {
    if (format == FolderFormat::mlProgram) writeMlProgram(b, folder);
    else b.writeCompiled(folder);
  };
  write(preprocessorModel(l));
  for (const auto& file : l.encoderFiles) {
    write(encoderModel(l, file.substr(0, file.find('.'))));
  }
  write(decoderModel(l));
  write(jointModel(l));
  platform::files::writeAtomically(folder / l.vocabularyFile, vocabularyJson(version));
}

int burstStartFrame(size_t position) {
  return leadFrames + static_cast<int>(position) * (burstFrames + gapFrames);
}

std::vector<float> renderWords(const std::vector<std::string>& words) {
  std::vector<double> frequencies;
  for (const auto& w : words) {
    if (w == pauseWord) {
      frequencies.push_back(0.0);
      continue;
    }
    const auto index = wordIndex(w);
    if (!index) {
      std::string known;
      for (const auto& t : toneWords()) known += (known.empty() ? "" : ", ") + wordText(t);
      throw std::invalid_argument("unknown word \"" + w + "\" (known: " + known + ", and " + std::string(pauseWord) + ")");
    }
    frequencies.push_back(toneWords()[*index].frequencyHz);
  }
  const size_t frames = static_cast<size_t>(leadFrames + tailFrames) +
                        frequencies.size() * static_cast<size_t>(burstFrames + gapFrames);
  std::vector<float> samples(frames * samplesPerFrame, 0.0f);
  const int burst = burstFrames * samplesPerFrame;
  const int ramp = 64;
  for (size_t i = 0; i < frequencies.size(); ++i) {
    if (frequencies[i] == 0.0) continue;  // a pause: the slot stays silent
    const size_t start = static_cast<size_t>(burstStartFrame(i)) * samplesPerFrame;
    for (int n = 0; n < burst; ++n) {
      double gain = 0.5;
      if (n < ramp) gain *= 0.5 - 0.5 * std::cos(M_PI * n / ramp);
      if (n >= burst - ramp) gain *= 0.5 - 0.5 * std::cos(M_PI * (burst - 1 - n) / ramp);
      samples[start + static_cast<size_t>(n)] =
          static_cast<float>(gain * std::sin(2.0 * M_PI * frequencies[i] * n / kSampleRate));
    }
  }
  return samples;
}

void writeWav(const std::filesystem::path& file, const std::vector<float>& samples, int sampleRate) {
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> bytes(44 + dataBytes, 0);
  size_t at = 0;
  const auto put = [&](uint32_t v, int size) {
    for (int i = 0; i < size; ++i) bytes[at++] = static_cast<uint8_t>(v >> (8 * i));
  };
  const auto tag = [&](const char* t) {
    for (int i = 0; i < 4; ++i) bytes[at++] = static_cast<uint8_t>(t[i]);
  };
  tag("RIFF");
  put(36 + dataBytes, 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(static_cast<uint32_t>(sampleRate), 4);
  put(static_cast<uint32_t>(sampleRate * 2), 4);
  put(2, 2);
  put(16, 2);
  tag("data");
  put(dataBytes, 4);
  for (float s : samples) {
    const float clamped = std::fmax(-1.0f, std::fmin(1.0f, s));
    put(static_cast<uint16_t>(static_cast<int16_t>(std::lround(clamped * 32767.0f))), 2);
  }
  platform::files::writeAtomically(file, bytes.data(), bytes.size());
}

std::vector<float> scriptedEncoderValues(int hiddenSize, const std::vector<ScriptedFrame>& frames) {
  const size_t t = frames.size();
  std::vector<float> values(static_cast<size_t>(hiddenSize) * t, 0.0f);
  for (size_t f = 0; f < t; ++f) {
    values[static_cast<size_t>(frames[f].classIndex) * t + f] = 20.0f;
    // Every word is always due on a scripted frame.
    for (int c = 0; c < classCount(); ++c) values[static_cast<size_t>(burstCountOffset + c) * t + f] = scriptedBursts;
    if (frames[f].runnerUpClass) values[static_cast<size_t>(*frames[f].runnerUpClass) * t + f] = 10.0f;
    if (frames[f].durationClass) {
      values[static_cast<size_t>(durationVoteOffset + *frames[f].durationClass) * t + f] = 50.0f;
    }
  }
  return values;
}

std::optional<int> runCommand(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  try {
    if (args[0] == "parakeet") {
      constexpr std::string_view usage = "usage: fixture-models parakeet <v2|v3|tdtCtc110m|tdtJa> <folder> [--ml-program]\n";
      if (args.size() >= 2 && !versionNamed(args[1])) {
        std::vector<std::string> known;
        for (Version v : kVersions) known.push_back(versionName(v));
        return tools::usageError(usage, "fixture-models", tools::unknownValue("Parakeet version", args[1], known));
      }
      const bool mlProgram = args.size() == 4 && args[3] == "--ml-program";
      if (args.size() != 3 && !mlProgram) return tools::usageError(usage);
      writeModelSet(args[2], *versionNamed(args[1]), mlProgram ? FolderFormat::mlProgram : FolderFormat::manifest);
      std::cout << args[2] << "\n";
      return 0;
    }
    if (args[0] == "render-words") {
      if (args.size() < 2) {
        std::cerr << "usage: fixture-models render-words <out.wav> <word>...\n";
        return 2;
      }
      writeWav(args[1], renderWords({args.begin() + 2, args.end()}));
      std::cout << args[1] << "\n";
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "fixture-models: " << platform::describeException(e) << "\n";
    return 1;
  }
  return std::nullopt;
}

}  // namespace fixtures::parakeet

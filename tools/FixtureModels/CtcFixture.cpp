/*
 * Builds a two-model CTC set that recognises a tone language: a mel front end, and an encoder
 * whose per-frame logits come from which mel bands sound, one band per piece. pieces() fixes the
 * id order used everywhere: "<unk>" at 0, then the word-start mark, the Parakeet fixture's tone
 * words at their frequencies, and term pieces on consecutive high bands, with the blank after the
 * last piece. vocabularyJson and tokenizerJson expose those ids, terms() spells three multi-piece
 * names, and render lays out words and terms as tones on the same bands.
 */
#include "tools/FixtureModels/CtcFixture.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/ToolUsage.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <map>
#include <iostream>
#include <stdexcept>

namespace fixtures::ctc {

namespace {

using platform::ml::ArrayDataType;
using platform::ml::Shape;
using platform::ml::ShapeConstraint;
using platform::ml::format::Attributes;

const char* const kBoundary = "\xE2\x96\x81";  // ▁

// The mel scale of the runtime's front end (as the Parakeet fixture's).
double ctcMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
// HTK-style mel and its inverse; band `bin` is centred at mel step bin + 1 of melBins + 1 equal
// steps up to half the sample rate.
double ctcHz(double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); }
double ctcBandCentre(int bin) { return ctcHz(ctcMel(sampleRate / 2.0) * (bin + 1) / static_cast<double>(melBins + 1)); }

// Linear scan; on a tie the lower band wins, since only a strictly smaller distance replaces the
// best.
int ctcNearestBand(double frequency) {
  int best = 0;
  double bestDistance = 1e30;
  for (int m = 0; m < melBins; ++m) {
    const double d = std::fabs(ctcBandCentre(m) - frequency);
    if (d < bestDistance) {
      bestDistance = d;
      best = m;
    }
  }
  return best;
}

/// Bands of the term pieces: above the highest word tone (band 66 of 80),
/// where bands are wide enough that neighbours do not hear each other.
constexpr int kFirstTermBand = 68;
/// Sounding test: steep sigmoid of a band's mean log energy around this.
constexpr double kSoundingThreshold = 2.0;
// A band mean log energy equal to the threshold gives 0.5; one unit above gives sigmoid(2) ≈ 0.88.
constexpr double kSoundingSlope = 2.0;
/// A band must beat each neighbour by this (log energy) to be the tone's own.
constexpr double kNeighbourMargin = 0.5;
// Beating a neighbour by exactly 0.5 gives 0.5; beating it by 1.5 gives sigmoid(3) ≈ 0.95.
constexpr double kNeighbourSlope = 3.0;
/// Amplitudes of a word's burst (the Parakeet fixture's) and of a term piece.
constexpr double kWordAmplitude = 0.5;
constexpr double kTermAmplitude = 0.4;
// Lengths in render frames: each word burst, the silence after each item, and the silence at the
// end.
constexpr int kBurstFrames = 3;
constexpr int kGapFrames = 3;
constexpr int kTailFrames = 2;

Attributes ctcAttrs(std::initializer_list<std::pair<const std::string, platform::ml::format::AttributeValue>> l) {
  return Attributes(l);
}

// One {min, max} size range per dimension.
ShapeConstraint ctcRange(std::vector<std::pair<int64_t, int64_t>> ranges) {
  ShapeConstraint c;
  c.kind = ShapeConstraint::Kind::range;
  c.sizeRanges = std::move(ranges);
  return c;
}

/// The user-perceived characters of a piece's text (code points suffice here).
std::vector<std::string> codePoints(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The UTF-8 lead byte gives the sequence length: one byte below 0x80, two for 110xxxxx, three
    // for 1110xxxx, else four. A sequence cut short at the end comes back shorter from substr.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

// Any variant other than ctc110m is named "06b".
std::string variantName(Variant variant) { return variant == Variant::ctc110m ? "110m" : "06b"; }

std::optional<Variant> variantNamed(const std::string& name) {
  if (name == "110m") return Variant::ctc110m;
  if (name == "06b") return Variant::ctc06b;
  return std::nullopt;
}

const std::vector<Piece>& pieces() {
  // Built once on first call; each piece's id is its index here.
  static const std::vector<Piece> all = [] {
    std::vector<Piece> out;
    out.push_back({"<unk>", 0.0, false});
    int band = kFirstTermBand;
    // The word-start mark is the first term piece, on kFirstTermBand; each later term piece takes
    // the next band.
    out.push_back({kBoundary, ctcBandCentre(band++), true});
    // Tone words keep their own frequencies and are not term pieces, so they skip the neighbour
    // test.
    for (const auto& w : parakeet::toneWords()) out.push_back({w.piece, w.frequencyHz, false});
    for (const char* p : {"\xE2\x96\x81ni", "na", "\xE2\x96\x81ku", "ber", "net", "es", "\xE2\x96\x81par", "lo", "wen"}) {
      out.push_back({p, ctcBandCentre(band++), true});
    }
    return out;
  }();
  return all;
}

std::optional<int> pieceId(const std::string& piece) {
  const auto& all = pieces();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].text == piece) return static_cast<int>(i);
  }
  return std::nullopt;
}

// The blank id is one past the last piece, so outputCount is the piece count + 1.
int blankId() { return static_cast<int>(pieces().size()); }
int outputCount() { return blankId() + 1; }

// Every piece named here must be in pieces(), since termIds dereferences pieceId's result.
const std::vector<Term>& terms() {
  static const std::vector<Term> all = {
      {"Nina", {"\xE2\x96\x81ni", "na"}},
      {"Kubernetes", {"\xE2\x96\x81ku", "ber", "net", "es"}},
      {"Parlowen", {"\xE2\x96\x81par", "lo", "wen"}},
  };
  return all;
}

const Term* termNamed(const std::string& text) {
  for (const auto& t : terms()) {
    if (t.text == text) return &t;
  }
  return nullptr;
}

// Ids in the term's spelling order.
std::vector<int> termIds(const Term& term) {
  std::vector<int> ids;
  for (const auto& p : term.pieces) ids.push_back(*pieceId(p));
  return ids;
}

// 110m takes float32 [1, modelSamples] audio and also outputs the frame count as mel_length; 06b
// takes float16 [modelSamples] and outputs only the features.
ModelBuilder melSpectrogramModel(Variant variant) {
  ModelBuilder b("MelSpectrogram");
  if (variant == Variant::ctc110m) {
    b.input("audio", ArrayDataType::float32, {1, modelSamples});
  } else {
    b.input("audio", ArrayDataType::float16, {modelSamples});
  }
  b.input("audio_length", ArrayDataType::int32, {1});
  b.op("log_mel", {"audio", "audio_length"}, {"melspectrogram_features", "mel_frames"},
       ctcAttrs({{"sampleRate", int64_t{sampleRate}},
                 {"nFFT", int64_t{512}},
                 {"winLength", int64_t{400}},
                 {"hopLength", int64_t{160}},
                 {"nMels", int64_t{melBins}},
                 {"center", true}}));
  b.output("melspectrogram_features", ArrayDataType::float32, {1, melBins, melFrames});
  if (variant == Variant::ctc110m) {
    b.op("identity", {"mel_frames"}, {"mel_length"});
    b.output("mel_length", ArrayDataType::int32, {1});
  }
  b.metadata("fixture", "ctc-tone-language");
  return b;
}

ModelBuilder audioEncoderModel(Variant variant) {
  ModelBuilder b("AudioEncoder");
  const int tones = blankId();
  const int outputs = outputCount();
  b.input("melspectrogram_features", ArrayDataType::float32, {1, melBins, melFrames},
          ctcRange({{1, 1}, {melBins, melBins}, {1, 3001}}));
  b.input("mel_length", ArrayDataType::int32, {1});
  b.input("input_1", ArrayDataType::float16, {1, 1, 1, 1});

  // Mean log energy of each piece's band over the 8 mel frames of a frame,
  // and of the bands on either side; "<unk>" listens to nothing and stays
  // far below the threshold.
  std::vector<float> select(static_cast<size_t>(tones * melBins * 8), 0.0f);
  std::vector<float> below(select.size(), 0.0f), above(select.size(), 0.0f);
  std::vector<float> bias(static_cast<size_t>(tones), 0.0f);
  // Only the term pieces compare with their neighbours: a word's band is
  // four bands from the next word's, and at the low frequencies of some
  // words a tone fills its neighbours almost as much as its own band.
  std::vector<float> neighbourBias(static_cast<size_t>(tones), -100.0f);
  std::vector<float> gains(static_cast<size_t>(tones), 0.0f);
  for (int p = 0; p < tones; ++p) {
    const Piece& piece = pieces()[static_cast<size_t>(p)];
    // A piece with no frequency, such as "<unk>", reads no band and gets bias −100, so its
    // loudness sigmoid stays near 0.
    if (piece.frequencyHz <= 0) {
      bias[static_cast<size_t>(p)] = -100.0f;
      continue;
    }
    const int band = ctcNearestBand(piece.frequencyHz);
    for (int k = 0; k < 8; ++k) {
      // Tap k reads mel frame 8t + k, and the weight 1/8 averages the piece's band over an encoder
      // frame's 8 mel frames.
      select[static_cast<size_t>((p * melBins + band) * 8 + k)] = 1.0f / 8.0f;
      if (!piece.termPiece) continue;
      neighbourBias[static_cast<size_t>(p)] = 0.0f;
      // At band 0 or the top band the missing side keeps zero weights and reads only its bias.
      if (band > 0) below[static_cast<size_t>((p * melBins + band - 1) * 8 + k)] = 1.0f / 8.0f;
      if (band + 1 < melBins) above[static_cast<size_t>((p * melBins + band + 1) * 8 + k)] = 1.0f / 8.0f;
    }
    gains[static_cast<size_t>(p)] = piece.termPiece ? termGain : wordGain;
  }
  b.weight("band_select", {tones, melBins, 8}, select);
  b.weight("band_below", {tones, melBins, 8}, below);
  b.weight("band_above", {tones, melBins, 8}, above);
  b.weight("band_bias", {tones}, bias);
  b.weight("neighbour_bias", {tones}, neighbourBias);
  b.weight("piece_gain", {1, tones, 1}, gains);
  // Stride 8 with 7 padded frames turns T mel frames into ceil(T/8) encoder frames; for example,
  // 3001 gives 376.
  const Attributes frameConv = ctcAttrs({{"stride", int64_t{8}}, {"padding", std::vector<int64_t>{0, 7}}});
  b.op("conv1d", {"melspectrogram_features", "band_select", "band_bias"}, {"band_energy"}, frameConv);
  b.op("conv1d", {"melspectrogram_features", "band_below", "neighbour_bias"}, {"below_energy"}, frameConv);
  b.op("conv1d", {"melspectrogram_features", "band_above", "neighbour_bias"}, {"above_energy"}, frameConv);
  b.op("scale", {"band_energy"}, {"loud_logit"},
       ctcAttrs({{"scale", kSoundingSlope}, {"bias", -kSoundingSlope * kSoundingThreshold}}));
  b.op("sigmoid", {"loud_logit"}, {"loud"});
  // A band sounds when it is loud and louder than both neighbours: a tone
  // spills into the bands beside it (about 3 below its own), and the term
  // pieces sit in neighbouring bands.
  for (const char* side : {"below", "above"}) {
    const std::string s = side;
    b.op("sub", {"band_energy", s + "_energy"}, {"over_" + s});
    b.op("scale", {"over_" + s}, {"over_" + s + "_logit"},
         ctcAttrs({{"scale", kNeighbourSlope}, {"bias", -kNeighbourSlope * kNeighbourMargin}}));
    b.op("sigmoid", {"over_" + s + "_logit"}, {"peak_" + s});
  }
  b.op("mul", {"loud", "peak_below"}, {"loud_below"});
  // A piece sounds only when it is loud and also peaks over both neighbours; each factor lies in
  // (0, 1).
  b.op("mul", {"loud_below", "peak_above"}, {"sounding"});
  // termGain and wordGain scale the 0-1 sounding value into a logit.
  b.op("mul", {"sounding", "piece_gain"}, {"piece_logits"});
  // The blank: the same value on every frame.
  b.op("slice", {"band_energy"}, {"one_row"}, ctcAttrs({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{1}}}));
  // Scale 0 discards the energy and leaves blankLogit on every frame, with the same frame count as
  // the piece rows.
  b.op("scale", {"one_row"}, {"blank_row"}, ctcAttrs({{"scale", 0.0}, {"bias", static_cast<double>(blankLogit)}}));
  b.op("concat", {"piece_logits", "blank_row"}, {"logits"}, ctcAttrs({{"axis", int64_t{1}}}));
  // 110m emits raw logits frame-major as [1, frames, outputs]; 06b softmaxes over the outputs and
  // reshapes to [1, outputs, 1, frames].
  if (variant == Variant::ctc110m) {
    b.op("transpose", {"logits"}, {"ctc_head_raw_output"}, ctcAttrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
    b.output("ctc_head_raw_output", ArrayDataType::float32, {1, encoderFrames, outputs});
  } else {
    b.op("softmax", {"logits"}, {"probabilities"}, ctcAttrs({{"axis", int64_t{1}}}));
    b.op("reshape", {"probabilities"}, {"ctc_head_output"},
         ctcAttrs({{"shape", std::vector<int64_t>{1, outputs, 1, -1}}}));
    b.output("ctc_head_output", ArrayDataType::float32, {1, outputs, 1, encoderFrames});
  }
  b.metadata("fixture", "ctc-tone-language");
  return b;
}

// Keys are the ids "0", "1", …, in order; the blank has no entry.
std::string vocabularyJson() {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  const auto& all = pieces();
  for (size_t i = 0; i < all.size(); ++i) object[std::to_string(i)] = all[i].text;
  return object.dump();
}

std::string tokenizerJson() {
  // Pieces inside a word merge first; then each word-start piece is built
  // from the boundary mark and its units, one unit at a time.
  std::vector<std::string> merges = {"n a", "b e", "be r", "n e", "ne t", "e s", "l o", "w e", "we n"};
  const std::map<std::string, std::vector<std::string>> composed = {
      {"\xE2\x96\x81one", {"o", "ne"}},
      {"\xE2\x96\x81nine", {"n", "i", "ne"}},
      {"\xE2\x96\x81yes", {"y", "es"}},
  };
  const auto add = [&](const std::string& m) {
    if (std::find(merges.begin(), merges.end(), m) == merges.end()) merges.push_back(m);
  };
  const std::string boundary = kBoundary;
  for (const auto& piece : pieces()) {
    // Only pieces that start with the word-start mark, other than the bare mark, get word-start
    // merges.
    if (piece.text.rfind(boundary, 0) != 0 || piece.text == boundary) continue;
    std::vector<std::string> units;
    if (const auto it = composed.find(piece.text); it != composed.end()) units = it->second;
    else units = codePoints(piece.text.substr(boundary.size()));
    std::string built = boundary;
    // Merges grow the piece one unit at a time: "▁ku" adds "▁ k" and then "▁k u". add drops a
    // merge already listed, as when two pieces share a prefix.
    for (const auto& u : units) {
      add(built + " " + u);
      built += u;
    }
  }
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  const auto& all = pieces();
  // The BPE vocab maps text to the same ids as vocab.json.
  for (size_t i = 0; i < all.size(); ++i) vocab[all[i].text] = static_cast<int>(i);
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = "1.0";
  doc["added_tokens"] = nlohmann::ordered_json::array();
  doc["model"] = {{"type", "BPE"}, {"unk_token", "<unk>"}, {"vocab", vocab}, {"merges", merges}};
  return doc.dump(1);
}

// Creates the folder, compiles both models into it, and writes both JSON files atomically.
void writeModelSet(const std::filesystem::path& folder, Variant variant) {
  std::filesystem::create_directories(folder);
  melSpectrogramModel(variant).writeCompiled(folder);
  audioEncoderModel(variant).writeCompiled(folder);
  platform::files::writeAtomically(folder / "vocab.json", vocabularyJson());
  platform::files::writeAtomically(folder / "tokenizer.json", tokenizerJson());
}

// "word+Term" splits at the first '+'. A bare name is a term when terms() has it, and a word
// otherwise. Names are checked only when render runs.
Item Item::parse(const std::string& text) {
  Item item;
  const auto plus = text.find('+');
  const std::string first = text.substr(0, plus);
  if (plus != std::string::npos) {
    item.word = first;
    item.term = text.substr(plus + 1);
  } else if (termNamed(first)) {
    item.term = first;
  } else {
    item.word = first;
  }
  return item;
}

Rendering render(const std::vector<Item>& items, int leadFrames) {
  struct Tone {
    int startFrame;
    int frames;
    double frequency;
    double amplitude;
  };
  Rendering out;
  std::vector<Tone> tones;
  // Frames here are render frames of samplesPerFrame samples, starting after leadFrames of
  // silence.
  int frame = leadFrames;
  for (const auto& item : items) {
    int length = 0;
    if (item.word) {
      const auto index = parakeet::wordIndex(*item.word);
      if (!index) throw std::invalid_argument("unknown word \"" + *item.word + "\"");
      // A word is one burst of kBurstFrames at its tone-word frequency.
      tones.push_back({frame, kBurstFrames, parakeet::toneWords()[*index].frequencyHz, kWordAmplitude});
      length = kBurstFrames;
    }
    if (item.term) {
      const Term* term = termNamed(*item.term);
      if (!term) throw std::invalid_argument("unknown term \"" + *item.term + "\"");
      for (size_t k = 0; k < term->pieces.size(); ++k) {
        const Piece& piece = pieces()[static_cast<size_t>(*pieceId(term->pieces[k]))];
        // Term pieces follow one another from the item's first frame, pieceFrames each, so a word
        // and its term overlap in time.
        tones.push_back({frame + static_cast<int>(k) * pieceFrames, pieceFrames, piece.frequencyHz, kTermAmplitude});
      }
      // The item lasts as long as its longer part; for example, "one+Kubernetes" lasts max(3, 4 ×
      // pieceFrames).
      length = std::max(length, static_cast<int>(term->pieces.size()) * pieceFrames);
    }
    // The recorded end frame is exclusive; the next item starts kGapFrames after it.
    out.items.push_back({item, frame, frame + length});
    frame += length + kGapFrames;
  }
  // Total length is the last gap plus kTailFrames of silence.
  const size_t total = static_cast<size_t>(frame + kTailFrames);
  out.samples.assign(total * samplesPerFrame, 0.0f);
  const int ramp = 64;
  for (const auto& t : tones) {
    const int length = t.frames * samplesPerFrame;
    const size_t start = static_cast<size_t>(t.startFrame) * samplesPerFrame;
    for (int n = 0; n < length; ++n) {
      double gain = t.amplitude;
      if (n < ramp) gain *= 0.5 - 0.5 * std::cos(M_PI * n / ramp);
      if (n >= length - ramp) gain *= 0.5 - 0.5 * std::cos(M_PI * (length - 1 - n) / ramp);
      // Tones are added, so a word and a term piece sounding together mix in the same samples.
      out.samples[start + static_cast<size_t>(n)] +=
          static_cast<float>(gain * std::sin(2.0 * M_PI * t.frequency * n / sampleRate));
    }
  }
  return out;
}

// Returns nullopt for commands other than ctc and ctc-render. Otherwise it returns 0 on success, 2
// for a missing ctc-render path, usageError's result for bad ctc arguments, and 1 when an
// exception is caught.
std::optional<int> runCommand(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  try {
    if (args[0] == "ctc") {
      constexpr std::string_view usage = "usage: fixture-models ctc <110m|06b> <folder>\n";
      // A bad variant is reported before the argument count is checked.
      if (args.size() >= 2 && !variantNamed(args[1])) {
        return tools::usageError(usage, "fixture-models", tools::unknownValue("CTC variant", args[1], {"110m", "06b"}));
      }
      if (args.size() != 3) return tools::usageError(usage);
      writeModelSet(args[2], *variantNamed(args[1]));
      std::cout << args[2] << "\n";
      return 0;
    }
    if (args[0] == "ctc-render") {
      if (args.size() < 2) {
        std::cerr << "usage: fixture-models ctc-render <out.wav> <word|Term|word+Term>...\n";
        return 2;
      }
      std::vector<Item> items;
      for (size_t i = 2; i < args.size(); ++i) items.push_back(Item::parse(args[i]));
      const auto rendering = render(items);
      parakeet::writeWav(args[1], rendering.samples);
      // Prints each item as word, word+Term or Term, with its start frame and exclusive end frame.
      for (const auto& r : rendering.items) {
        std::cout << (r.item.word ? *r.item.word : "") << (r.item.word && r.item.term ? "+" : "")
                  << (r.item.term ? *r.item.term : "") << "\tframes " << r.startFrame << "-" << r.endFrame << "\n";
      }
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "fixture-models: " << platform::describeException(e) << "\n";
    return 1;
  }
  return std::nullopt;
}

}  // namespace fixtures::ctc

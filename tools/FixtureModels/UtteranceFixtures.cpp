/*
 * Builds the Paraformer and SenseVoice tone-language fixture sets as ModelBuilder graphs, renders
 * matching audio, and gives the text each set should transcribe from it. Twelve words each own a
 * mel band, and render lays one tone burst per word at its band's centre. The shared preprocessor
 * turns samples into 80-bin log-mel stacked to 560 values, and soundingOps turns each word's band
 * energy into a per-frame sounding between 0 and 1. The Paraformer encoder derives CIF firing
 * weights and word columns from it, which the decoder copies out as logits. The SenseVoice encoder
 * maps sounding straight to CTC logits behind four tag frames. words(), both vocabularies and the
 * *Text functions share one word order, which fixes every id.
 */
#include "tools/FixtureModels/UtteranceFixtures.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "tools/FixtureModels/MilProgramWriter.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/ToolUsage.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace fixtures::utterance {

namespace {

using platform::ml::ArrayDataType;
using platform::ml::ShapeConstraint;
using platform::ml::format::Attributes;

// kStack copies of each 80-bin frame make up one 560-value feature row; soundingOps reads only the
// first copy.
constexpr int kMelBins = 80;
constexpr int kStack = 7;  // 7 × 80 = 560 feature values a frame
constexpr int kFeatureDim = kMelBins * kStack;
constexpr int kEncoderDim = 512;
/// Bands of the words: every fourth band from here, far enough apart that a
/// tone stays out of the other words' bands.
constexpr int kFirstWordBand = 10;
// Word w sits on band 10 + 4w, which gives bands 10, 14, …, 54 for the twelve words, all below 80.
constexpr int kBandStep = 4;
/// A band sounds when its log energy is well above this: a burst's own band
/// reaches about 10, silence sits at the log guard (about -17), a burst left
/// unscaled near -11, and the next word's band at most about -4.
constexpr double kSoundingThreshold = 0.0;
// The logit is 2 × (log energy − 0) per word. The sigmoid therefore reads about 1 at a burst's own
// band (2 × 10 = 20), near 0 in silence (−34) and about 0.0003 at the neighbouring word's band
// (−8).
constexpr double kSoundingSlope = 2.0;
constexpr double kAmplitude = 0.5;
// Silent frames before the first burst, between bursts and after the last; render's length is lead
// + n × (burstFrames + gap) + tail frames.
constexpr int kLeadFrames = 2;
constexpr int kGapFrames = 3;
constexpr int kTailFrames = 2;
// The enumerated frame counts the encoders accept; every declared output shape uses the first,
// 128.
constexpr std::array<int, 5> kBuckets{128, 256, 512, 1024, 1800};
/// The decoder's fixed inputs.
constexpr int kDecoderEncFrames = 512;
constexpr int kDecoderTokens = 128;
// Paraformer ids 0–2 are these specials and 3 + w is word w's Chinese piece; the encoder's row
// layout depends on this offset.
constexpr int kParaformerSpecials = 3;  // <blank>, <s>, </s>
// The SenseVoice id-0 logit on every audio frame. A word wins only while its sounding exceeds 0.5,
// that is, while its band's log energy is above kSoundingThreshold.
constexpr float kSenseVoiceBlank = 0.5f;
// The number of rows in the SenseVoice language and text-normalisation tables; "language" and
// "textnorm" index them.
constexpr int kLanguageSlots = 16;

const char* const kWordStart = "\xE2\x96\x81";  // ▁

Attributes utteranceAttrs(std::initializer_list<std::pair<const std::string, platform::ml::format::AttributeValue>> l) {
  return Attributes(l);
}

// The mel scale of the runtime's front end.
double utteranceMel(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }
double utteranceHz(double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); }
// This is the centre of band `band` among 80 bands spaced evenly in mel between 0 and the Nyquist
// frequency: the (band + 1)-th of 81 equal mel steps. Each word's tone therefore sits at its own
// band's centre.
double utteranceBandCentre(int band) {
  return utteranceHz(utteranceMel(sampleRate / 2.0) * (band + 1) / static_cast<double>(kMelBins + 1));
}
int wordBand(size_t word) { return kFirstWordBand + kBandStep * static_cast<int>(word); }

// One [1, b, width] shape per bucket, for inputs that take any of the enumerated frame counts.
std::vector<std::vector<int64_t>> bucketShapes(int64_t width) {
  std::vector<std::vector<int64_t>> shapes;
  for (const int b : kBuckets) shapes.push_back({1, b, width});
  return shapes;
}

/// The shared front end: "waveform" [1, n] (scaled) → "features" [1, F, 560].
ModelBuilder preprocessorModel(const std::string& name) {
  ModelBuilder b(name);
  // The first dimension is fixed at 1 and the sample count may be anything from 1 up; one second
  // of samples is the default shape.
  ShapeConstraint anyLength;
  anyLength.kind = ShapeConstraint::Kind::range;
  anyLength.sizeRanges = {{1, 1}, {1, -1}};
  b.input("waveform", ArrayDataType::float32, {1, sampleRate}, anyLength);
  // Samples come in on the 16-bit scale, and 1 / 32768 brings them to about ±1 before the log-mel.
  b.op("scale", {"waveform"}, {"audio"}, utteranceAttrs({{"scale", 1.0 / 32768.0}, {"bias", 0.0}}));
  // Window and hop are both one frame, so log-mel frames do not overlap; centred framing is why
  // the declared frame count has the + 1.
  b.op("log_mel", {"audio"}, {"mel"},
       utteranceAttrs({{"sampleRate", int64_t{sampleRate}},
                       {"nFFT", int64_t{1024}},
                       {"winLength", int64_t{samplesPerFrame}},
                       {"hopLength", int64_t{samplesPerFrame}},
                       {"nMels", int64_t{kMelBins}},
                       {"center", true}}));
  b.op("transpose", {"mel"}, {"frames"}, utteranceAttrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  // Seven copies of the same frame, rather than seven neighbouring frames, fill the 560 stacked
  // values.
  b.op("concat", {"frames", "frames", "frames", "frames", "frames", "frames", "frames"}, {"features"},
       utteranceAttrs({{"axis", int64_t{2}}}));
  // The output is declared for the default one-second input; the range constraint on the input
  // lets the actual frame count follow the input.
  b.output("features", ArrayDataType::float32, {1, sampleRate / samplesPerFrame + 1, kFeatureDim});
  b.metadata("fixture", "utterance-tone-language");
  return b;
}

/// "speech" [1, B, 560] → "sounding" [1, B, words]: a steep sigmoid of each
/// word's band energy in the first stacked copy.
void soundingOps(ModelBuilder& b, ArrayDataType storeAs) {
  const size_t count = words().size();
  // band_select holds the slope at (w, wordBand(w)) and zeros elsewhere, and band_bias holds
  // −slope × threshold. So word w's band_logit is 2 × (mel[wordBand(w)] − 0).
  std::vector<float> select(count * kMelBins, 0.0f);
  std::vector<float> bias(count, static_cast<float>(-kSoundingSlope * kSoundingThreshold));
  for (size_t w = 0; w < count; ++w) select[w * kMelBins + static_cast<size_t>(wordBand(w))] = kSoundingSlope;
  b.weight("band_select", {static_cast<int64_t>(count), kMelBins}, select, storeAs);
  b.weight("band_bias", {static_cast<int64_t>(count)}, bias, storeAs);
  // The first 80 feature values are the first stacked copy of the log-mel frame.
  b.op("slice", {"speech"}, {"mel"}, utteranceAttrs({{"axis", int64_t{2}}, {"begin", int64_t{0}}, {"end", int64_t{kMelBins}}}));
  b.op("linear", {"mel", "band_select", "band_bias"}, {"band_logit"});
  b.op("sigmoid", {"band_logit"}, {"sounding"});
}

ModelBuilder paraformerEncoderModel(const std::string& name, ArrayDataType storeAs) {
  ModelBuilder b(name);
  b.inputEnumerated("speech", ArrayDataType::float32, bucketShapes(kFeatureDim));
  b.input("speech_lengths", ArrayDataType::int32, {1});
  soundingOps(b, storeAs);
  // Row layout: the word's sounding at its vocabulary id, the firing weight
  // (sounding over the burst's length) in the last column.
  const size_t count = words().size();
  // Row 3 + w, column w copies word w's sounding to its Paraformer vocabulary id. Row 511 gives
  // every word 1 / burstFrames, so the last column sums to about 1 over one fully sounding burst
  // of burstFrames frames, and the CIF alphas fire once per word. This needs 3 + words < 511.
  std::vector<float> out(static_cast<size_t>(kEncoderDim) * count, 0.0f);
  for (size_t w = 0; w < count; ++w) {
    out[(kParaformerSpecials + w) * count + w] = 1.0f;
    out[static_cast<size_t>(kEncoderDim - 1) * count + w] = 1.0f / burstFrames;
  }
  b.weight("row_layout", {kEncoderDim, static_cast<int64_t>(count)}, out, storeAs);
  b.op("linear", {"sounding", "row_layout"}, {"enc_out"});
  b.output("enc_out", ArrayDataType::float32, {1, kBuckets[0], kEncoderDim});
  b.metadata("fixture", "utterance-tone-language");
  return b;
}

ModelBuilder paraformerDecoderModel(const std::string& name) {
  ModelBuilder b(name);
  const int64_t vocabulary = static_cast<int64_t>(paraformerVocabulary().size());
  b.input("enc", ArrayDataType::float32, {1, kDecoderEncFrames, kEncoderDim});
  b.input("elen", ArrayDataType::int32, {1});
  b.input("ac", ArrayDataType::float32, {1, kDecoderTokens, kEncoderDim});
  b.input("tn", ArrayDataType::int32, {1});
  // The logits are the first `vocabulary` columns of the CIF-integrated embeddings "ac". Because
  // the encoder put word w's sounding at column 3 + w, token t's largest logit is word w's id.
  b.op("slice", {"ac"}, {"logits"}, utteranceAttrs({{"axis", int64_t{2}}, {"begin", int64_t{0}}, {"end", vocabulary}}));
  b.output("logits", ArrayDataType::float32, {1, kDecoderTokens, vocabulary});
  b.metadata("fixture", "utterance-tone-language");
  return b;
}

/// SenseVoice's tags, in vocabulary order after the blank.
const std::vector<std::string>& senseVoiceTags() {
  static const std::vector<std::string> tags = {"<|zh|>", "<|en|>",      "<|yue|>",    "<|ja|>",     "<|ko|>",
                                                "<|nospeech|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>", "<|woitn|>"};
  return tags;
}
// Tag ids start at 1, after "<unk>" at 0 in senseVoiceVocabulary; a tag not in the list throws
// logic_error.
int senseVoiceTagId(const std::string& tag) {
  for (size_t i = 0; i < senseVoiceTags().size(); ++i) {
    if (senseVoiceTags()[i] == tag) return static_cast<int>(i) + 1;
  }
  throw std::logic_error("no tag " + tag);
}
// Chinese pieces follow the ten tags, so word w ↔ 11 + w. English pieces follow all twelve Chinese
// ones, so word w ↔ 23 + w, matching senseVoiceVocabulary's order.
int senseVoiceChineseId(size_t word) { return 1 + static_cast<int>(senseVoiceTags().size() + word); }
int senseVoiceEnglishId(size_t word) { return senseVoiceChineseId(words().size()) + static_cast<int>(word); }
bool senseVoiceEnglish(int32_t language) { return language == 4; }
// Each language slot maps to its tag, and slot 4 alone also switches to English pieces. Every slot
// not listed, 0 included, gets "<|zh|>".
std::string senseVoiceLanguageTag(int32_t language) {
  switch (language) {
    case 4: return "<|en|>";
    case 7: return "<|yue|>";
    case 11: return "<|ja|>";
    case 12: return "<|ko|>";
    case 13: return "<|nospeech|>";
    default: return "<|zh|>";  // automatic detection hears Chinese
  }
}

ModelBuilder senseVoiceEncoderModel(const std::string& name, ArrayDataType storeAs) {
  ModelBuilder b(name);
  const size_t count = words().size();
  const int64_t vocabulary = static_cast<int64_t>(senseVoiceVocabulary().size());
  const size_t v = static_cast<size_t>(vocabulary);
  b.inputEnumerated("speech", ArrayDataType::float32, bucketShapes(kFeatureDim));
  b.input("speech_lengths", ArrayDataType::int32, {1});
  b.input("language", ArrayDataType::int32, {1});
  b.input("textnorm", ArrayDataType::int32, {1});
  soundingOps(b, storeAs);
  // Per language: word → its piece; and the tag frames.
  std::vector<float> pieceMap(kLanguageSlots * count * v, 0.0f);
  std::vector<float> languageTags(kLanguageSlots * v, 0.0f);
  std::vector<float> itnTags(kLanguageSlots * v, 0.0f);
  for (int32_t l = 0; l < kLanguageSlots; ++l) {
    const size_t at = static_cast<size_t>(l);
    for (size_t w = 0; w < count; ++w) {
      const int id = senseVoiceEnglish(l) ? senseVoiceEnglishId(w) : senseVoiceChineseId(w);
      pieceMap[(at * count + w) * v + static_cast<size_t>(id)] = 1.0f;
    }
    languageTags[at * v + static_cast<size_t>(senseVoiceTagId(senseVoiceLanguageTag(l)))] = 1.0f;
    // Only textnorm slot 14 selects "<|withitn|>"; every other value gets "<|woitn|>".
    itnTags[at * v + static_cast<size_t>(senseVoiceTagId(l == 14 ? "<|withitn|>" : "<|woitn|>"))] = 1.0f;
  }
  std::vector<float> emotion(v, 0.0f), event(v, 0.0f), blank(v, 0.0f);
  emotion[static_cast<size_t>(senseVoiceTagId("<|NEUTRAL|>"))] = 1.0f;
  event[static_cast<size_t>(senseVoiceTagId("<|Speech|>"))] = 1.0f;
  // Id 0 doubles as the CTC blank. On a silent frame every word logit is about 0 and the blank's
  // 0.5 wins; a sounding word at about 1 beats it.
  blank[0] = kSenseVoiceBlank;
  b.weight("piece_map", {kLanguageSlots, static_cast<int64_t>(count), vocabulary}, pieceMap, storeAs);
  b.weight("language_tags", {kLanguageSlots, 1, vocabulary}, languageTags, storeAs);
  b.weight("itn_tags", {kLanguageSlots, 1, vocabulary}, itnTags, storeAs);
  b.weight("emotion_tag", {1, 1, vocabulary}, emotion, storeAs);
  b.weight("event_tag", {1, 1, vocabulary}, event, storeAs);
  b.weight("blank_logit", {vocabulary}, blank, storeAs);
  b.op("gather", {"piece_map", "language"}, {"pieces"}, utteranceAttrs({{"axis", int64_t{0}}}));
  b.op("matmul", {"sounding", "pieces"}, {"word_logits"});
  b.op("add", {"word_logits", "blank_logit"}, {"audio_logits"});
  b.op("gather", {"language_tags", "language"}, {"language_frame"}, utteranceAttrs({{"axis", int64_t{0}}}));
  b.op("gather", {"itn_tags", "textnorm"}, {"itn_frame"}, utteranceAttrs({{"axis", int64_t{0}}}));
  // Four tag frames (language, emotion, event, text normalisation) come before the audio frames,
  // so ctc_logits has 4 + B rows. A greedy CTC decode reads the tags first and then the words.
  b.op("concat", {"language_frame", "emotion_tag", "event_tag", "itn_frame", "audio_logits"}, {"ctc_logits"},
       utteranceAttrs({{"axis", int64_t{1}}}));
  b.output("ctc_logits", ArrayDataType::float32, {1, 4 + kBuckets[0], vocabulary});
  b.metadata("fixture", "utterance-tone-language");
  return b;
}

// Package form ignores mlProgram; otherwise mlProgram chooses writeMlProgram over the compiled
// writer.
void writeModel(const ModelBuilder& builder, const std::filesystem::path& folder, Form form, bool mlProgram) {
  if (form == Form::package) builder.writePackage(folder);
  else if (mlProgram) writeMlProgram(builder, folder);
  else builder.writeCompiled(folder);
}

std::string joinedPieces(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& p : pieces) text += p;
  std::string spaced;
  const std::string mark = kWordStart;
  // Every "▁" becomes a space and the spaces at both ends are trimmed: {"▁one", "▁two"} → " one
  // two" → "one two". Chinese pieces carry no mark and join without spaces, as "你好".
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, mark.size(), mark) == 0) {
      spaced += ' ';
      at += mark.size();
    } else {
      spaced += text[at++];
    }
  }
  const size_t begin = spaced.find_first_not_of(' ');
  // Empty input, or input that is all spaces, gives "" because find_first_not_of returns npos.
  return begin == std::string::npos ? "" : spaced.substr(begin, spaced.find_last_not_of(' ') - begin + 1);
}

// Maps a word's text to its index and throws invalid_argument, listing the known words, when the
// text is not one of them.
size_t requireWord(const std::string& text) {
  const auto index = wordIndex(text);
  if (!index) {
    std::vector<std::string> known;
    for (const auto& w : words()) known.push_back(w.text);
    throw std::invalid_argument(tools::unknownValue("word", text, known));
  }
  return *index;
}

}  // namespace

const std::vector<Word>& words() {
  // Built once, on first use. Word i's tone is the centre frequency of band 10 + 4i, so its burst
  // lands in its own band. English pieces get the word-start mark; Chinese pieces get none.
  static const std::vector<Word> all = [] {
    const struct {
      const char* text;
      const char* chinese;
      const char* english;
    } table[] = {{"ni", "你", "one"},     {"hao", "好", "two"},  {"shi", "世", "three"}, {"jie", "界", "four"},
                 {"wo", "我", "five"},    {"men", "们", "six"},  {"da", "大", "seven"},  {"jia", "家", "eight"},
                 {"yi", "一", "nine"},    {"er", "二", "ten"},   {"san", "三", "yes"},   {"shan", "山", "no"}};
    std::vector<Word> out;
    for (size_t i = 0; i < std::size(table); ++i) {
      out.push_back({table[i].text, table[i].chinese, std::string(kWordStart) + table[i].english,
                     utteranceBandCentre(wordBand(i))});
    }
    return out;
  }();
  return all;
}

// Linear search by romanised text; nullopt for an unknown word.
std::optional<size_t> wordIndex(const std::string& text) {
  for (size_t i = 0; i < words().size(); ++i) {
    if (words()[i].text == text) return i;
  }
  return std::nullopt;
}

std::vector<float> render(const std::vector<std::string>& sequence, int rate) {
  // This check, and the requireWord check on each word, both throw before the sample buffer is
  // allocated.
  if (rate <= 0 || rate % 100 != 0) throw std::invalid_argument("rate must be a multiple of 100 Hz");
  std::vector<size_t> indices;
  for (const auto& w : sequence) indices.push_back(requireWord(w));
  // A 60 ms frame is a whole number of samples at any such rate; so is half of one.
  const size_t frameSamples = static_cast<size_t>(rate) * samplesPerFrame / sampleRate;
  // Two words give 2 + 2 × (burstFrames + 3) + 2 frames; an empty sequence gives 4 silent frames.
  const size_t frames = kLeadFrames + indices.size() * (burstFrames + kGapFrames) + kTailFrames;
  std::vector<float> samples(frames * frameSamples, 0.0f);
  const size_t length = burstFrames * frameSamples;
  // The fade length scales with the rate: 64 samples at sampleRate.
  const double ramp = 64.0 * rate / sampleRate;
  size_t frame = kLeadFrames - 1;  // the burst starts half a frame in, heard from the next frame on
  for (const size_t word : indices) {
    const double frequency = words()[word].frequencyHz;
    // Burst k starts half a frame into frame 1 + k × (burstFrames + 3) and lasts burstFrames
    // frames, so the last burst ends 5.5 frames before the buffer's end.
    const size_t start = frame * frameSamples + frameSamples / 2;
    for (size_t n = 0; n < length; ++n) {
      double gain = kAmplitude;
      const double fromEnd = static_cast<double>(length - 1 - n);
      // Raised-cosine fades over `ramp` samples at each end soften the burst's edges. The sine's
      // phase restarts at 0 for every burst.
      if (n < ramp) gain *= 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(n) / ramp);
      if (fromEnd < ramp) gain *= 0.5 - 0.5 * std::cos(M_PI * fromEnd / ramp);
      samples[start + n] =
          static_cast<float>(gain * std::sin(2.0 * M_PI * frequency * static_cast<double>(n) / rate));
    }
    frame += burstFrames + kGapFrames;
  }
  return samples;
}

ModelBuilder paraformerPreprocessor() { return preprocessorModel("ParaformerPreprocessor"); }

// Both encoder precisions store float16 weights; the int8 one differs by its name and by being
// written as an ML program in writeParaformerSet.
ModelBuilder paraformerEncoder(bool int8) {
  return paraformerEncoderModel(int8 ? "ParaformerEncoder_int8" : "ParaformerEncoder", ArrayDataType::float16);
}

ModelBuilder paraformerCifAlphas() {
  ModelBuilder b("ParaformerCifAlphas");
  // The alphas are the encoder's last column, the per-frame firing weight; reshaping to [1, −1]
  // keeps the bucket's frame count.
  b.inputEnumerated("enc_out", ArrayDataType::float32, bucketShapes(kEncoderDim));
  b.op("slice", {"enc_out"}, {"column"},
       utteranceAttrs({{"axis", int64_t{2}}, {"begin", int64_t{kEncoderDim - 1}}, {"end", int64_t{kEncoderDim}}}));
  b.op("reshape", {"column"}, {"alphas"}, utteranceAttrs({{"shape", std::vector<int64_t>{1, -1}}}));
  b.output("alphas", ArrayDataType::float32, {1, kBuckets[0]});
  b.metadata("fixture", "utterance-tone-language");
  return b;
}

ModelBuilder paraformerDecoder(bool int8) {
  return paraformerDecoderModel(int8 ? "ParaformerDecoder_int8" : "ParaformerDecoder");
}

// Ids are 0 "<blank>", 1 "<s>", 2 "</s>", 3 … 14 the Chinese pieces and 15 "<unk>".
std::vector<std::string> paraformerVocabulary() {
  std::vector<std::string> out = {"<blank>", "<s>", "</s>"};
  for (const auto& w : words()) out.push_back(w.chinese);
  out.push_back("<unk>");
  return out;
}

void writeParaformerSet(const std::filesystem::path& folder, Form form) {
  std::filesystem::create_directories(folder);
  writeModel(paraformerPreprocessor(), folder, form, false);
  writeModel(paraformerEncoder(false), folder, form, false);
  writeModel(paraformerEncoder(true), folder, form, true);
  writeModel(paraformerCifAlphas(), folder, form, false);
  writeModel(paraformerDecoder(false), folder, form, false);
  writeModel(paraformerDecoder(true), folder, form, true);
  // vocab.json is a plain JSON array whose positions are the ids.
  platform::files::writeAtomically(folder / "vocab.json", nlohmann::json(paraformerVocabulary()).dump());
}

std::string paraformerText(const std::vector<std::string>& sequence) {
  std::vector<std::string> pieces;
  for (const auto& w : sequence) pieces.push_back(words()[requireWord(w)].chinese);
  return joinedPieces(pieces);
}

ModelBuilder senseVoicePreprocessor() { return preprocessorModel("SenseVoicePreprocessor"); }

// fp16 and int8 both store float16 weights and fp32 stores float32; any other name throws
// invalid_argument.
ModelBuilder senseVoiceEncoder(const std::string& precision) {
  if (precision == "fp16") return senseVoiceEncoderModel("SenseVoiceSmall", ArrayDataType::float16);
  if (precision == "int8") return senseVoiceEncoderModel("SenseVoiceSmall_int8", ArrayDataType::float16);
  if (precision == "fp32") return senseVoiceEncoderModel("SenseVoiceSmall_fp32", ArrayDataType::float32);
  throw std::invalid_argument("unknown SenseVoice precision \"" + precision + "\"");
}

// Ids are 0 "<unk>", 1–10 the tags, 11–22 the Chinese pieces and 23–34 the English ones.
std::vector<std::string> senseVoiceVocabulary() {
  std::vector<std::string> out = {"<unk>"};
  for (const auto& t : senseVoiceTags()) out.push_back(t);
  for (const auto& w : words()) out.push_back(w.chinese);
  for (const auto& w : words()) out.push_back(w.english);
  return out;
}

void writeSenseVoiceSet(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  writeModel(senseVoicePreprocessor(), folder, Form::compiled, false);
  writeModel(senseVoiceEncoder("fp16"), folder, Form::compiled, false);
  writeModel(senseVoiceEncoder("int8"), folder, Form::compiled, true);
  writeModel(senseVoiceEncoder("fp32"), folder, Form::compiled, false);
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  const auto vocabulary = senseVoiceVocabulary();
  // Keys are the decimal ids as strings, kept in id order by ordered_json.
  for (size_t i = 0; i < vocabulary.size(); ++i) object[std::to_string(i)] = vocabulary[i];
  platform::files::writeAtomically(folder / "vocab.json", object.dump());
}

// The expected SenseVoice transcript, without tags: English pieces for language 4 and Chinese for
// every other value, as in senseVoiceLanguageTag.
std::string senseVoiceText(const std::vector<std::string>& sequence, int32_t language) {
  std::vector<std::string> pieces;
  for (const auto& w : sequence) {
    const Word& word = words()[requireWord(w)];
    pieces.push_back(senseVoiceEnglish(language) ? word.english : word.chinese);
  }
  return joinedPieces(pieces);
}

std::optional<int> runCommand(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  // One try covers all three commands: a failure while writing or rendering, including an unknown
  // word, returns 1, and usage errors return 2.
  try {
    if (args[0] == "paraformer") {
      // "--package" is accepted only as the third argument, and it switches every model to the
      // package writer.
      const bool package = args.size() == 3 && args[2] == "--package";
      if (args.size() != 2 && !package) {
        std::cerr << "usage: fixture-models paraformer <folder> [--package]\n";
        return 2;
      }
      writeParaformerSet(args[1], package ? Form::package : Form::compiled);
      std::cout << args[1] << "\n";
      return 0;
    }
    if (args[0] == "sensevoice") {
      if (args.size() != 2) {
        std::cerr << "usage: fixture-models sensevoice <folder>\n";
        return 2;
      }
      writeSenseVoiceSet(args[1]);
      std::cout << args[1] << "\n";
      return 0;
    }
    if (args[0] == "render-utterance") {
      if (args.size() < 2) {
        std::cerr << "usage: fixture-models render-utterance <out.wav> <word>...\n";
        return 2;
      }
      // render is called with its default rate. The printed lines are the transcripts the written
      // audio should produce: Paraformer's, then SenseVoice's for language 0 and for language 4.
      const std::vector<std::string> sequence(args.begin() + 2, args.end());
      parakeet::writeWav(args[1], render(sequence));
      std::cout << "paraformer: " << paraformerText(sequence) << "\n";
      std::cout << "sensevoice: " << senseVoiceText(sequence, 0) << " / " << senseVoiceText(sequence, 4) << "\n";
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "fixture-models: " << platform::describeException(e) << "\n";
    return 1;
  }
  return std::nullopt;
}

}  // namespace fixtures::utterance

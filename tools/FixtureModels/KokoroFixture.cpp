/*
 * Builds a Kokoro model set in which every phoneme symbol is spoken as a pure tone, for testing
 * the synthesis chain end to end. Each variant gets a symbol table: silent punctuation first, then
 * sounding symbols with a frequency each. The stage models pass that data along: albert embeds
 * each id as (id, 1, sounding), postAlbert gives each token its frame count, alignment repeats
 * columns per frame, prosody looks up each frame's tone, noise makes a sine whose phase carries
 * across frames, vocoder scales it by the sounding flag and the voice level, and tail passes it
 * out. writeModelSet writes the stages, the vocabulary and the voice packs, and runCommand is the
 * command-line entry.
 */
#include "tools/FixtureModels/KokoroFixture.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "tools/FixtureModels/KokoroG2PFixture.hpp"
#include "tools/FixtureModels/MandarinAssetsFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>
#include <map>

namespace fixtures::kokoro {

using sonavek::KokoroAneVariant;

namespace {

using platform::ml::format::AttributeValue;

// Builds a range constraint with one (min, max) pair per dimension, in dimension order; the shape
// given next to it in the builder is only the default.
ShapeConstraint kokoroRange(std::vector<std::pair<int64_t, int64_t>> ranges) {
  ShapeConstraint c;
  c.kind = ShapeConstraint::Kind::range;
  c.sizeRanges = std::move(ranges);
  return c;
}

Attributes kokoroAttrs(std::initializer_list<std::pair<const std::string, AttributeValue>> l) { return Attributes(l); }

// Spaces bands evenly on the mel scale from 0 to 8000 Hz in 81 steps, so band b sits at
// mel(8000)·(b+1)/81. Example: mel(8000) ≈ 2840, so band 12 sits at about 456 mel, which is about
// 349 Hz, and band 80 sits at 8000 Hz.
double bandCentre(int band) {
  const auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  return hz(mel(8000.0) * (band + 1) / 81.0);
}

// The IPA letters the English (and Japanese) set sounds, in the order of the
// shared symbol table of the English front end.
const char* const ipaLetters[] = {"ɑ", "ɐ", "ɒ", "æ", "ɓ", "ʙ", "β", "ɔ", "ɕ", "ç", "ɗ", "ɖ",
                                  "ð", "ʤ", "ə", "ɘ", "ɚ", "ɛ", "ɜ", "ɝ", "ɞ", "ɟ", "ʄ", "ɡ",
                                  "ɠ", "ɢ", "ʛ", "ɦ", "ɧ", "ħ", "ɥ", "ʜ", "ɨ", "ɪ", "ʝ", "ɭ"};

// Frequencies of the English symbols: first the recogniser's word tones (so
// symbol i is heard as word i), then mel-band centres between and above them.
std::vector<double> englishFrequencies() {
  // buildSymbols reads one entry per IPA letter (36), so this list must be at least that long: 15
  // band centres (12, 16, …, 68) plus 6 more come after the tone words.
  std::vector<double> f;
  for (const auto& w : parakeet::toneWords()) f.push_back(w.frequencyHz);
  for (int band = 12; band <= 68; band += 4) f.push_back(bandCentre(band));
  for (int band : {70, 72, 74, 76, 8, 6}) f.push_back(bandCentre(band));
  return f;
}

// These symbols get ids 1…14, ahead of every sounding letter, and frequency 0, so they render as
// silence of the same length as a sounding symbol.
const char* const englishSilent[] = {";", ":", ",", ".", "!", "?", "—", "…", "\"", "(", ")", "“", "”", " "};

// Sounding symbol k is given 200 + 105·k Hz, in list order. Example: the tenth entry (k = 9)
// sounds at 1145 Hz.
const char* const mandarinSymbols[] = {
    // initials
    "ㄅ", "ㄆ", "ㄇ", "ㄈ", "ㄉ", "ㄊ", "ㄋ", "ㄌ", "ㄍ", "ㄎ", "ㄏ", "ㄐ", "ㄑ", "ㄒ", "ㄓ", "ㄔ", "ㄕ", "ㄖ", "ㄗ",
    "ㄘ", "ㄙ",
    // finals
    "ㄚ", "ㄛ", "ㄜ", "ㄝ", "ㄞ", "ㄟ", "ㄠ", "ㄡ", "ㄢ", "ㄣ", "ㄤ", "ㄥ", "ㄦ", "ㄧ", "ㄨ", "ㄩ", "ㄭ", "十", "月",
    "压", "言", "阳", "要", "阴", "应", "用", "又", "中", "穵", "外", "万", "王", "为", "文", "瓮", "我", "元", "云",
    // tones
    "1", "2", "3", "4", "5"};
// This is the English silent list with "/" added, so the Mandarin ids are shifted by one against
// the English ones.
const char* const mandarinSilent[] = {";", ":", ",", ".", "!", "?", "/", "—", "…", "\"", "(", ")", "“", "”", " "};

// Ids run consecutively from 1 with the silent symbols first, leaving 0 for the boundary. Any
// variant other than mandarin, Japanese included, takes the English branch and gets the same
// table.
std::vector<Symbol> buildSymbols(KokoroAneVariant variant) {
  std::vector<Symbol> out;
  int32_t id = 1;
  if (variant == KokoroAneVariant::mandarin) {
    for (const char* s : mandarinSilent) out.push_back({s, id++, 0.0});
    int k = 0;
    for (const char* s : mandarinSymbols) out.push_back({s, id++, 200.0 + 105.0 * k++});
    return out;
  }
  for (const char* s : englishSilent) out.push_back({s, id++, 0.0});
  const auto freqs = englishFrequencies();
  for (size_t i = 0; i < std::size(ipaLetters); ++i) out.push_back({ipaLetters[i], id++, freqs[i]});
  return out;
}

// Female voices render at full gain and male voices at half. A voice not in the list gets 0.75.
float voiceGain(const std::string& voice) {
  static const std::map<std::string, float> gains = {
      {"af_heart", 1.0f}, {"am_adam", 0.5f}, {"zf_001", 1.0f}, {"zm_010", 0.5f}, {"jf_alpha", 1.0f}, {"jm_kumo", 0.5f}};
  auto it = gains.find(voice);
  return it == gains.end() ? 0.75f : it->second;
}

// The +1 makes room for the boundary id 0, so any id can index a table of this size directly.
int32_t vocabularySize(KokoroAneVariant variant) { return static_cast<int32_t>(symbols(variant).size()) + 1; }

}  // namespace

// Each table is built once, on the first call, and reused after that. The return after the switch
// covers a value outside the three enumerators.
const std::vector<Symbol>& symbols(KokoroAneVariant variant) {
  static const std::vector<Symbol> english = buildSymbols(KokoroAneVariant::english);
  static const std::vector<Symbol> mandarin = buildSymbols(KokoroAneVariant::mandarin);
  static const std::vector<Symbol> japanese = buildSymbols(KokoroAneVariant::japanese);
  switch (variant) {
    case KokoroAneVariant::english: return english;
    case KokoroAneVariant::mandarin: return mandarin;
    case KokoroAneVariant::japanese: return japanese;
  }
  return english;
}

// Entry 0, the boundary, keeps frequency 0, as do all silent ids.
std::vector<double> frequencyTable(KokoroAneVariant variant) {
  std::vector<double> table(static_cast<size_t>(vocabularySize(variant)), 0.0);
  for (const auto& s : symbols(variant)) table[static_cast<size_t>(s.id)] = s.frequencyHz;
  return table;
}

// Only symbols with a positive frequency are kept, in id order.
std::vector<double> toneFrequencies(KokoroAneVariant variant) {
  std::vector<double> out;
  for (const auto& s : symbols(variant))
    if (s.frequencyHz > 0) out.push_back(s.frequencyHz);
  return out;
}

// Indexes the IPA list directly, so wordIndex must be below its 36 entries. Letter i carries the
// i-th tone-word frequency from englishFrequencies.
std::string wordSymbol(size_t wordIndex) { return ipaLetters[wordIndex]; }

std::vector<std::string> voices(KokoroAneVariant variant) {
  switch (variant) {
    case KokoroAneVariant::english: return {"af_heart", "am_adam"};
    case KokoroAneVariant::mandarin: return {"zf_001", "zm_010"};
    case KokoroAneVariant::japanese: return {"jf_alpha", "jm_kumo"};
  }
  return {};
}

// The level rises linearly with the row, from 0.3·gain at row 0 to 0.7·gain at row 509. Example:
// am_adam at row 509 gives 0.5 × 0.7 = 0.35.
float voiceLevel(const std::string& voice, int row) {
  return voiceGain(voice) * (0.3f + 0.4f * static_cast<float>(row) / 509.0f);
}

// 510 rows of 256 floats, 130560 in all. Each row's first 128 values hold the row's level (timbre)
// and the last 128 hold 1.0 (prosody), so a reader that swaps the halves gets different durations
// and levels.
std::vector<float> voicePack(const std::string& voice) {
  std::vector<float> values(510 * 256);
  for (int r = 0; r < 510; ++r) {
    const float level = voiceLevel(voice, r);
    for (int j = 0; j < 128; ++j) values[static_cast<size_t>(r * 256 + j)] = level;       // timbre half
    for (int j = 128; j < 256; ++j) values[static_cast<size_t>(r * 256 + j)] = 1.0f;     // prosody half
  }
  return values;
}

// The table has one row per id, [id, 1.0, sounding]. Gathering by input_ids gives [1, T, 3], and
// the mask, reshaped to [1, T, 1], zeroes the rows of padded tokens.
ModelBuilder albertModel(KokoroAneVariant variant) {
  ModelBuilder b("KokoroAlbert");
  b.input("input_ids", ArrayDataType::int32, {1, 8}, kokoroRange({{1, 1}, {2, 512}}));
  b.input("attention_mask", ArrayDataType::int32, {1, 8}, kokoroRange({{1, 1}, {2, 512}}));
  // Per id: the id itself, a unit, and whether it sounds.
  const auto freqs = frequencyTable(variant);
  std::vector<float> table;
  for (size_t id = 0; id < freqs.size(); ++id) {
    table.push_back(static_cast<float>(id));
    table.push_back(1.0f);
    table.push_back(freqs[id] > 0 ? 1.0f : 0.0f);
  }
  b.weight("token_table", {static_cast<int64_t>(freqs.size()), 3}, table);
  b.op("gather", {"token_table", "input_ids"}, {"embedded"}, kokoroAttrs({{"axis", int64_t{0}}}));
  b.op("reshape", {"attention_mask"}, {"mask3"}, kokoroAttrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  b.op("mul", {"embedded", "mask3"}, {"bert_dur"});
  b.output("bert_dur", ArrayDataType::float16, {1, 8, 3});
  b.metadata("fixture", "kokoro-tone-phonemes");
  return b;
}

// duration = framesPerToken × style_s[0] ÷ speed. With the pack's prosody half at 1.0 and speed 1
// this gives 2 frames; speed 2 gives 1. "d" is bert_dur unchanged, and "t_en" is bert_dur moved to
// [1, 3, T].
ModelBuilder postAlbertModel(KokoroAneVariant variant) {
  ModelBuilder b("KokoroPostAlbert");
  b.input("bert_dur", ArrayDataType::float16, {1, 8, 3}, kokoroRange({{1, 1}, {2, 512}, {3, 3}}));
  b.input("input_ids", ArrayDataType::int32, {1, 8}, kokoroRange({{1, 1}, {2, 512}}));
  b.input("style_s", ArrayDataType::float16, {1, 128});
  b.input("speed", ArrayDataType::float16, {1});
  b.input("attention_mask", ArrayDataType::int32, {1, 8}, kokoroRange({{1, 1}, {2, 512}}));
  // Each token's frame count (two for every token here) from the token
  // table, scaled by the prosody style and divided by the speed.
  b.weight("token_frames", {vocabularySize(variant)},
           std::vector<float>(static_cast<size_t>(vocabularySize(variant)), static_cast<float>(framesPerToken)));
  b.op("gather", {"token_frames", "input_ids"}, {"frames"}, kokoroAttrs({{"axis", int64_t{0}}}));
  b.op("slice", {"style_s"}, {"tempo"}, kokoroAttrs({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{1}}}));
  b.op("mul", {"frames", "tempo"}, {"styled_frames"});
  b.op("div", {"styled_frames", "speed"}, {"duration"});
  b.op("identity", {"bert_dur"}, {"d"});
  b.op("transpose", {"bert_dur"}, {"t_en"}, kokoroAttrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  b.output("duration", ArrayDataType::float32, {1, 8});
  b.output("d", ArrayDataType::float16, {1, 8, 3});
  b.output("t_en", ArrayDataType::float16, {1, 3, 8});
  return b;
}

// The frame counts are flattened to one dimension so that repeat_interleave repeats each token's
// time column that many times. Example: 8 tokens of 2 frames each give F = 16, the declared output
// length.
ModelBuilder alignmentModel() {
  ModelBuilder b("KokoroAlignment");
  b.input("pred_dur", ArrayDataType::int32, {1, 8}, kokoroRange({{1, 1}, {1, 512}}));
  b.input("d", ArrayDataType::float16, {1, 8, 3}, kokoroRange({{1, 1}, {1, 512}, {3, 3}}));
  b.input("t_en", ArrayDataType::float16, {1, 3, 8}, kokoroRange({{1, 1}, {3, 3}, {1, 512}}));
  b.op("reshape", {"pred_dur"}, {"counts"}, kokoroAttrs({{"shape", std::vector<int64_t>{-1}}}));
  b.op("transpose", {"d"}, {"d_t"}, kokoroAttrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  b.op("repeat_interleave", {"d_t", "counts"}, {"en"}, kokoroAttrs({{"axis", int64_t{2}}}));
  b.op("repeat_interleave", {"t_en", "counts"}, {"asr"}, kokoroAttrs({{"axis", int64_t{2}}}));
  b.output("en", ArrayDataType::float16, {1, 3, 16});
  b.output("asr", ArrayDataType::float16, {1, 3, 16});
  return b;
}

// Row 0 of "en" carries each frame's token id as float16, which holds whole numbers exactly up to
// 2048. It is cast back to int32 to index tone_table, giving F0. Row 2 carries the sounding flag
// and becomes N.
ModelBuilder prosodyModel(KokoroAneVariant variant) {
  ModelBuilder b("KokoroProsody");
  b.input("en", ArrayDataType::float16, {1, 3, 16}, kokoroRange({{1, 1}, {3, 3}, {1, -1}}));
  b.input("style_s", ArrayDataType::float16, {1, 128});
  const auto freqs = frequencyTable(variant);
  b.weight("tone_table", {static_cast<int64_t>(freqs.size())}, std::vector<float>(freqs.begin(), freqs.end()));
  b.op("slice", {"en"}, {"id_row"}, kokoroAttrs({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{1}}}));
  b.op("reshape", {"id_row"}, {"frame_ids_float"}, kokoroAttrs({{"shape", std::vector<int64_t>{1, -1}}}));
  b.op("cast", {"frame_ids_float"}, {"frame_ids"}, kokoroAttrs({{"dataType", std::string("int32")}}));
  b.op("gather", {"tone_table", "frame_ids"}, {"F0"}, kokoroAttrs({{"axis", int64_t{0}}}));
  b.op("slice", {"en"}, {"sound_row"}, kokoroAttrs({{"axis", int64_t{1}}, {"begin", int64_t{2}}, {"end", int64_t{3}}}));
  b.op("reshape", {"sound_row"}, {"N"}, kokoroAttrs({{"shape", std::vector<int64_t>{1, -1}}}));
  b.output("F0", ArrayDataType::float32, {1, 16});
  b.output("N", ArrayDataType::float32, {1, 16});
  return b;
}

// A frame lasts 2880 / 24000 = 0.12 s, and sample_times holds each sample's offset within its
// frame (0 to 2879/24000 s).
ModelBuilder noiseModel() {
  ModelBuilder b("KokoroNoise_v2");
  b.input("F0_curve", ArrayDataType::float32, {1, 16}, kokoroRange({{1, 1}, {1, -1}}));
  b.input("style_timbre", ArrayDataType::float32, {1, 128});
  const double frameSeconds = static_cast<double>(samplesPerFrame) / sampleRate;
  std::vector<float> ramp(samplesPerFrame);
  for (int n = 0; n < samplesPerFrame; ++n) ramp[static_cast<size_t>(n)] = static_cast<float>(n) / sampleRate;
  b.weight("sample_times", {1, 1, samplesPerFrame}, ramp);
  // Cycles each frame turns, and where each frame's phase begins (in cycles,
  // kept below 1 so that long runs keep their precision).
  b.op("scale", {"F0_curve"}, {"frame_cycles"}, kokoroAttrs({{"scale", frameSeconds}, {"bias", 0.0}}));
  b.op("floor", {"frame_cycles"}, {"whole_cycles"});
  b.op("sub", {"frame_cycles", "whole_cycles"}, {"cycle_rest"});
  // The sum is exclusive, so frame 0 starts at phase 0. Example at 440 Hz: each frame turns 52.8
  // cycles (remainder 0.8), so frame 1 starts at 0.8 and frame 2 at 1.6, wrapped to 0.6 by the
  // next two ops.
  b.op("cumsum", {"cycle_rest"}, {"start_running"}, kokoroAttrs({{"axis", int64_t{-1}}, {"exclusive", true}}));
  b.op("floor", {"start_running"}, {"start_whole"});
  b.op("sub", {"start_running", "start_whole"}, {"start_phase"});
  b.op("reshape", {"start_phase"}, {"start_col"}, kokoroAttrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  b.op("reshape", {"F0_curve"}, {"f0_col"}, kokoroAttrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  // Broadcasting the [1, F, 1] frequency over the [1, 1, 2880] times gives each sample's cycles
  // within its frame; adding the frame's start phase and keeping the fraction gives a phase in [0,
  // 1), which is scaled to radians.
  b.op("mul", {"f0_col", "sample_times"}, {"cycles_in_frame"});
  b.op("add", {"cycles_in_frame", "start_col"}, {"cycles"});
  b.op("floor", {"cycles"}, {"cycles_whole"});
  b.op("sub", {"cycles", "cycles_whole"}, {"cycle_phase"});
  b.op("scale", {"cycle_phase"}, {"phase"}, kokoroAttrs({{"scale", 2.0 * M_PI}, {"bias", 0.0}}));
  b.op("sin", {"phase"}, {"sine"});
  b.op("cos", {"phase"}, {"cosine"});
  b.op("reshape", {"sine"}, {"x_source_0"}, kokoroAttrs({{"shape", std::vector<int64_t>{1, -1}}}));
  b.op("reshape", {"cosine"}, {"x_source_1"}, kokoroAttrs({{"shape", std::vector<int64_t>{1, -1}}}));
  b.output("x_source_0", ArrayDataType::float32, {1, 16 * samplesPerFrame});
  b.output("x_source_1", ArrayDataType::float32, {1, 16 * samplesPerFrame});
  return b;
}

// The level is style_timbre[0], the voice row's timbre value. It is multiplied by N, so silent
// frames become 0, then spread over 2880 samples by multiplying with a ones weight, flattened, and
// applied to the sine.
ModelBuilder vocoderModel() {
  ModelBuilder b("KokoroVocoder");
  b.input("asr", ArrayDataType::float16, {1, 3, 16}, kokoroRange({{1, 1}, {3, 3}, {1, -1}}));
  b.input("F0_curve", ArrayDataType::float16, {1, 16}, kokoroRange({{1, 1}, {1, -1}}));
  b.input("N_pred", ArrayDataType::float16, {1, 16}, kokoroRange({{1, 1}, {1, -1}}));
  b.input("x_source_0", ArrayDataType::float16, {1, 16 * samplesPerFrame}, kokoroRange({{1, 1}, {1, -1}}));
  b.input("x_source_1", ArrayDataType::float16, {1, 16 * samplesPerFrame}, kokoroRange({{1, 1}, {1, -1}}));
  b.input("style_timbre", ArrayDataType::float16, {1, 128});
  b.weight("frame_spread", {1, 1, samplesPerFrame}, std::vector<float>(samplesPerFrame, 1.0f));
  b.op("slice", {"style_timbre"}, {"level"}, kokoroAttrs({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{1}}}));
  b.op("mul", {"N_pred", "level"}, {"frame_level"});
  b.op("reshape", {"frame_level"}, {"level_col"}, kokoroAttrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  b.op("mul", {"level_col", "frame_spread"}, {"sample_level_3d"});
  b.op("reshape", {"sample_level_3d"}, {"sample_level"}, kokoroAttrs({{"shape", std::vector<int64_t>{1, -1}}}));
  b.op("mul", {"x_source_0", "sample_level"}, {"x_pre"});
  b.output("x_pre", ArrayDataType::float32, {1, 16 * samplesPerFrame});
  return b;
}

// Only renames "x_pre" to "audio", so the chain's last hand-over has the expected names.
ModelBuilder tailModel() {
  ModelBuilder b("KokoroTail");
  b.input("x_pre", ArrayDataType::float32, {1, 16 * samplesPerFrame}, kokoroRange({{1, 1}, {1, -1}}));
  b.op("identity", {"x_pre"}, {"audio"});
  b.output("audio", ArrayDataType::float32, {1, 16 * samplesPerFrame});
  return b;
}

// ordered_json keeps insertion order, so the keys appear in id order, each symbol text mapped to
// its id.
std::string vocabJson(KokoroAneVariant variant) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& s : symbols(variant)) object[s.text] = s.id;
  return object.dump();
}

// Each stage bundle is written into the folder itself. The voice packs are written as raw float
// bytes in the machine's own order; when the variant uses a voices subfolder, its parent is
// created before the write.
void writeModelSet(const std::filesystem::path& folder, KokoroAneVariant variant) {
  std::filesystem::create_directories(folder);
  albertModel(variant).writeCompiled(folder);
  postAlbertModel(variant).writeCompiled(folder);
  alignmentModel().writeCompiled(folder);
  prosodyModel(variant).writeCompiled(folder);
  noiseModel().writeCompiled(folder);
  vocoderModel().writeCompiled(folder);
  tailModel().writeCompiled(folder);
  platform::files::writeAtomically(folder / "vocab.json", vocabJson(variant));
  const bool subdir = sonavek::useVoicesSubdir(variant);
  for (const auto& voice : voices(variant)) {
    const auto pack = voicePack(voice);
    const auto file = (subdir ? folder / "voices" : folder) / (voice + ".bin");
    std::filesystem::create_directories(file.parent_path());
    platform::files::writeAtomically(file, pack.data(), pack.size() * sizeof(float));
  }
  // The Mandarin front end's dictionaries, tables, polyphone model and user
  // lexicon, as the model folder holds them.
  if (variant == KokoroAneVariant::mandarin) mandarin_assets::writeAssets(folder);
}

// One folder per variant, named after its repository, then the English G2P assets into the shared
// kokoro repository folder.
void writeAll(const std::filesystem::path& modelsRoot) {
  for (auto variant : sonavek::allKokoroAneVariants())
    writeModelSet(modelsRoot / sonavek::folderName(sonavek::repo(variant)), variant);
  kokoro_g2p::writeAssets(modelsRoot / sonavek::folderName(sonavek::Repo::kokoro));
}

// Returns empty when the command is not "kokoro", so the caller can try other commands. It returns
// 2 on a wrong argument count, 1 when writing throws, and 0 on success.
std::optional<int> runCommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "kokoro") return std::nullopt;
  if (args.size() != 2) {
    std::cerr << "usage: fixture-models kokoro <models-root>\n";
    return 2;
  }
  try {
    writeAll(args[1]);
  } catch (const std::exception& e) {
    std::cerr << "fixture-models kokoro: " << e.what() << "\n";
    return 1;
  }
  std::cout << "wrote the Kokoro fixture sets under " << args[1] << "\n";
  return 0;
}

}  // namespace fixtures::kokoro

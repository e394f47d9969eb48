/*
 * Builds the English grapheme-to-phoneme fixture assets: an encoder and decoder made of a few
 * fixed graph ops, plus the vocabulary and lexicon JSON that describe their ids. Two tables drive
 * every id. graphemeIds numbers the input characters. soundingSymbols, offset by firstPhonemeId,
 * numbers the output phonemes. The encoder's one-hot rows, the decoder's logit width,
 * g2p_vocab.json and the lexicon therefore agree. phonemeIdOf is the one mapping from a character
 * to its output id, and the encoder table, letterPhoneme, the lexicon's capital entries and the
 * multilingual byte table all go through it. The multilingual pair works on byte ids instead and
 * reads no vocabulary file.
 */
#include "tools/FixtureModels/KokoroG2PFixture.hpp"

#include "Platform/Core/Files.hpp"
#include "tools/FixtureModels/KokoroFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <nlohmann/json.hpp>

namespace fixtures::kokoro_g2p {

namespace {

using platform::ml::format::AttributeValue;
using sonavek::KokoroAneVariant;

// Wraps a braced list of name/value pairs so each op call can pass its attributes inline.
Attributes g2pAttrs(std::initializer_list<std::pair<const std::string, AttributeValue>> l) { return Attributes(l); }

// Range constraint for a variable-length input: the first dimension is pinned to {1, 1} and every
// later dimension gets {1, -1}, so rank 2 lets the sequence length vary and rank 3 lets both
// trailing sizes vary.
ShapeConstraint g2pAnyLength(int rank) {
  ShapeConstraint c;
  c.kind = ShapeConstraint::Kind::range;
  c.sizeRanges.push_back({1, 1});
  for (int i = 1; i < rank; ++i) c.sizeRanges.push_back({1, -1});
  return c;
}

// Output ids 0 to 3 are pad, start, end and unknown, as vocabJson writes them, so the first
// phoneme symbol takes id 4.
constexpr int32_t firstPhonemeId = 4;

// Keeps only the English symbols with a positive frequency, in their listed order; index i of this
// list is output id firstPhonemeId + i in phonemeIdOf, letterPhoneme and vocabJson.
std::vector<std::string> soundingSymbols() {
  std::vector<std::string> out;
  for (const auto& s : kokoro::symbols(KokoroAneVariant::english))
    if (s.frequencyHz > 0) out.push_back(s.text);
  return out;
}

// Width of every encoder frame and of the decoder's logits: the four reserved ids plus one column
// per sounding symbol.
int outputVocabularySize() { return firstPhonemeId + static_cast<int>(soundingSymbols().size()); }

/// Output id of a character's phoneme: letters after the recogniser words'
/// symbols (wrapping round), digits on the symbols of their words.
std::optional<int32_t> phonemeIdOf(char c) {
  const int count = static_cast<int>(soundingSymbols().size());
  // Upper and lower case share a phoneme. Letters start 15 symbols in and wrap modulo the symbol
  // count: with 20 sounding symbols, 'a' gets 4 + 15 = 19 and 'f' gets 4 + 20 % 20 = 4.
  if (c >= 'a' && c <= 'z') return firstPhonemeId + (15 + (c - 'a')) % count;
  if (c >= 'A' && c <= 'Z') return firstPhonemeId + (15 + (c - 'A')) % count;
  // Digits index the symbols directly, with no wrap: '7' gets 4 + 7 = 11.
  if (c >= '0' && c <= '9') return firstPhonemeId + (c - '0');
  // The apostrophe, space and any other character have no phoneme; the encoder maps them to the
  // unknown id.
  return std::nullopt;
}

// Grapheme ids: 1 start, 2 end, 3 unknown; then a-z, A-Z, 0-9, and "'"
// (known, but with no phoneme of its own).
std::vector<std::pair<std::string, int32_t>> graphemeIds() {
  std::vector<std::pair<std::string, int32_t>> out;
  // Ids 1 to 3 are reserved, so a-z take 4 to 29, A-Z take 30 to 55, the digits take 56 to 65 and
  // the apostrophe takes 66.
  int32_t id = 4;
  for (char c = 'a'; c <= 'z'; ++c) out.push_back({std::string(1, c), id++});
  for (char c = 'A'; c <= 'Z'; ++c) out.push_back({std::string(1, c), id++});
  for (char c = '0'; c <= '9'; ++c) out.push_back({std::string(1, c), id++});
  out.push_back({"'", id++});
  return out;
}

}  // namespace

std::optional<std::string> letterPhoneme(char c) {
  const auto id = phonemeIdOf(c);
  if (!id) return std::nullopt;
  // Subtracts firstPhonemeId to turn the output id back into a list index: id 19 reads symbol 15.
  return soundingSymbols()[static_cast<size_t>(*id - firstPhonemeId)];
}

std::optional<int32_t> phonemeId(char c) { return phonemeIdOf(c); }

std::string wordPronunciation(const std::string& word) {
  const auto index = parakeet::wordIndex(word);
  // A word missing from the recogniser's word list yields an empty string, which lexiconJson then
  // stores as that word's only pronunciation.
  if (!index) return {};
  return kokoro::wordSymbol(*index);
}

ModelBuilder encoderModel() {
  ModelBuilder b("G2PEncoder");
  b.input("input_ids", ArrayDataType::int32, {1, 4}, g2pAnyLength(2));
  const auto graphemes = graphemeIds();
  // The four reserved ids plus 63 graphemes give 67 rows, one per possible input id from 0 to 66.
  const int64_t rows = static_cast<int64_t>(graphemes.size()) + 4;
  const int64_t width = outputVocabularySize();
  // Rows 0 (pad) and 1 (start) are left all zero, so those input ids produce frames that select no
  // output id.
  std::vector<float> table(static_cast<size_t>(rows * width), 0.0f);
  const auto hot = [&](int64_t row, int64_t column) { table[static_cast<size_t>(row * width + column)] = 1.0f; };
  hot(2, 2);  // the end grapheme decodes to the end id
  hot(3, 3);  // an unknown one to the unknown id
  for (const auto& [text, id] : graphemes) {
    const auto phoneme = phonemeIdOf(text[0]);
    // Each grapheme row gets a single 1: 'b' (grapheme 5) at phonemeIdOf('b'), and the apostrophe,
    // which has no phoneme, at the unknown id 3.
    hot(id, phoneme ? *phoneme : 3);
  }
  b.weight("grapheme_frames", {rows, width}, table);
  // Gathering along axis 0 picks one table row per input id, turning L ids into [1, L, width]
  // frames.
  b.op("gather", {"grapheme_frames", "input_ids"}, {"encoder_hidden_states"}, g2pAttrs({{"axis", int64_t{0}}}));
  b.output("encoder_hidden_states", ArrayDataType::float32, {1, 4, width});
  b.metadata("fixture", "kokoro-g2p-transliteration");
  return b;
}

ModelBuilder decoderModel() {
  ModelBuilder b("G2PDecoder");
  const int64_t width = outputVocabularySize();
  b.input("decoder_input_ids", ArrayDataType::int32, {1, 1}, g2pAnyLength(2));
  b.input("encoder_hidden_states", ArrayDataType::float32, {1, 4, width},
          [&] {
            ShapeConstraint c;
            c.kind = ShapeConstraint::Kind::range;
            c.sizeRanges = {{1, 1}, {1, -1}, {width, width}};
            return c;
          }());
  b.input("position_ids", ArrayDataType::int32, {1, 1}, g2pAnyLength(2));
  b.input("causal_mask", ArrayDataType::float32, {1, 1, 1}, g2pAnyLength(3));
  // Frame numbers 0...L-1 as a row.
  b.op("slice", {"encoder_hidden_states"}, {"first_column"},
       g2pAttrs({{"axis", int64_t{2}}, {"begin", int64_t{0}}, {"end", int64_t{1}}}));
  // Multiplying by zero and adding one turns the sliced column into ones of shape [1, L, 1],
  // whatever the frames hold; the exclusive cumsum then numbers them 0 to L-1.
  b.op("scale", {"first_column"}, {"ones"}, g2pAttrs({{"scale", 0.0}, {"bias", 1.0}}));
  b.op("cumsum", {"ones"}, {"frame_numbers"}, g2pAttrs({{"axis", int64_t{1}}, {"exclusive", true}}));
  b.op("reshape", {"frame_numbers"}, {"frame_row"}, g2pAttrs({{"shape", std::vector<int64_t>{1, 1, -1}}}));
  // Used by the minimum steps: min(|a - b|, 1) is 0 where integer-valued a and b match and 1
  // elsewhere, and 1 minus that gives a one-hot match.
  b.constant("one", {1}, {1.0});
  // The frame each position id names (position id − 1).
  b.op("reshape", {"position_ids"}, {"positions"}, g2pAttrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  b.op("scale", {"positions"}, {"position_frames"}, g2pAttrs({{"scale", 1.0}, {"bias", -1.0}}));
  // Broadcasting the [1, 1, L] frame row against the [1, R, 1] positions compares every decoder
  // row with every frame, giving [1, R, L].
  b.op("sub", {"frame_row", "position_frames"}, {"position_offset"});
  b.op("abs", {"position_offset"}, {"position_distance"});
  b.op("minimum", {"position_distance", "one"}, {"position_miss"});
  b.op("scale", {"position_miss"}, {"by_position"}, g2pAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  // The frame the mask row names: how many positions the row may see.
  b.op("scale", {"causal_mask"}, {"mask_scaled"}, g2pAttrs({{"scale", 0.01}, {"bias", 0.0}}));
  // A mask entry of 0 contributes exp(0) = 1 and a strongly negative entry about 0, so the row sum
  // counts the visible positions. A row [0, 0, -10000] scales to [0, 0, -100] and sums to about 2,
  // which names frame 2.
  b.op("exp", {"mask_scaled"}, {"visible_each"});
  b.op("reduce_sum", {"visible_each"}, {"visible"}, g2pAttrs({{"axis", int64_t{-1}}, {"keepDims", true}}));
  b.op("sub", {"frame_row", "visible"}, {"mask_offset"});
  b.op("abs", {"mask_offset"}, {"mask_distance"});
  b.op("minimum", {"mask_distance", "one"}, {"mask_miss"});
  b.op("scale", {"mask_miss"}, {"by_mask"}, g2pAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  // A row keeps a 1 only at the frame that both the position id and the mask name; if they
  // disagree, the whole row is zero.
  b.op("mul", {"by_position", "by_mask"}, {"selection"});
  // Multiplying the [1, R, L] selection by the [1, L, width] frames copies the chosen frame's
  // one-hot vector into that row's logits; an all-zero selection row gives all-zero logits.
  b.op("matmul", {"selection", "encoder_hidden_states"}, {"logits"});
  b.output("logits", ArrayDataType::float32, {1, 1, width});
  return b;
}

std::string vocabJson() {
  // ordered_json keeps insertion order, so the keys come out in the order graphemeIds lists them.
  nlohmann::ordered_json g2i = nlohmann::ordered_json::object();
  for (const auto& [text, id] : graphemeIds()) g2i[text] = id;
  nlohmann::ordered_json i2p = nlohmann::ordered_json::object();
  i2p["0"] = "<pad>";
  i2p["1"] = "<s>";
  i2p["2"] = "</s>";
  i2p["3"] = "<unk>";
  const auto symbols = soundingSymbols();
  // Phoneme ids follow the symbol list's order, matching the columns that the encoder's one-hot
  // frames use.
  for (size_t i = 0; i < symbols.size(); ++i) i2p[std::to_string(firstPhonemeId + static_cast<int>(i))] = symbols[i];
  nlohmann::ordered_json doc;
  doc["grapheme_to_id"] = g2i;
  doc["id_to_phoneme"] = i2p;
  doc["bos_token_id"] = 1;
  doc["eos_token_id"] = 2;
  doc["unk_token_id"] = 3;
  return doc.dump();
}

std::string lexiconJson() {
  nlohmann::ordered_json lower = nlohmann::ordered_json::object();
  // Each tone word maps to a one-element array holding its pronunciation.
  for (const auto& w : parakeet::toneWords()) lower[w.text] = nlohmann::ordered_json::array({wordPronunciation(w.text)});
  nlohmann::ordered_json caseSensitive = nlohmann::ordered_json::object();
  for (char c = 'A'; c <= 'Z'; ++c)
    caseSensitive[std::string(1, c)] = nlohmann::ordered_json::array({*letterPhoneme(c)});
  nlohmann::ordered_json doc;
  doc["lower"] = lower;
  doc["caseSensitive"] = caseSensitive;
  return doc.dump();
}

namespace {
constexpr int64_t byteVocabulary = 259;  // pad, end, unused, then the 256 bytes
}  // namespace

ModelBuilder multilingualEncoderModel() {
  ModelBuilder b("MultilingualG2PEncoder");
  b.input("input_ids", ArrayDataType::int32, {1, 4}, g2pAnyLength(2));
  b.input("attention_mask", ArrayDataType::int32, {1, 4}, g2pAnyLength(2));
  // Per input id: the ids of its phoneme's two bytes, side by side. Bytes
  // without a phoneme point both halves at the pad id.
  std::vector<float> table(static_cast<size_t>(byteVocabulary * 2 * byteVocabulary), 0.0f);
  // Input id b + 3 stands for byte b, so ids 0 to 2 keep both halves on the pad id.
  for (int64_t id = 0; id < byteVocabulary; ++id) {
    int64_t first = 0, second = 0;
    if (id >= 3) {
      // Only a phoneme of exactly two bytes is encoded. Bytes that are not letters or digits, and
      // phonemes of any other length, leave both halves at pad id 0. Byte 97 ('a') is input id
      // 100.
      if (const auto phoneme = letterPhoneme(static_cast<char>(id - 3)); phoneme && phoneme->size() == 2) {
        first = static_cast<unsigned char>((*phoneme)[0]) + 3;
        second = static_cast<unsigned char>((*phoneme)[1]) + 3;
      }
    }
    // Each row holds two ones: one in the first 259 columns at the first byte's id, and one in the
    // second 259 columns at the second byte's id.
    table[static_cast<size_t>(id * 2 * byteVocabulary + first)] = 1.0f;
    table[static_cast<size_t>(id * 2 * byteVocabulary + byteVocabulary + second)] = 1.0f;
  }
  b.weight("byte_frames", {byteVocabulary, 2 * byteVocabulary}, table);
  b.op("gather", {"byte_frames", "input_ids"}, {"frames"}, g2pAttrs({{"axis", int64_t{0}}}));
  b.op("reshape", {"attention_mask"}, {"mask_col"}, g2pAttrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  // Frames whose attention mask is 0 become all zero.
  b.op("mul", {"frames", "mask_col"}, {"masked_frames"});
  // The ids ride along in the last column, for the decoder to find the prefix.
  b.op("cast", {"input_ids"}, {"ids_float"}, g2pAttrs({{"dataType", std::string("float32")}}));
  b.op("reshape", {"ids_float"}, {"ids_col"}, g2pAttrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  // The width becomes 2 × 259 + 1 = 519, and the decoder reads the raw ids back from column 518.
  b.op("concat", {"masked_frames", "ids_col"}, {"last_hidden_state"}, g2pAttrs({{"axis", int64_t{2}}}));
  b.output("last_hidden_state", ArrayDataType::float32, {1, 4, 2 * byteVocabulary + 1});
  b.metadata("fixture", "kokoro-multilingual-g2p-transliteration");
  return b;
}

ModelBuilder multilingualDecoderModel() {
  ModelBuilder b("MultilingualG2PDecoder");
  // Must equal the multilingual encoder's output width of 519.
  const int64_t width = 2 * byteVocabulary + 1;
  b.input("decoder_input_ids", ArrayDataType::int32, {1, 1}, g2pAnyLength(2));
  b.input("encoder_hidden_states", ArrayDataType::float32, {1, 4, width}, [&] {
    ShapeConstraint c;
    c.kind = ShapeConstraint::Kind::range;
    c.sizeRanges = {{1, 1}, {1, -1}, {width, width}};
    return c;
  }());
  b.input("encoder_attention_mask", ArrayDataType::int32, {1, 4}, g2pAnyLength(2));
  b.constant("one", {1}, {1.0});
  // Where the word begins: the number of ids before the first ">" (id 65),
  // plus the ">", ":" and " " of the prefix.
  b.op("slice", {"encoder_hidden_states"}, {"ids_col"},
       g2pAttrs({{"axis", int64_t{2}}, {"begin", width - 1}, {"end", width}}));
  b.op("scale", {"ids_col"}, {"from_gt"}, g2pAttrs({{"scale", 1.0}, {"bias", -65.0}}));
  b.op("abs", {"from_gt"}, {"gt_distance"});
  b.op("minimum", {"gt_distance", "one"}, {"not_gt"});
  b.op("scale", {"not_gt"}, {"is_gt"}, g2pAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  // The inclusive cumsum is 0 before the first '>' and at least 1 from it on. Clamping and
  // inverting leaves 1 on each frame before it, and the sum counts those frames. If the first '>'
  // is at frame 3, the word starts at frame 6. With no '>' at all, word_start is L + 3, past every
  // frame, so every step gives the end id.
  b.op("cumsum", {"is_gt"}, {"gt_seen"}, g2pAttrs({{"axis", int64_t{1}}}));
  b.op("minimum", {"gt_seen", "one"}, {"after_gt"});
  b.op("scale", {"after_gt"}, {"before_gt"}, g2pAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  b.op("reduce_sum", {"before_gt"}, {"gt_index"}, g2pAttrs({{"axis", int64_t{1}}, {"keepDims", true}}));
  b.op("scale", {"gt_index"}, {"word_start"}, g2pAttrs({{"scale", 1.0}, {"bias", 3.0}}));  // [1, 1, 1]
  // Frame numbers 0...L-1 as a row.
  b.op("scale", {"ids_col"}, {"ones_col"}, g2pAttrs({{"scale", 0.0}, {"bias", 1.0}}));
  b.op("cumsum", {"ones_col"}, {"frame_numbers"}, g2pAttrs({{"axis", int64_t{1}}, {"exclusive", true}}));
  b.op("reshape", {"frame_numbers"}, {"frame_row"}, g2pAttrs({{"shape", std::vector<int64_t>{1, 1, -1}}}));
  // Step r: letter r / 2, byte r % 2.
  b.op("cast", {"decoder_input_ids"}, {"steps_float"}, g2pAttrs({{"dataType", std::string("float32")}}));
  b.op("reshape", {"steps_float"}, {"steps_col"}, g2pAttrs({{"shape", std::vector<int64_t>{1, -1, 1}}}));
  // Only the number of decoder ids matters. Their values are zeroed, and the exclusive cumsum
  // numbers the steps 0 to R-1.
  b.op("scale", {"steps_col"}, {"step_ones"}, g2pAttrs({{"scale", 0.0}, {"bias", 1.0}}));
  b.op("cumsum", {"step_ones"}, {"steps"}, g2pAttrs({{"axis", int64_t{1}}, {"exclusive", true}}));
  b.op("scale", {"steps"}, {"half_steps"}, g2pAttrs({{"scale", 0.5}, {"bias", 0.0}}));
  b.op("floor", {"half_steps"}, {"letters"});
  b.op("scale", {"letters"}, {"twice_letters"}, g2pAttrs({{"scale", 2.0}, {"bias", 0.0}}));
  // steps − 2 × floor(steps / 2) is the step modulo 2: step 3 gives letter 1, second_byte 1 and
  // first_byte 0.
  b.op("sub", {"steps", "twice_letters"}, {"second_byte"});
  b.op("scale", {"second_byte"}, {"first_byte"}, g2pAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  // With word_start 6, step 3 reads frame 7.
  b.op("add", {"letters", "word_start"}, {"frame_wanted"});
  b.op("sub", {"frame_row", "frame_wanted"}, {"frame_offset"});
  b.op("abs", {"frame_offset"}, {"frame_distance"});
  b.op("minimum", {"frame_distance", "one"}, {"frame_miss"});
  b.op("scale", {"frame_miss"}, {"selection"}, g2pAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  // The one-hot selection copies the wanted frame into [1, R, 519]; a wanted frame at or past L
  // selects nothing and leaves a zero row.
  b.op("matmul", {"selection", "encoder_hidden_states"}, {"picked"});
  b.op("slice", {"picked"}, {"first_half"}, g2pAttrs({{"axis", int64_t{2}}, {"begin", int64_t{0}}, {"end", byteVocabulary}}));
  b.op("slice", {"picked"}, {"second_half"},
       g2pAttrs({{"axis", int64_t{2}}, {"begin", byteVocabulary}, {"end", 2 * byteVocabulary}}));
  // The byte flags zero the half that a step does not read, so each step scores a single 259-wide
  // one-hot.
  b.op("mul", {"first_half", "first_byte"}, {"first_part"});
  b.op("mul", {"second_half", "second_byte"}, {"second_part"});
  b.op("add", {"first_part", "second_part"}, {"byte_scores"});
  // The end id wins whenever no frame was picked (past the last letter).
  std::vector<float> endBias(static_cast<size_t>(byteVocabulary), 0.0f);
  // A picked byte scores 1.0, above this 0.5. A masked-out frame also leaves a zero row, so id 1
  // wins there as well. A letter without a two-byte phoneme scores pad id 0 at 1.0, which beats
  // the end id.
  endBias[1] = 0.5f;
  b.weight("end_bias", {byteVocabulary}, endBias);
  b.op("add", {"byte_scores", "end_bias"}, {"logits"});
  b.output("logits", ArrayDataType::float32, {1, 1, byteVocabulary});
  return b;
}

void writeMultilingualModels(const std::filesystem::path& folder) {
  // Creates the folder and any missing parents before writing both compiled models into it.
  std::filesystem::create_directories(folder);
  multilingualEncoderModel().writeCompiled(folder);
  multilingualDecoderModel().writeCompiled(folder);
}

void writeAssets(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  encoderModel().writeCompiled(folder);
  decoderModel().writeCompiled(folder);
  platform::files::writeAtomically(folder / "g2p_vocab.json", vocabJson());
  platform::files::writeAtomically(folder / "us_lexicon_cache.json", lexiconJson());
}

}  // namespace fixtures::kokoro_g2p

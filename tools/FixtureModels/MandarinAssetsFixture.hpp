#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// A small Mandarin asset set in the layout of the Mandarin model folder:
/// "g2p/pinyin_single.bin", "g2p/pinyin_phrases.bin", the three
/// "g2p/jieba_hmm_*.bin" tables, the polyphone model's "g2pw/vocab.txt",
/// "g2pw/POLYPHONIC_CHARS.txt" and "g2pw/g2pw.mlmodelc", and a user lexicon
/// "user_lexicon.txt". It holds the numerals, a few everyday
/// characters, the phrases 银行, 中国, 你好, 长大, 行走, 花儿, 然而, 不是 and
/// 十二, the polyphones 行, 长, 了, 重 and 好, and the user words 重庆 and
/// 长城. The HMM tables give a phrase's characters their places in it (begin,
/// middle, end) and every other known character a word of its own.
namespace fixtures::mandarin_assets {

struct SingleReading {
  std::string character;
  std::vector<std::string> readings;  ///< tone-mark pinyin, as the dictionary stores it
};
const std::vector<SingleReading>& singles();
const std::vector<SingleReading>& phrases();  ///< phrase → one syllable per character

std::vector<uint8_t> singlesFile();
std::vector<uint8_t> phrasesFile();
std::string polyphonicChars();
std::string userLexicon();

/// The polyphone model's vocabulary: "[PAD]", "[UNK]", "[CLS]", "[SEP]", then
/// every character of `singles()` in order (ids from 4).
std::string g2pwVocab();

/// A reading the polyphone model gives a polyphone before one character.
struct PolyphoneContext {
  std::string polyphone;
  std::string next;
  std::string reading;  ///< a label of `polyphonicChars()`
};
/// 行 before 长 reads háng, 长 before 是 zhǎng, 重 before 庆 chóng, 了 before
/// 不 liǎo, and so on; before any other character (or "[SEP]") a polyphone
/// gets its first reading of the catalogue.
const std::vector<PolyphoneContext>& polyphoneContexts();

/// The g2pW model: "input_ids", "attention_mask", "token_type_ids" int32
/// [1, 512] and "target_position" int32 [1] → "logits" float32 [1, labels]:
/// row `input_ids[target_position + 1]` of a table that scores 5 for the
/// reading a context gives, 1 for each polyphone's first reading and 0
/// elsewhere. The context decides through the real tokenizer and catalogue.
ModelBuilder g2pwModel();

/// Writes the set into `folder` (the Mandarin variant's model folder).
void writeAssets(const std::filesystem::path& folder);

/// `fixture-models mandarin-assets <folder>`; absent for other commands.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::mandarin_assets

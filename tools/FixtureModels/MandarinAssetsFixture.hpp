#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// A small Mandarin asset set in the layout of the Mandarin model folder:
/// "g2p/pinyin_single.bin", "g2p/pinyin_phrases.bin", the three
/// "g2p/jieba_hmm_*.bin" tables, "g2pw/POLYPHONIC_CHARS.txt", and a user
/// lexicon "user_lexicon.txt". It holds the numerals, a few everyday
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

/// Writes the set into `folder` (the Mandarin variant's model folder).
void writeAssets(const std::filesystem::path& folder);

/// `fixture-models mandarin-assets <folder>`; absent for other commands.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::mandarin_assets

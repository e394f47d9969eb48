/*
 * Holds the fixed tables that map pinyin initials and finals to the Mandarin voice's symbols, and
 * writes a single syllable with them. encode normalises y/w spellings and splits off the first
 * matching initial. It then rewrites the final for the sibilant i, for ü after j/q/x and for the
 * abbreviated finals ui, un and iu. Last, it looks up both parts and appends erhua and tone. Each
 * table is built once on first use and shared.
 */
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"

namespace sonavek {

const std::map<std::string, std::string>& MandarinBopomofoMap::initialMap() {
  static const std::map<std::string, std::string> map = {
      {"b", "ㄅ"}, {"p", "ㄆ"}, {"m", "ㄇ"},  {"f", "ㄈ"},  {"d", "ㄉ"},  {"t", "ㄊ"}, {"n", "ㄋ"},
      {"l", "ㄌ"}, {"g", "ㄍ"}, {"k", "ㄎ"},  {"h", "ㄏ"},  {"j", "ㄐ"},  {"q", "ㄑ"}, {"x", "ㄒ"},
      {"zh", "ㄓ"}, {"ch", "ㄔ"}, {"sh", "ㄕ"}, {"r", "ㄖ"}, {"z", "ㄗ"}, {"c", "ㄘ"}, {"s", "ㄙ"}};
  return map;
}

const std::map<std::string, std::string>& MandarinBopomofoMap::finalMap() {
  static const std::map<std::string, std::string> map = {
      {"a", "ㄚ"},   {"o", "ㄛ"},    {"e", "ㄜ"},    {"ie", "ㄝ"},   {"ai", "ㄞ"},  {"ei", "ㄟ"},  {"ao", "ㄠ"},
      {"ou", "ㄡ"},  {"an", "ㄢ"},   {"en", "ㄣ"},   {"ang", "ㄤ"},  {"eng", "ㄥ"}, {"er", "ㄦ"},  {"i", "ㄧ"},
      {"u", "ㄨ"},   {"v", "ㄩ"},    {"ii", "ㄭ"},   {"iii", "十"},  {"ve", "月"},  {"ia", "压"},  {"ian", "言"},
      {"iang", "阳"}, {"iao", "要"},  {"in", "阴"},   {"ing", "应"},  {"iong", "用"}, {"iou", "又"}, {"ong", "中"},
      {"ua", "穵"},  {"uai", "外"},  {"uan", "万"},  {"uang", "王"}, {"uei", "为"}, {"uen", "文"}, {"ueng", "瓮"},
      {"uo", "我"},  {"van", "元"},  {"vn", "云"}};
  return map;
}

// Two-letter initials come first so that "zhang" splits as zh + ang rather than z + hang.
const std::vector<std::string>& MandarinBopomofoMap::initialSplitOrder() {
  static const std::vector<std::string> order = {"zh", "ch", "sh", "b", "p", "m", "f", "d", "t", "n", "l",
                                                 "g",  "k",  "h",  "j", "q", "x", "r", "z", "c", "s"};
  return order;
}

const std::set<std::string>& MandarinBopomofoMap::allowedPunctuation() {
  // The set includes the blank, so spaces pass through as well.
  static const std::set<std::string> set = {";", ":", ",", ".", "!", "?", "/", "\u2014",
                                            "\u2026", "\"", "(", ")", "\u201C", "\u201D", " "};
  return set;
}

std::string MandarinBopomofoMap::normalizePinyinForLookup(const std::string& syllable) {
  // Only whole syllables are rewritten: "yue" becomes "ve", which then has no initial, and "yuan"
  // becomes "van".
  static const std::map<std::string, std::string> spelled = {
      {"yi", "i"},     {"ya", "ia"},     {"ye", "ie"},     {"yao", "iao"}, {"you", "iou"}, {"yan", "ian"},
      {"yin", "in"},   {"yang", "iang"}, {"ying", "ing"},  {"yong", "iong"},
      {"wu", "u"},     {"wa", "ua"},     {"wo", "uo"},     {"wai", "uai"}, {"wei", "uei"}, {"wan", "uan"},
      {"wen", "uen"},  {"wang", "uang"}, {"weng", "ueng"},
      {"yu", "v"},     {"yue", "ve"},    {"yuan", "van"},  {"yun", "vn"}};
  const auto it = spelled.find(syllable);
  return it == spelled.end() ? syllable : it->second;
}

void MandarinBopomofoMap::sibilantIFix(const std::string& initial, std::string& final_) {
  if (final_ != "i") return;
  // Example: "si" ends with final "ii" and "shi" with "iii", while "ji" keeps "i".
  if (initial == "z" || initial == "c" || initial == "s") final_ = "ii";
  else if (initial == "zh" || initial == "ch" || initial == "sh" || initial == "r") final_ = "iii";
}

std::optional<std::string> MandarinBopomofoMap::encode(std::string_view syllable, int tone, bool erhua) {
  if (syllable.empty()) return std::nullopt;
  const std::string s = normalizePinyinForLookup(std::string(syllable));
  std::string initial, final_ = s;
  // With no matching prefix the whole normalised syllable is the final, as for "an" or "ve".
  for (const auto& candidate : initialSplitOrder()) {
    if (s.compare(0, candidate.size(), candidate) == 0) {
      initial = candidate;
      final_ = s.substr(candidate.size());
      break;
    }
  }
  sibilantIFix(initial, final_);
  // Pinyin writes ü as u after j, q and x: "xue" becomes x + "ve" and is written "ㄒ月".
  if ((initial == "j" || initial == "q" || initial == "x") && !final_.empty() && final_[0] == 'u') final_[0] = 'v';
  std::string out;
  if (!initial.empty()) {
    // The abbreviations are expanded only after an initial: "gui" becomes g + "uei", while a bare
    // "ui" has no entry and gives absent.
    if (final_ == "ui") final_ = "uei";
    else if (final_ == "un") final_ = "uen";
    else if (final_ == "iu") final_ = "iou";
    const auto it = initialMap().find(initial);
    if (it == initialMap().end()) return std::nullopt;
    out += it->second;
  }
  if (!final_.empty()) {
    const auto it = finalMap().find(final_);
    // A final that the table lacks, such as the "x" left from "zhx", makes the whole syllable
    // absent rather than partly written.
    if (it == finalMap().end()) return std::nullopt;
    out += it->second;
  }
  if (erhua) out += finalMap().at("er");
  // The tone is one ASCII digit; a tone of 0, 6 or below 0 adds nothing, so "ma" with tone 0 gives
  // just "ㄇㄚ".
  if (tone >= 1 && tone <= 5) out += static_cast<char>('0' + tone);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace sonavek

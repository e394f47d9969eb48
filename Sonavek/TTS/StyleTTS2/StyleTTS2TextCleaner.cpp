/*
 * Builds, once per process through function-local statics, the table that maps each grapheme
 * cluster of the voice's symbol set to an integer id, and turns text into those ids. symbols()
 * joins the pad symbol and the three character sets, split into clusters. dictionary() indexes
 * that list by position. encode() splits its input the same way and looks each cluster up, so
 * input and table agree on cluster boundaries.
 */
#include "Sonavek/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

#include "Platform/Text/Text.hpp"

namespace sonavek {

const std::string& StyleTTS2TextCleaner::punctuation() {
  static const std::string value = ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
  return value;
}

const std::string& StyleTTS2TextCleaner::letters() {
  static const std::string value = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  return value;
}

const std::string& StyleTTS2TextCleaner::ipaLetters() {
  static const std::string value =
      "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘"
      "'\u0329'\u1D7B";
  return value;
}

const std::vector<std::string>& StyleTTS2TextCleaner::symbols() {
  static const std::vector<std::string> value = [] {
    // The pad symbol goes first so that it gets id 0, the id encode pushes directly when
    // prependPad is set.
    std::vector<std::string> out{std::string(padSymbol)};
    for (const std::string* part : {&punctuation(), &letters(), &ipaLetters()})
      for (auto& cluster : platform::text::graphemes(*part)) out.push_back(std::move(cluster));
    return out;
  }();
  return value;
}

const std::unordered_map<std::string, int32_t>& StyleTTS2TextCleaner::dictionary() {
  static const std::unordered_map<std::string, int32_t> value = [] {
    std::unordered_map<std::string, int32_t> out;
    const auto& table = symbols();
    // emplace keeps the first position if a cluster ever appears twice in symbols(), so a later
    // duplicate never overrides an earlier id.
    for (size_t i = 0; i < table.size(); ++i) out.emplace(table[i], static_cast<int32_t>(i));
    return out;
  }();
  return value;
}

std::vector<int32_t> StyleTTS2TextCleaner::encode(std::string_view text, bool prependPad) {
  const auto clusters = platform::text::graphemes(text);
  const auto& table = dictionary();
  std::vector<int32_t> ids;
  ids.reserve(clusters.size() + (prependPad ? 1 : 0));
  if (prependPad) ids.push_back(0);
  for (const auto& cluster : clusters) {
    // A cluster absent from symbols() yields no id, so the result can be shorter than the cluster
    // count; empty text gives an empty vector, or just {0} with the pad.
    if (const auto it = table.find(cluster); it != table.end()) ids.push_back(it->second);
  }
  return ids;
}

}  // namespace sonavek

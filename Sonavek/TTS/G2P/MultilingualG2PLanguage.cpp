/*
 * Maps each multilingual G2P language to its code and its two Kokoro voice-name prefixes, using
 * one fixed table. charsiuCode indexes that table by the enum's integer value, so the rows must
 * follow the enum's order. The other lookups search the table row by row.
 */
#include "Sonavek/TTS/G2P/MultilingualG2PLanguage.hpp"

#include "Platform/Text/Text.hpp"

namespace sonavek {

namespace {

struct LanguageRow {
  MultilingualG2PLanguage language;
  std::string_view code;
  std::string_view voicePrefixes[2];
};

// Each row gives a language the code that prefix wraps and multilingualG2PLanguageFromRawValue
// matches, plus the two voice prefixes that fromKokoroVoice compares.
constexpr std::array<LanguageRow, 9> languageRows = {{
    {MultilingualG2PLanguage::americanEnglish, "eng-us", {"af", "am"}},
    {MultilingualG2PLanguage::britishEnglish, "eng-uk", {"bf", "bm"}},
    {MultilingualG2PLanguage::spanish, "spa", {"ef", "em"}},
    {MultilingualG2PLanguage::french, "fra", {"ff", "fm"}},
    {MultilingualG2PLanguage::hindi, "hin", {"hf", "hm"}},
    {MultilingualG2PLanguage::italian, "ita", {"if", "im"}},
    {MultilingualG2PLanguage::japanese, "jpn", {"jf", "jm"}},
    {MultilingualG2PLanguage::brazilianPortuguese, "por-bz", {"pf", "pm"}},
    {MultilingualG2PLanguage::mandarinChinese, "cmn", {"zf", "zm"}},
}};

}  // namespace

const std::array<MultilingualG2PLanguage, 9>& allMultilingualG2PLanguages() {
  static const std::array<MultilingualG2PLanguage, 9> all = [] {
    std::array<MultilingualG2PLanguage, 9> out{};
    for (size_t i = 0; i < languageRows.size(); ++i) out[i] = languageRows[i].language;
    return out;
  }();
  return all;
}

std::string_view charsiuCode(MultilingualG2PLanguage language) {
  return languageRows[static_cast<size_t>(language)].code;
}

std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view raw) {
  for (const auto& r : languageRows)
    if (r.code == raw) return r.language;
  return std::nullopt;
}

// spanish, for example, gives "<spa>: ".
std::string prefix(MultilingualG2PLanguage language) { return "<" + std::string(charsiuCode(language)) + ">: "; }

std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice) {
  const auto chars = platform::text::graphemes(voice);
  // Compares the first two graphemes, not bytes. "ef_voice" gives "ef" and so spanish, while a
  // voice shorter than two graphemes gives none.
  if (chars.size() < 2) return std::nullopt;
  const std::string firstTwo = chars[0] + chars[1];
  for (const auto& r : languageRows)
    for (auto p : r.voicePrefixes)
      if (p == firstTwo) return r.language;
  return std::nullopt;
}

}  // namespace sonavek

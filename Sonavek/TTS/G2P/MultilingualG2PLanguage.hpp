#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonavek {

/// The nine languages of the multilingual grapheme-to-phoneme model; the raw
/// value is the model's language code.
enum class MultilingualG2PLanguage {
  americanEnglish,
  britishEnglish,
  spanish,
  french,
  hindi,
  italian,
  japanese,
  brazilianPortuguese,
  mandarinChinese,
};

const std::array<MultilingualG2PLanguage, 9>& allMultilingualG2PLanguages();
/// "eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz", "cmn".
std::string_view charsiuCode(MultilingualG2PLanguage language);
/// Exactly one of the codes, else absent.
std::optional<MultilingualG2PLanguage> multilingualG2PLanguageFromRawValue(std::string_view raw);
/// "<" + code + ">: ".
std::string prefix(MultilingualG2PLanguage language);
/// The language of a Kokoro voice by its first two characters ("af", "am":
/// American English; ...; "zf", "zm": Mandarin), exactly; else absent.
std::optional<MultilingualG2PLanguage> fromKokoroVoice(std::string_view voice);

}  // namespace sonavek

/*
 * Maps each recogniser language to its code, English name and prompt token through one constant
 * table, and builds the fixed 10-token decoder prompt. The table rows are indexed by the enum's
 * underlying value, so their order must match the declaration order of CohereAsrConfig::Language.
 */
#include "Sonavek/ASR/Cohere/CohereAsrConfig.hpp"

namespace sonavek {

namespace {

struct CohereLanguageRow {
  CohereAsrConfig::Language language;
  std::string_view raw;
  std::string_view name;
  int token;
};

using L = CohereAsrConfig::Language;
constexpr CohereLanguageRow kCohereLanguages[] = {
    {L::english, "en", "English", 62},       {L::french, "fr", "French", 69},
    {L::german, "de", "German", 76},         {L::spanish, "es", "Spanish", 169},
    {L::italian, "it", "Italian", 97},       {L::portuguese, "pt", "Portuguese", 149},
    {L::dutch, "nl", "Dutch", 60},           {L::polish, "pl", "Polish", 148},
    {L::greek, "el", "Greek", 77},           {L::arabic, "ar", "Arabic", 28},
    {L::japanese, "ja", "Japanese", 98},     {L::chinese, "zh", "Chinese", 50},
    {L::vietnamese, "vi", "Vietnamese", 194}, {L::korean, "ko", "Korean", 110},
};

// Indexes directly by enum value, with no lookup; a row moved out of declaration order would
// return another language's facts.
const CohereLanguageRow& cohereRow(L language) { return kCohereLanguages[static_cast<size_t>(language)]; }

}  // namespace

const std::array<L, 14>& CohereAsrConfig::allLanguages() {
  // Built once on first call, as a function-local static, by copying the table's languages in row
  // order.
  static const std::array<L, 14> all = [] {
    std::array<L, 14> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = kCohereLanguages[i].language;
    return a;
  }();
  return all;
}

std::optional<L> CohereAsrConfig::languageFromRawValue(std::string_view raw) {
  // A linear scan over the 14 rows; matching is exact and case-sensitive, so "EN" gives none.
  for (const auto& row : kCohereLanguages) {
    if (row.raw == raw) return row.language;
  }
  return std::nullopt;
}

std::string_view CohereAsrConfig::rawValue(L language) { return cohereRow(language).raw; }
std::string_view CohereAsrConfig::englishName(L language) { return cohereRow(language).name; }
int CohereAsrConfig::tokenId(L language) { return cohereRow(language).token; }

std::vector<int> CohereAsrConfig::promptSequence(L language) {
  const int id = tokenId(language);
  // The language token appears twice, at positions 4 and 5 of the 10 ids.
  return {SpecialTokens::wordBoundary, SpecialTokens::startOfContext, SpecialTokens::startToken,
          SpecialTokens::emoUndefined, id, id, SpecialTokens::pnc, SpecialTokens::noitn,
          SpecialTokens::notimestamp, SpecialTokens::nodiarize};
}

}  // namespace sonavek

/*
 * Maps languages to codes and writing scripts, and tests vocabulary pieces against a script so a
 * top-K list can be narrowed to one script. kLanguages is the only table, and its order must
 * follow the Language enum's integer values, because rawValue and script index it by that value.
 * filterTopK keeps candidates whose piece decodes wholly to characters of the preferred script. It
 * returns the highest-logit one with its softmax probability over the whole list.
 */
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TokenLanguageFilter.hpp"

#include "Platform/Text/Text.hpp"

#include <cmath>
#include <limits>

namespace sonavek {

namespace {

struct LanguageEntry {
  Language language;
  std::string_view raw;
  Script script;
};

constexpr std::array<LanguageEntry, 28> kLanguages{{
    {Language::english, "en", Script::latin},     {Language::spanish, "es", Script::latin},
    {Language::french, "fr", Script::latin},      {Language::german, "de", Script::latin},
    {Language::italian, "it", Script::latin},     {Language::portuguese, "pt", Script::latin},
    {Language::romanian, "ro", Script::latin},    {Language::dutch, "nl", Script::latin},
    {Language::danish, "da", Script::latin},      {Language::swedish, "sv", Script::latin},
    {Language::finnish, "fi", Script::latin},     {Language::hungarian, "hu", Script::latin},
    {Language::estonian, "et", Script::latin},    {Language::latvian, "lv", Script::latin},
    {Language::lithuanian, "lt", Script::latin},  {Language::maltese, "mt", Script::latin},
    {Language::polish, "pl", Script::latin},      {Language::czech, "cs", Script::latin},
    {Language::slovak, "sk", Script::latin},      {Language::slovenian, "sl", Script::latin},
    {Language::croatian, "hr", Script::latin},    {Language::bosnian, "bs", Script::latin},
    {Language::russian, "ru", Script::cyrillic},  {Language::ukrainian, "uk", Script::cyrillic},
    {Language::belarusian, "be", Script::cyrillic}, {Language::bulgarian, "bg", Script::cyrillic},
    {Language::serbian, "sr", Script::cyrillic},  {Language::greek, "el", Script::greek},
}};

bool isAsciiLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool fits(char32_t c, Script script) {
  // ASCII digits, punctuation and space count for Cyrillic and Greek; Latin takes the whole
  // 0x20–0x7F block plus its extended and combining ranges.
  const bool asciiNonLetter = c >= 0x20 && c <= 0x7F && !isAsciiLetter(c);
  switch (script) {
    case Script::latin:
      return (c >= 0x20 && c <= 0x7F) || (c >= 0xA0 && c <= 0x24F) ||
             (c >= 0x300 && c <= 0x36F) || (c >= 0x1E00 && c <= 0x1EFF);
    case Script::cyrillic:
      return (c >= 0x400 && c <= 0x4FF) || asciiNonLetter;
    case Script::greek:
      // The 0x300–0x3FF range also covers the combining marks shared with Latin.
      return (c >= 0x300 && c <= 0x3FF) || (c >= 0x1F00 && c <= 0x1FFF) || asciiNonLetter;
  }
  return false;
}

}  // namespace

const std::array<Language, 28>& allLanguages() {
  // Built once on first use, in table order.
  static const std::array<Language, 28> all = [] {
    std::array<Language, 28> a{};
    for (size_t i = 0; i < kLanguages.size(); ++i) a[i] = kLanguages[i].language;
    return a;
  }();
  return all;
}

std::string_view rawValue(Language language) {
  return kLanguages[static_cast<size_t>(language)].raw;
}

// Linear search of the table; a code not in it, such as "ja", gives nullopt.
std::optional<Language> languageFromRawValue(std::string_view raw) {
  for (const auto& e : kLanguages) {
    if (e.raw == raw) return e.language;
  }
  return std::nullopt;
}

Script script(Language language) { return kLanguages[static_cast<size_t>(language)].script; }

namespace TokenLanguageFilter {

bool matches(std::string_view piece, Script script) {
  constexpr char32_t marker = 0x2581;
  // U+2581 is skipped and so fits any script; an empty piece, or one made only of markers,
  // matches.
  for (char32_t c : platform::text::decode(piece)) {  // malformed bytes read as U+FFFD
    if (c == marker) continue;
    if (!fits(c, script)) return false;
  }
  return true;
}

std::optional<Candidate> filterTopK(const std::vector<int>& topKIds,
                                    const std::vector<float>& topKLogits,
                                    const Vocabulary& vocabulary, Script preferredScript) {
  // Only the first min of the two lengths is used; an empty list gives no candidate.
  const size_t n = std::min(topKIds.size(), topKLogits.size());
  if (n == 0) return std::nullopt;
  std::optional<size_t> winner;
  for (size_t i = 0; i < n; ++i) {
    const auto it = vocabulary.find(topKIds[i]);
    if (it == vocabulary.end()) continue;
    if (!matches(it->second, preferredScript)) continue;
    // The strict comparison keeps the earliest of tied logits; ids missing from the vocabulary are
    // skipped.
    if (!winner || topKLogits[i] > topKLogits[*winner]) winner = i;
  }
  if (!winner) return std::nullopt;
  // Softmax over all n logits, shifted by the maximum so exp cannot overflow; e.g. logits 2 and 0
  // with the winner at 2 give 1/(1+e^-2) ≈ 0.88.
  float m = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < n; ++i) m = std::max(m, topKLogits[i]);
  float probability = 0;
  // If the maximum is not finite, e.g. all -inf or one +inf, the probability stays 0, but the
  // candidate is still returned.
  if (std::isfinite(m)) {
    float s = 0;
    for (size_t i = 0; i < n; ++i) s += std::exp(topKLogits[i] - m);
    if (s > 0) {
      probability = std::exp(topKLogits[*winner] - m) / s;
      // Clamped into [0, 1], with NaN taken as 0.
      if (std::isnan(probability) || probability < 0) probability = 0;
      if (probability > 1) probability = 1;
    }
  }
  return Candidate{topKIds[*winner], probability};
}

}  // namespace TokenLanguageFilter

}  // namespace sonavek

#pragma once

#include "Sonavek/ASR/Parakeet/ParakeetVocabulary.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek {

/// Writing systems the script filter knows.
enum class Script { latin, cyrillic, greek };

/// Languages the script filter knows, in declaration order; an absent
/// `std::optional<Language>` means no language is requested.
enum class Language {
  english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish,
  finnish, hungarian, estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian,
  croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian, greek,
};

/// Every language in declaration order (28).
const std::array<Language, 28>& allLanguages();
/// The two-letter raw value ("en", "sr", ...).
std::string_view rawValue(Language language);
/// The language of an exact, case-sensitive raw value.
std::optional<Language> languageFromRawValue(std::string_view raw);
Script script(Language language);

/// The script test and the top-K choice of the decoder's language hooks.
namespace TokenLanguageFilter {

struct Candidate {
  int tokenId = 0;
  float probability = 0;
};

/// True when every scalar of `piece`, with each "▁" removed, fits `script`
/// (an empty rest fits).
bool matches(std::string_view piece, Script script);

/// The best top-K candidate whose piece fits `preferredScript`, with its
/// softmax probability over the first min(k, logits) candidates.
std::optional<Candidate> filterTopK(const std::vector<int>& topKIds,
                                    const std::vector<float>& topKLogits,
                                    const Vocabulary& vocabulary, Script preferredScript);

}  // namespace TokenLanguageFilter

}  // namespace sonavek

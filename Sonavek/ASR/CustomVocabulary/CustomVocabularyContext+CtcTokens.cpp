// Loading a vocabulary with the CTC token ids of its terms.
#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyContext.hpp"

#include "Sonavek/ASR/CustomVocabulary/Tokenization/CtcTokenizer.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"

namespace sonavek {

std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                       CtcModelVariant ctcVariant) {
  const auto folder = CtcModels::download(std::nullopt, ctcVariant, false);
  CtcModels models = CtcModels::load(folder, ctcVariant);
  CustomVocabularyContext vocabulary = loadVocabularyFile(path);
  const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
  std::vector<CustomVocabularyTerm> terms;
  terms.reserve(vocabulary.terms.size());
  for (const auto& term : vocabulary.terms) {
    terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, tokenizer->encode(term.text()),
                       term.minSimilarity());
  }
  vocabulary.terms = std::move(terms);
  return {std::move(vocabulary), std::move(models)};
}

}  // namespace sonavek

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
  // In place: a second list of terms would double the memory of a large file.
  for (auto& term : vocabulary.terms) {
    term = CustomVocabularyTerm(term.text(), term.weight(), term.aliases(), std::nullopt, tokenizer->encode(term.text()),
                                term.minSimilarity());
  }
  return {std::move(vocabulary), std::move(models)};
}

}  // namespace sonavek

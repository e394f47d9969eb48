/*
 * Decodes the multilingual model's token ids by taking language tags out before the base tokenizer
 * decodes the rest, taking the language from the first tag that has a piece, and then merging runs
 * of blanks; langTagTokenId maps a code back to its tag.
 */
#include "Sonavek/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

namespace sonavek {

NemotronMultilingualTokenizer::NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath,
                                                             std::set<int64_t> langTagTokenIds)
    : base_(vocabPath), langTagTokenIds_(std::move(langTagTokenIds)) {}

NemotronMultilingualDecoded NemotronMultilingualTokenizer::decode(const std::vector<int64_t>& ids) const {
  std::vector<int64_t> textIds;
  textIds.reserve(ids.size());
  std::optional<std::string> language;
  for (const int64_t id : ids) {
    if (!langTagTokenIds_.count(id)) {
      textIds.push_back(id);
      continue;
    }
    if (language) continue;
    const auto piece = base_.piece(id);
    if (!piece) continue;
    // "<de>" yields "de"; a piece without brackets, or only one character long, is used whole.
    if (piece->size() >= 2 && piece->front() == '<' && piece->back() == '>') {
      language = piece->substr(1, piece->size() - 2);
    } else {
      language = *piece;
    }
  }
  const std::string decoded = base_.decode(textIds);
  std::string text;
  text.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    // A blank is dropped when the character before it was a blank and the kept text ends in one,
    // so "a   b" becomes "a b" and a leading run shrinks to a single blank.
    if (decoded[i] == ' ' && !text.empty() && text.back() == ' ' && i > 0 && decoded[i - 1] == ' ') continue;
    text += decoded[i];
  }
  return {text, language};
}

std::optional<int64_t> NemotronMultilingualTokenizer::langTagTokenId(const std::string& language) const {
  const std::string tag = "<" + language + ">";
  for (const int64_t id : langTagTokenIds_) {
    if (base_.piece(id) == std::optional<std::string>(tag)) return id;
  }
  return std::nullopt;
}

}  // namespace sonavek

#include "Sonavek/TTS/SSML/SSMLProcessor.hpp"

#include "Platform/Text/Text.hpp"
#include "Sonavek/TTS/SSML/SSMLTagParser.hpp"
#include "Sonavek/TTS/SSML/SayAsInterpreter.hpp"

#include <algorithm>

namespace sonavek {

const std::set<char32_t>& phoneticApostropheCharacters() {
  static const std::set<char32_t> characters{U'\u0027', U'\u02BC', U'\u201B', U'\u2032', U'\u2035'};
  return characters;
}

namespace SSMLProcessor {

namespace {
namespace ssmlprocess {

namespace text = platform::text;

bool isCountedWordCharacter(std::string_view cluster) {
  if (text::isLetterCluster(cluster) || text::isNumberCluster(cluster)) return true;
  const std::u32string scalars = text::decode(cluster);
  if (scalars.size() == 1 && phoneticApostropheCharacters().contains(scalars.front())) return true;
  return std::any_of(scalars.begin(), scalars.end(),
                     [](char32_t c) { return text::isEmoji(c) || text::isEmojiPresentation(c); });
}

/// Words counted over a text's characters: a word ends at the first
/// character that is not a word character. A word still open at the end is
/// not counted.
struct WordCount {
  std::int64_t count = 0;
  bool inWord = false;

  void add(std::string_view cluster) {
    if (isCountedWordCharacter(cluster)) {
      inWord = true;
    } else if (inWord) {
      ++count;
      inWord = false;
    }
  }
};

/// For each byte position of `positions`, the number of words that end
/// before it in `result`: the index of the word that begins there.
std::vector<std::int64_t> countWordsBeforeIndices(const std::string& result, const std::vector<std::size_t>& positions) {
  const std::vector<std::size_t> boundaries = text::graphemeBoundaries(result);
  // The count at every cluster boundary, built in one pass.
  std::vector<WordCount> atBoundary(boundaries.size());
  for (std::size_t i = 1; i < boundaries.size(); ++i) {
    atBoundary[i] = atBoundary[i - 1];
    atBoundary[i].add(std::string_view(result).substr(boundaries[i - 1], boundaries[i] - boundaries[i - 1]));
  }
  std::vector<std::int64_t> counts;
  counts.reserve(positions.size());
  for (const std::size_t position : positions) {
    const auto after = std::upper_bound(boundaries.begin(), boundaries.end(), position);
    const auto index = static_cast<std::size_t>(after - boundaries.begin()) - 1;
    WordCount count = atBoundary[index];
    // A position inside a cluster (content that starts with a combining
    // mark): the part before it is the prefix's last character.
    if (position > boundaries[index]) count.add(std::string_view(result).substr(boundaries[index], position - boundaries[index]));
    counts.push_back(count.count);
  }
  return counts;
}

std::vector<std::string> tokenizePhonemes(std::string_view ph) {
  const std::string trimmed = text::trimmedBlanks(ph);
  if (trimmed.find(' ') == std::string::npos) return {trimmed};
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    const std::size_t space = std::min(trimmed.find(' ', start), trimmed.size());
    if (space > start) tokens.push_back(trimmed.substr(start, space - start));
    start = space + 1;
  }
  return tokens;
}

std::vector<std::string> scalarTokens(std::string_view ph) {
  std::vector<std::string> tokens;
  for (const char32_t c : text::decode(ph)) tokens.push_back(text::encode(c));
  return tokens;
}

}  // namespace ssmlprocess
}  // namespace

SSMLProcessingResult process(std::string_view input) {
  using namespace ssmlprocess;
  SSMLProcessingResult result{std::string(input), {}};
  if (input.find('<') == std::string_view::npos) return result;
  const std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(input);
  std::string& working = result.text;
  // Elements are applied from the last to the first, so each range is still
  // valid when its element is applied. Each one's change of length is kept
  // to find where a phoneme element's content ends up in the result.
  std::vector<std::ptrdiff_t> lengthChange(tags.size(), 0);
  struct PendingOverride {
    std::size_t tagIndex;
    TtsPhoneticOverride value;
  };
  std::vector<PendingOverride> pending;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const SSMLParsedTag& tag = tags[i];
    std::string replacement;
    if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
      replacement = sub->alias;
    } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
      replacement = SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs,
                                                sayAs->format ? std::optional<std::string_view>(*sayAs->format)
                                                              : std::nullopt);
    } else {
      const auto& phoneme = std::get<SSMLParsedTag::Phoneme>(tag.type);
      replacement = phoneme.content;
      pending.push_back({i, TtsPhoneticOverride{0, tokenizePhonemes(phoneme.ph), scalarTokens(phoneme.ph), phoneme.ph,
                                                text::trimmedBlanks(phoneme.content)}});
    }
    working.replace(tag.range.begin, tag.range.length(), replacement);
    lengthChange[i] = static_cast<std::ptrdiff_t>(replacement.size()) - static_cast<std::ptrdiff_t>(tag.range.length());
  }
  if (pending.empty()) return result;
  // Where each phoneme element's content starts in the result: its start in
  // the input moved by every element before it (those later in the list).
  std::vector<std::ptrdiff_t> shiftBefore(tags.size() + 1, 0);
  for (std::size_t i = tags.size(); i-- > 0;) shiftBefore[i] = shiftBefore[i + 1] + lengthChange[i];
  std::vector<std::size_t> positions;
  for (const PendingOverride& p : pending) {
    positions.push_back(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(tags[p.tagIndex].range.begin) +
                                                 shiftBefore[p.tagIndex + 1]));
  }
  const std::vector<std::int64_t> indices = countWordsBeforeIndices(working, positions);
  for (std::size_t k = 0; k < pending.size(); ++k) {
    pending[k].value.wordIndex = indices[k];
    result.phoneticOverrides.push_back(std::move(pending[k].value));
  }
  std::stable_sort(result.phoneticOverrides.begin(), result.phoneticOverrides.end(),
                   [](const TtsPhoneticOverride& l, const TtsPhoneticOverride& r) { return l.wordIndex < r.wordIndex; });
  return result;
}

}  // namespace SSMLProcessor

}  // namespace sonavek

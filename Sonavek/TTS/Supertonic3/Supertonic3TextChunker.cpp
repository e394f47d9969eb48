/*
 * Splits text into chunks of at most maxLen grapheme clusters, going finer only where a piece is
 * too long. The levels are paragraphs at blank lines, sentences at ".", "!" or "?" followed by
 * white space, comma-separated parts, and finally white-space words. Each level packs its pieces
 * greedily into a current chunk and passes any piece still too long to the next level, which
 * appends its own chunks to the same output vector. A single word longer than maxLen is emitted
 * whole, so the length limit is not strict at the word level.
 */
#include "Sonavek/TTS/Supertonic3/Supertonic3TextChunker.hpp"

#include "Platform/Text/Text.hpp"

namespace sonavek::Supertonic3TextChunker {

namespace {
namespace st3chunk {

namespace text = platform::text;

bool isSpaceOrNewline(char32_t c) { return text::isWhitespace(c); }
bool isSpaceOnly(char32_t c) { return text::isWhitespace(c) && !text::isNewline(c); }

// Strips the characters that match pred from both ends of a code-point view.
template <typename Pred>
std::u32string trimmed(std::u32string_view s, Pred pred) {
  size_t b = 0, e = s.size();
  while (b < e && pred(s[b])) ++b;
  while (e > b && pred(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

std::string trimmedText(std::string_view s) { return text::encode(trimmed(text::decode(s), isSpaceOrNewline)); }

// Lengths are counted in grapheme clusters, not bytes or code points, so a letter built from
// several code points counts as one.
int64_t count(const std::string& s) { return static_cast<int64_t>(text::graphemeCount(s)); }

// Trims before pushing, so a chunk made only of white space is dropped.
void emitTrimmed(const std::string& current, std::vector<std::string>& chunks) {
  std::string t = trimmedText(current);
  if (!t.empty()) chunks.push_back(std::move(t));
}

}  // namespace st3chunk
}  // namespace

std::vector<std::string> chunk(std::string_view input, int64_t maxLen) {
  std::vector<std::string> chunks;
  const std::string text = st3chunk::trimmedText(input);
  if (text.empty()) return chunks;
  for (const auto& paragraph : splitParagraphs(text)) {
    const std::string p = st3chunk::trimmedText(paragraph);
    if (p.empty()) continue;
    // Paragraphs that fit are kept whole; only longer ones are split into sentences.
    if (st3chunk::count(p) > maxLen) {
      packSentences(p, maxLen, chunks);
    } else {
      chunks.push_back(p);
    }
  }
  return chunks;
}

std::vector<std::string> splitParagraphs(std::string_view input) {
  // Matches of "\n\s*\n", left to right: a line break, then the longest
  // white-space run whose last line break ends the match.
  const std::u32string s = platform::text::decode(input);
  std::vector<std::string> pieces;
  size_t previousEnd = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != U'\n') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t lastBreak = std::u32string::npos;
    while (j < s.size() && st3chunk::isSpaceOrNewline(s[j])) {
      if (s[j] == U'\n') lastBreak = j;
      ++j;
    }
    // A line break whose white-space run holds no second line break is not a paragraph break, so
    // scanning resumes at the next character.
    if (lastBreak == std::u32string::npos) {
      ++i;
      continue;
    }
    pieces.push_back(platform::text::encode(std::u32string_view(s).substr(previousEnd, i - previousEnd)));
    // The white space between paragraphs is dropped. The next piece starts just after the run's
    // last line break and may begin with spaces, which chunk trims.
    previousEnd = lastBreak + 1;
    i = lastBreak + 1;
  }
  // The tail is added only after at least one break, and only when text follows the last one.
  // Input with no blank line comes back whole.
  if (previousEnd > 0 && previousEnd < s.size()) {
    pieces.push_back(platform::text::encode(std::u32string_view(s).substr(previousEnd)));
  }
  if (pieces.empty()) return {std::string(input)};
  return pieces;
}

std::vector<std::string> splitSentences(std::string_view input) {
  // Matches of "([.!?])\s+", left to right.
  const std::u32string s = platform::text::decode(input);
  const std::u32string_view view(s);
  std::vector<std::string> sentences;
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i];
    // A mark at the very end, or one not followed by white space, does not split.
    if ((c != U'.' && c != U'!' && c != U'?') || i + 1 >= s.size() || !st3chunk::isSpaceOrNewline(s[i + 1])) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < s.size() && st3chunk::isSpaceOrNewline(s[end])) ++end;
    // The text since the sentence start plus the mark, trimmed of spaces but not of line breaks,
    // is what the abbreviation suffixes are matched against.
    std::u32string candidate = st3chunk::trimmed(view.substr(start, i - start), st3chunk::isSpaceOnly);
    candidate.push_back(c);
    const std::string candidateText = platform::text::encode(candidate);
    bool abbreviation = false;
    for (const auto a : abbreviations) {
      if (candidateText.ends_with(a)) {
        abbreviation = true;
        break;
      }
    }
    // After an abbreviation, start stays where it is, so the next sentence absorbs this one; the
    // scan still moves past the white space.
    if (!abbreviation) {
      sentences.push_back(platform::text::encode(view.substr(start, end - start)));
      start = end;
    }
    i = end;
  }
  // The remainder is appended only after at least one split; otherwise the input comes back as a
  // single sentence.
  if (!sentences.empty() && start < s.size()) sentences.push_back(platform::text::encode(view.substr(start)));
  if (sentences.empty()) return {std::string(input)};
  return sentences;
}

void packSentences(std::string_view text, int64_t maxLen, std::vector<std::string>& chunks) {
  std::string current;
  for (const auto& raw : splitSentences(text)) {
    const std::string sentence = st3chunk::trimmedText(raw);
    if (sentence.empty()) continue;
    const int64_t n = st3chunk::count(sentence);
    if (n > maxLen) {
      st3chunk::emitTrimmed(current, chunks);
      current.clear();
      packCommas(sentence, maxLen, chunks);
    } else if (!current.empty() && st3chunk::count(current) + n + 1 > maxLen) {
      chunks.push_back(current);
      current = sentence;
    } else if (!current.empty()) {
      current += " " + sentence;
    } else {
      current = sentence;
    }
  }
  st3chunk::emitTrimmed(current, chunks);
}

void packCommas(std::string_view text, int64_t maxLen, std::vector<std::string>& chunks) {
  std::string current;
  size_t begin = 0;
  // begin may reach size() + 1, so the text after the last comma, or an empty text, is still
  // processed once. A missing comma moves begin past the end, which stops the loop.
  while (begin <= text.size()) {
    const size_t comma = text.find(',', begin);
    const std::string part =
        st3chunk::trimmedText(text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    begin = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    const int64_t n = st3chunk::count(part);
    if (n > maxLen) {
      st3chunk::emitTrimmed(current, chunks);
      current.clear();
      packWords(part, maxLen, chunks);
    } else if (!current.empty() && st3chunk::count(current) + n + 2 > maxLen) {
      chunks.push_back(current);
      current = part;
    } else if (!current.empty()) {
      current += ", " + part;
    } else {
      current = part;
    }
  }
  st3chunk::emitTrimmed(current, chunks);
}

void packWords(std::string_view text, int64_t maxLen, std::vector<std::string>& chunks) {
  std::string current;
  for (const auto& word : platform::text::whitespaceWords(text)) {
    const int64_t n = st3chunk::count(word);
    // Words are packed greedily with a one-space joiner. A word longer than maxLen becomes its own
    // oversized chunk.
    if (!current.empty() && st3chunk::count(current) + n + 1 > maxLen) {
      chunks.push_back(current);
      current = word;
    } else if (!current.empty()) {
      current += " " + word;
    } else {
      current = word;
    }
  }
  st3chunk::emitTrimmed(current, chunks);
}

}  // namespace sonavek::Supertonic3TextChunker

/*
 * Prepares text for the PocketTTS model. chunkTextWithMetadata cleans the input and, only when it
 * exceeds the token limit, cuts it into sentences, cuts any sentence still too long at clause
 * marks and then into word runs, and merges neighbouring pieces back while they fit and share the
 * mid-sentence flag. normalizeText then rewrites each chunk for the model, and estimateMaxFrames
 * caps its frames. Every limit check re-encodes the whole candidate string, so packing costs one
 * encode per attempted join.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer.hpp"

#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace sonavek::PocketTtsSynthesizer {

namespace {
namespace textprep {

namespace text = platform::text;

std::size_t tokenCount(const SentencePieceTokenizer& tokenizer, std::string_view s) {
  return tokenizer.encode(s).size();
}

// Widened to long long so the int limit is not converted to unsigned: a negative maxTokens makes
// every string exceed, even one of zero tokens.
bool exceeds(const SentencePieceTokenizer& tokenizer, std::string_view s, int maxTokens) {
  return static_cast<long long>(tokenCount(tokenizer, s)) > maxTokens;
}

// Replaces non-overlapping matches left to right, resuming after each match: replacing "aa" by "b"
// in "aaa" gives "ba".
std::string replacingAll(const std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, start)) {
    out.append(s, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  out.append(s, start, std::string::npos);
  return out;
}

/// Trimmed, typographic quotes made plain; for French also guillemets and
/// no-break spaces.
std::string cleaned(std::string_view input, PocketTtsLanguage language) {
  std::string s = text::trimmed(input);
  s = replacingAll(std::move(s), "\u2018", "'");
  s = replacingAll(std::move(s), "\u2019", "'");
  s = replacingAll(std::move(s), "\u201C", "\"");
  s = replacingAll(std::move(s), "\u201D", "\"");
  if (language == PocketTtsLanguage::french24L) {
    s = replacingAll(std::move(s), "\u00AB", "\"");
    s = replacingAll(std::move(s), "\u00BB", "\"");
    s = replacingAll(std::move(s), "\u00A0", " ");
    s = replacingAll(std::move(s), "\u202F", " ");
  }
  return s;
}

/// Pieces between spaces (U+0020 only), empty pieces dropped.
std::vector<std::string> spaceWords(std::string_view s) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // npos is clamped to the size so the tail after the last space is still taken; start then passes
  // the size and ends the loop. "a  b " gives {"a", "b"}.
  while (start <= s.size()) {
    const std::size_t space = std::min(s.find(' ', start), s.size());
    if (space > start) words.emplace_back(s.substr(start, space - start));
    start = space + 1;
  }
  return words;
}

std::string joinedWords(const std::vector<std::string>& words, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) out += ' ';
    out += words[i];
  }
  return out;
}

bool isNumeric(std::string_view cluster) { return text::isNumberCluster(cluster); }

bool isUppercaseCharacter(std::string_view cluster) {
  return !cluster.empty() && text::generalCategory(text::decode(cluster).front()) == text::GeneralCategory::uppercaseLetter;
}

// The buffer is cleared even when the trimmed piece is blank, so a run of spaces between stops
// yields no empty entry.
void emitTrimmed(std::string& buffer, std::vector<std::string>& out) {
  std::string piece = text::trimmedBlanks(buffer);
  if (!piece.empty()) out.push_back(std::move(piece));
  buffer.clear();
}

/// True when the full stop just appended to `buffer` ends no sentence: after
/// an abbreviation, after an initial, or before a digit (a decimal point).
bool stopContinuesSentence(const std::string& buffer, const std::string* next,
                           const std::set<std::string, std::less<>>& abbreviationSet) {
  // The stop is the last grapheme of the trimmed buffer. Dropping it and taking the last
  // space-separated word of the rest gives the word before the stop: "Call Dr." yields "Dr", which
  // matches "dr" after lower-casing.
  const std::string trimmedBuffer = text::trimmedBlanks(buffer);
  const std::vector<std::string> clusters = text::graphemes(trimmedBuffer);
  std::string rest;
  for (std::size_t i = 0; i + 1 < clusters.size(); ++i) rest += clusters[i];
  const std::vector<std::string> words = spaceWords(rest);
  const std::string word = words.empty() ? rest : words.back();
  if (abbreviationSet.contains(text::lowercased(word))) return true;
  // A lone capital letter before the stop is an initial, as in "J. Smith".
  if (text::graphemeCount(word) == 1 && isUppercaseCharacter(word)) return true;
  // Only the very next grapheme is checked, so "3.5" stays whole while "ends. 5" splits, its next
  // grapheme being a space.
  return next != nullptr && isNumeric(*next);
}

// Compiled once on first use and shared by every call.
const text::Regex& whitespaceRuns() {
  static const text::Regex pattern(R"(\s+)");
  return pattern;
}

}  // namespace textprep
}  // namespace

const std::set<std::string, std::less<>>& abbreviations() {
  static const std::set<std::string, std::less<>> words{
      "dr",  "mr",   "mrs", "ms",  "prof", "sr",     "jr",  "st",  "vs",  "etc", "inc", "ltd",
      "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
      "cpl", "pvt",  "capt", "lt",  "col",  "maj",    "cmdr", "adm", "rev", "sen", "rep"};
  return words;
}

const std::set<std::string, std::less<>>& frenchAbbreviations() {
  static const std::set<std::string, std::less<>> words{
      "m",  "mm",  "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr",   "drs", "pr",  "prs", "me",
      "mes", "st", "ste", "sts",  "stes", "etc",   "cf",   "ibid",  "op",   "cit", "ndlr", "nb", "p",
      "pp", "vol", "chap", "tome", "fig", "av",    "bd",   "bld",   "rte",  "no",  "nos"};
  return words;
}

// Walks grapheme clusters so multi-byte characters are never cut. "!" and "?" always end a
// sentence; a full stop ends one unless stopContinuesSentence says otherwise. "Mr. Lee left. Why"
// gives {"Mr. Lee left.", "Why"}.
std::vector<std::string> splitSentences(std::string_view input, PocketTtsLanguage language) {
  using namespace textprep;
  const auto& abbreviationSet = language == PocketTtsLanguage::french24L ? frenchAbbreviations() : abbreviations();
  const std::vector<std::string> clusters = text::graphemes(input);
  std::vector<std::string> sentences;
  std::string buffer;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const std::string& c = clusters[i];
    buffer += c;
    if (c != "." && c != "!" && c != "?") continue;
    const std::string* next = i + 1 < clusters.size() ? &clusters[i + 1] : nullptr;
    if (c == "." && stopContinuesSentence(buffer, next, abbreviationSet)) continue;
    emitTrimmed(buffer, sentences);
  }
  // Text after the last terminator is flushed as a sentence of its own.
  emitTrimmed(buffer, sentences);
  return sentences;
}

// Cuts after each comma, semicolon or colon, keeping the mark on the left piece: "a, b; c" gives
// {"a,", "b;", "c"}.
std::vector<std::string> splitAtClauseBoundaries(std::string_view input) {
  using namespace textprep;
  const std::vector<std::string> clusters = text::graphemes(input);
  std::vector<std::string> clauses;
  std::string buffer;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const std::string& c = clusters[i];
    buffer += c;
    if (c != "," && c != ";" && c != ":") continue;
    // A comma between digits groups thousands ("1,000").
    if (c == "," && i > 0 && i + 1 < clusters.size() && isNumeric(clusters[i - 1]) && isNumeric(clusters[i + 1])) {
      continue;
    }
    emitTrimmed(buffer, clauses);
  }
  emitTrimmed(buffer, clauses);
  return clauses;
}

// Greedy packing: each word joins the current piece while the joined words stay within maxTokens,
// otherwise it starts a new piece. A single word over the limit still becomes its own piece, since
// a piece is only closed when it already holds words.
std::vector<std::string> splitAtWordBoundaries(std::string_view input, const SentencePieceTokenizer& tokenizer,
                                               int maxTokens) {
  using namespace textprep;
  const std::vector<std::string> words = spaceWords(input);
  // Fewer than two words cannot be cut further, so the input comes back as one piece whatever its
  // token count.
  if (words.size() < 2) return {std::string(input)};
  std::vector<std::vector<std::string>> pieces;
  std::vector<std::string> collected;
  for (const std::string& word : words) {
    std::vector<std::string> candidate = collected;
    candidate.push_back(word);
    if (exceeds(tokenizer, joinedWords(candidate, 0, candidate.size()), maxTokens) && !collected.empty()) {
      pieces.push_back(std::move(collected));
      collected = {word};
    } else {
      collected = std::move(candidate);
    }
  }
  if (!collected.empty()) pieces.push_back(std::move(collected));
  // No single word left alone at the end.
  if (pieces.size() >= 2 && pieces.back().size() == 1 && pieces[pieces.size() - 2].size() >= 2) {
    auto& before = pieces[pieces.size() - 2];
    pieces.back().insert(pieces.back().begin(), before.back());
    before.pop_back();
  }
  std::vector<std::string> out;
  for (const auto& piece : pieces) out.push_back(joinedWords(piece, 0, piece.size()));
  return out;
}

// Packs clauses greedily, joined by a space. A clause over the limit by itself is cut at words and
// its pieces are added as they are; current is then cleared, so the next clause does not join the
// last word piece.
std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                int maxTokens) {
  using namespace textprep;
  std::vector<std::string> pieces;
  std::string current;
  for (const std::string& clause : splitAtClauseBoundaries(sentence)) {
    const std::string candidate = current.empty() ? clause : current + " " + clause;
    if (!exceeds(tokenizer, candidate, maxTokens)) {
      current = candidate;
      continue;
    }
    if (!current.empty()) pieces.push_back(current);
    if (exceeds(tokenizer, clause, maxTokens)) {
      for (auto& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
      current.clear();
    } else {
      current = clause;
    }
  }
  if (!current.empty()) pieces.push_back(current);
  // An empty sentence yields no clauses; returning the sentence itself keeps the result non-empty.
  if (pieces.empty()) pieces.emplace_back(sentence);
  return pieces;
}

std::vector<TextChunk> chunkTextWithMetadata(std::string_view input, const SentencePieceTokenizer& tokenizer,
                                             int maxTokens, PocketTtsLanguage language) {
  using namespace textprep;
  const std::string whole = cleaned(input, language);
  // A text that fits, even an empty one, comes back as one chunk without splitting.
  if (!exceeds(tokenizer, whole, maxTokens)) return {TextChunk{whole, false}};
  std::vector<TextChunk> items;
  for (const std::string& sentence : splitSentences(whole, language)) {
    if (!exceeds(tokenizer, sentence, maxTokens)) {
      items.push_back({sentence, false});
      continue;
    }
    const auto pieces = splitOversizedSentence(sentence, tokenizer, maxTokens);
    // Only the pieces after the first of a cut sentence are marked mid-sentence.
    for (std::size_t i = 0; i < pieces.size(); ++i) items.push_back({pieces[i], i > 0});
  }
  if (items.empty()) return {TextChunk{whole, false}};
  std::vector<TextChunk> chunks;
  TextChunk current = items.front();
  for (std::size_t i = 1; i < items.size(); ++i) {
    const TextChunk& next = items[i];
    const std::string joined = current.text + " " + next.text;
    // Neighbours merge only when their flags match and the join fits; a merged chunk keeps its
    // first item's flag. Items [S1 no][P1 no][P2 yes][S2 no] can give [S1 P1][P2][S2], as P2 can
    // join neither side.
    if (next.isMidSentence == current.isMidSentence && !exceeds(tokenizer, joined, maxTokens)) {
      current.text = joined;
    } else {
      chunks.push_back(std::move(current));
      current = next;
    }
  }
  chunks.push_back(std::move(current));
  return chunks;
}

NormalizedText normalizeText(std::string_view input, bool isMidSentence, PocketTtsLanguage language) {
  using namespace textprep;
  // Every white-space run, newlines and tabs included, becomes one space.
  std::string s = whitespaceRuns().replaceAll(cleaned(input, language), " ");
  // A whole-sentence chunk loses trailing clause marks, gets a capital if it starts with a letter
  // and a full stop if it lacks an end mark: "and then," becomes "And then.".
  if (!isMidSentence) {
    while (!s.empty() && (s.back() == ',' || s.back() == ';' || s.back() == ':')) s.pop_back();
    s = text::trimmedBlanks(s);
    if (!s.empty() && text::isLetterCluster(text::graphemePrefix(s, 1))) s = text::capitalizedFirst(s);
    if (!s.empty() && s.back() != '.' && s.back() != '!' && s.back() != '?') s += '.';
  }
  const std::size_t words = spaceWords(s).size();
  // Words are counted after the rewriting; mid-sentence chunks never get the padding, whatever
  // their length.
  if (!isMidSentence && words < static_cast<std::size_t>(PocketTtsConstants::shortTextWordThreshold)) {
    return {std::string(8, ' ') + s, PocketTtsConstants::shortTextPadFrames};
  }
  return {s, PocketTtsConstants::longTextExtraFrames};
}

// Four words give (4 + 2) × 12.5 = 75 frames; three give 62.5, truncated to 62; an empty text
// still gets 25.
int estimateMaxFrames(std::string_view input) {
  const double words = static_cast<double>(textprep::spaceWords(input).size());
  return static_cast<int>((words + 2.0) * 12.5);
}

}  // namespace sonavek::PocketTtsSynthesizer

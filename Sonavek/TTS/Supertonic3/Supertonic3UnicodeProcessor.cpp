/*
 * Cleans text for the Supertonic-3 model and encodes it as id rows with masks. preprocess
 * decomposes the text with NFKD and decodes it to Unicode scalars, dropping emoji ranges. It then
 * applies the symbol, decorative and expression tables in that order, strips spaces before
 * punctuation, collapses doubled quotes and runs of white space, trims, makes sure the text ends
 * in a closing mark and wraps it in language tags. encode runs that for each text, maps every
 * scalar of the tagged string through the indexer into a fixed-width row, and builds the matching
 * masks with mask.
 */
#include "Sonavek/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"

#include "Platform/Text/Text.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Error.hpp"

#include <algorithm>
#include <stdexcept>

namespace sonavek {

namespace {
namespace st3unicode {

// Scalars in these four inclusive ranges are removed; for example U+1F600 falls in the third range
// and is dropped, while U+2B50 lies outside all four and stays.
bool inEmojiRange(char32_t c) {
  return (c >= 0x2600 && c <= 0x27BF) || (c >= 0x1F1E6 && c <= 0x1F1FF) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F680 && c <= 0x1FAFF);
}

// A text whose last scalar is one of these keeps its ending, and any other text gets a '.'
// appended: "Hello" becomes "Hello.", while "Hello?" and "Wait…" stay as they are.
bool isClosingMark(char32_t c) {
  static constexpr char32_t marks[] = {U'.', U'!', U'?', U';', U':', U',', U'\'', U'"', 0x201C, 0x201D, 0x2018,
                                       0x2019, U')', U']', U'}', 0x2026, 0x3002, 0x300D, 0x300F, 0x3011, 0x3009,
                                       0x300B, 0x203A, 0x00BB};
  return std::find(std::begin(marks), std::end(marks), c) != std::end(marks);
}

/// Every non-overlapping occurrence, left to right, in one pass.
void replaceAll(std::u32string& s, std::u32string_view from, std::u32string_view to) {
  // With an empty pattern the match would succeed at every index without advancing i, so the loop
  // would never end.
  if (from.empty()) return;
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Matching resumes after each replaced occurrence, so replacing "aa" with "b" in "aaa" gives
    // "ba".
    if (s.compare(i, from.size(), from) == 0) {
      out.append(to);
      i += from.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  s = std::move(out);
}

}  // namespace st3unicode
}  // namespace

// Several symbols become spaces, which the later white-space pass collapses; "a_b/c" turns into "a
// b c". Curly quotes, the acute accent and the backtick become plain ASCII quotes before the
// doubled-quote pass runs.
const std::vector<std::pair<std::u32string, std::u32string>>& Supertonic3UnicodeProcessor::symbolReplacements() {
  static const std::vector<std::pair<std::u32string, std::u32string>> table{
      {U"\u2013", U"-"}, {U"\u2011", U"-"}, {U"\u2014", U"-"}, {U"_", U" "},   {U"\u201C", U"\""}, {U"\u201D", U"\""},
      {U"\u2018", U"'"}, {U"\u2019", U"'"}, {U"\u00B4", U"'"}, {U"`", U"'"},   {U"[", U" "},       {U"]", U" "},
      {U"|", U" "},      {U"/", U" "},      {U"#", U" "},      {U"\u2192", U" "}, {U"\u2190", U" "}};
  return table;
}

// These symbols are deleted outright, with nothing put in their place.
const std::vector<std::u32string>& Supertonic3UnicodeProcessor::decorativeSymbols() {
  static const std::vector<std::u32string> table{U"\u2665", U"\u2606", U"\u2661", U"\u00A9", U"\\"};
  return table;
}

// These run after the symbol table. "e.g." matches only when a comma follows directly, and "me@x"
// becomes "me at x".
const std::vector<std::pair<std::u32string, std::u32string>>& Supertonic3UnicodeProcessor::expressionReplacements() {
  static const std::vector<std::pair<std::u32string, std::u32string>> table{
      {U"@", U" at "}, {U"e.g.,", U"for example, "}, {U"i.e.,", U"that is, "}};
  return table;
}

std::string Supertonic3UnicodeProcessor::preprocess(std::string_view text, std::string_view lang) {
  std::u32string s;
  // Decomposing first lets compatibility forms such as the "ﬁ" ligature turn into plain letters
  // before the emoji filter and the tables see them.
  for (const char32_t c : platform::text::decode(platform::text::nfkd(text))) {
    if (!st3unicode::inEmojiRange(c)) s.push_back(c);
  }
  for (const auto& [from, to] : symbolReplacements()) st3unicode::replaceAll(s, from, to);
  for (const auto& symbol : decorativeSymbols()) st3unicode::replaceAll(s, symbol, U"");
  for (const auto& [from, to] : expressionReplacements()) st3unicode::replaceAll(s, from, to);
  // Each pattern is matched once, left to right, so "Hi , there" becomes "Hi, there".
  for (const std::u32string_view spaced : {U" ,", U" .", U" !", U" ?", U" ;", U" :", U" '"}) {
    st3unicode::replaceAll(s, spaced, spaced.substr(1));
  }
  // A single pass can leave a new pair behind, for example three quotes become two, so each
  // pattern repeats until no pair is left.
  for (const auto& [doubled, single] : {std::pair<std::u32string_view, std::u32string_view>{U"\"\"", U"\""},
                                        {U"''", U"'"},
                                        {U"``", U"`"}}) {
    while (s.find(doubled) != std::u32string::npos) st3unicode::replaceAll(s, doubled, single);
  }
  // Runs of white space (line breaks included) become one space, then trim.
  std::u32string spaced;
  spaced.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Any run of white space, whatever its length or kind, becomes exactly one space.
    if (platform::text::isWhitespace(s[i])) {
      while (i < s.size() && platform::text::isWhitespace(s[i])) ++i;
      spaced.push_back(U' ');
    } else {
      spaced.push_back(s[i++]);
    }
  }
  size_t b = 0, e = spaced.size();
  while (b < e && spaced[b] == U' ') ++b;
  while (e > b && spaced[e - 1] == U' ') --e;
  std::u32string body = spaced.substr(b, e - b);
  // An empty result makes encode throw emptyText.
  if (body.empty()) return "";
  if (!st3unicode::isClosingMark(body.back())) body.push_back(U'.');
  // For example, "hello world" with lang "en" gives "<en>hello world.</en>".
  const std::string tag(lang);
  return "<" + tag + ">" + platform::text::encode(body) + "</" + tag + ">";
}

// Each length is clamped to 0..maxLen, and a negative maxLen gives empty rows. For example,
// lengths {3, 9} with maxLen 5 give [[1,1,1,0,0]] and [[1,1,1,1,1]], each wrapped as a one-row
// mask.
std::vector<Supertonic3UnicodeProcessor::Mask> Supertonic3UnicodeProcessor::mask(const std::vector<int64_t>& lengths,
                                                                                int64_t maxLen) {
  std::vector<Mask> masks;
  masks.reserve(lengths.size());
  const auto width = static_cast<size_t>(std::max<int64_t>(maxLen, 0));
  for (const int64_t length : lengths) {
    std::vector<float> row(width, 0.0f);
    const auto ones = static_cast<size_t>(std::clamp<int64_t>(length, 0, static_cast<int64_t>(width)));
    std::fill(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(ones), 1.0f);
    masks.push_back(Mask{std::move(row)});
  }
  return masks;
}

// Every text is checked and preprocessed before any row is built, so an unsupported language or an
// empty result throws before anything is encoded. The tags are part of the processed string, so
// they take up ids too. A string longer than textTFixed is cut off, and the padding ids are 0.
Supertonic3UnicodeProcessor::Encoded Supertonic3UnicodeProcessor::encode(const std::vector<std::string>& texts,
                                                                        const std::vector<std::string>& languages) const {
  if (texts.size() != languages.size()) {
    throw std::invalid_argument("Supertonic3UnicodeProcessor.encode: texts and languages differ in length");
  }
  std::vector<std::u32string> processed;
  processed.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!Supertonic3Constants::isAvailableLanguage(languages[i])) {
      throw Supertonic3Error::unsupportedLanguage(languages[i]);
    }
    const std::string p = preprocess(texts[i], languages[i]);
    if (p.empty()) throw Supertonic3Error::emptyText();
    processed.push_back(platform::text::decode(p));
  }
  constexpr int64_t width = Supertonic3Constants::textTFixed;
  Encoded out;
  std::vector<int64_t> lengths;
  for (const auto& p : processed) {
    const int64_t length = std::min<int64_t>(static_cast<int64_t>(p.size()), width);
    lengths.push_back(length);
    std::vector<int64_t> row(static_cast<size_t>(width), 0);
    for (int64_t i = 0; i < length; ++i) {
      const auto v = static_cast<size_t>(p[static_cast<size_t>(i)]);
      // A scalar beyond the end of the indexer table gets -1; a scalar inside the table gets the
      // value stored there.
      row[static_cast<size_t>(i)] = v < indexer_.size() ? indexer_[v] : -1;
    }
    out.ids.push_back(std::move(row));
  }
  out.mask = mask(lengths, width);
  return out;
}

}  // namespace sonavek

#pragma once

// Unicode text operations on UTF-8 strings.
//
// Every string is UTF-8 in a std::string / std::string_view. Invalid UTF-8
// never crashes: each ill-formed sequence (its maximal subpart) reads as one
// U+FFFD REPLACEMENT CHARACTER. Operations that cut or splice the input
// (slicing, splitting, trimming, collapsing white space) keep the input's
// bytes; operations that transform characters (case mapping, normalisation,
// encoding) produce valid UTF-8.
//
// Offsets are byte offsets into the UTF-8 text unless a name says UTF-16.

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

/// A half-open range [begin, end) of byte offsets or, where a name says so,
/// of UTF-16 code units.
struct TextRange {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t length() const { return end - begin; }
  bool empty() const { return begin == end; }
  bool operator==(const TextRange&) const = default;
};

inline constexpr char32_t replacementCharacter = U'\uFFFD';

// MARK: Code points

/// True when `text` is well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);
/// `text` with every ill-formed sequence replaced by U+FFFD.
std::string sanitizedUtf8(std::string_view text);
/// The code points of `text`; each ill-formed sequence gives one U+FFFD.
std::u32string decode(std::string_view text);
/// UTF-8 of `codePoints`; surrogates and values above U+10FFFF become U+FFFD.
std::string encode(std::u32string_view codePoints);
std::string encode(char32_t codePoint);
/// Number of code points (ill-formed sequences count one each).
std::size_t codePointCount(std::string_view text);

// MARK: Grapheme clusters (user-perceived characters)
//
// Extended grapheme clusters, with Indic conjuncts (a consonant, a virama and
// a consonant) kept together in one cluster.

std::size_t graphemeCount(std::string_view text);
/// The clusters of `text`, in order; concatenated they give `text` back.
std::vector<std::string> graphemes(std::string_view text);
/// Byte offsets of every cluster boundary, 0 and text.size() included.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);
/// The clusters with index in [begin, end), clamped to the text.
std::string graphemeSlice(std::string_view text, std::size_t begin, std::size_t end);
/// The first `count` clusters (all when there are fewer).
std::string graphemePrefix(std::string_view text, std::size_t count);
/// The last `count` clusters (all when there are fewer).
std::string graphemeSuffix(std::string_view text, std::size_t count);

// MARK: Case

/// Full lower-case mapping in the root locale ("İ" → "i̇", never Turkish rules).
std::string lowercased(std::string_view text);
/// Full upper-case mapping in the root locale ("ß" → "SS").
std::string uppercased(std::string_view text);
/// The first grapheme cluster upper-cased, the rest unchanged ("élan" → "Élan").
std::string capitalizedFirst(std::string_view text);
/// Full upper-case mapping of one code point (it may give several).
std::string uppercasedScalar(char32_t codePoint);
std::string lowercasedScalar(char32_t codePoint);
/// Full case folding (for caseless matching; "Straße" → "strasse").
std::string caseFolded(std::string_view text);
/// Caseless comparison that also treats canonically equivalent texts as equal.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
std::strong_ordering compareIgnoringCase(std::string_view a, std::string_view b);
/// The same in a locale (an identifier such as "tr_TR", "de", "en_US.UTF-8"):
/// Turkish and Azerbaijani fold the dotted and dotless i their own way
/// ("I" matches "ı", "İ" matches "i"); every other locale folds as the root.
bool equalsIgnoringCase(std::string_view a, std::string_view b, std::string_view localeID);
/// The user's locale from POSIX locale variables' values (LC_ALL, then
/// LC_COLLATE, then LANG): the first that is set and not empty, without its
/// encoding and modifier; "" (the root) for none, "C" and "POSIX".
std::string posixLocaleID(std::string_view lcAll, std::string_view lcCollate, std::string_view lang);

// MARK: Normalisation and equality

std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
/// Compatibility composition: "ﬁ" → "fi", "Ａ" → "A", NBSP and U+3000 → " ".
std::string nfkc(std::string_view text);
/// Compatibility decomposition: "é" → "e" + U+0301, "ﬁ" → "fi", a Hangul
/// syllable → its conjoining jamo, full-width forms → plain ones.
std::string nfkd(std::string_view text);
/// `text` without its diacritics, in no particular locale: the canonical
/// decomposition less the shared combining diacritics (nonspacing marks of
/// no script of their own: accents, Arabic vowel points, kana voicing marks),
/// composed again ("Zoë" → "Zoe", "Ångström" → "Angstrom", "が" → "か").
/// Letters with no decomposition ("ø", "ł") stay, and so do the vowel signs,
/// viramas and nuktas of Indic scripts.
std::string foldingDiacritics(std::string_view text);
/// True when `a` and `b` are canonically equivalent ("é" == "e\u0301").
bool canonicallyEqual(std::string_view a, std::string_view b);
/// Orders texts by the code points of their canonical decompositions (equal
/// exactly when canonically equivalent).
std::strong_ordering compareCanonically(std::string_view a, std::string_view b);
/// True when `needle` occurs in `haystack` up to canonical equivalence, as
/// whole grapheme clusters ("e" is not found in "e\u0301"). An empty needle
/// is found everywhere.
bool containsCanonically(std::string_view haystack, std::string_view needle);

// MARK: Code point properties

/// Unicode general categories.
enum class GeneralCategory {
  uppercaseLetter,       // Lu
  lowercaseLetter,       // Ll
  titlecaseLetter,       // Lt
  modifierLetter,        // Lm
  otherLetter,           // Lo
  nonspacingMark,        // Mn
  spacingMark,           // Mc
  enclosingMark,         // Me
  decimalNumber,         // Nd
  letterNumber,          // Nl
  otherNumber,           // No
  connectorPunctuation,  // Pc
  dashPunctuation,       // Pd
  openPunctuation,       // Ps
  closePunctuation,      // Pe
  initialPunctuation,    // Pi
  finalPunctuation,      // Pf
  otherPunctuation,      // Po
  mathSymbol,            // Sm
  currencySymbol,        // Sc
  modifierSymbol,        // Sk
  otherSymbol,           // So
  spaceSeparator,        // Zs
  lineSeparator,         // Zl
  paragraphSeparator,    // Zp
  control,               // Cc
  format,                // Cf
  surrogate,             // Cs
  privateUse,            // Co
  unassigned,            // Cn
};

/// The first letter of a general category's two-letter name.
enum class MajorCategory { letter, mark, number, punctuation, symbol, separator, other };

GeneralCategory generalCategory(char32_t codePoint);
MajorCategory majorCategory(GeneralCategory category);
inline MajorCategory majorCategory(char32_t codePoint) { return majorCategory(generalCategory(codePoint)); }
/// The two-letter short name ("Lu", "Mn", "Zs", ...).
std::string_view name(GeneralCategory category);

bool isLetter(char32_t c);        ///< general category L*
bool isMark(char32_t c);          ///< general category M*
bool isNumber(char32_t c);        ///< general category N*
bool isDigit(char32_t c);         ///< decimal digit (Nd): "7", "७"
bool isPunctuation(char32_t c);   ///< general category P*
bool isSymbol(char32_t c);        ///< general category S*
bool isSeparator(char32_t c);     ///< general category Z*
/// White_Space property: blanks, tabs, line breaks, NBSP, ideographic space...
bool isWhitespace(char32_t c);
/// Line breaks: U+000A..U+000D, U+0085, U+2028, U+2029.
bool isNewline(char32_t c);
/// Alphabetic property (letters, letter numbers and the vowel signs of Indic scripts).
bool isAlphabetic(char32_t c);
/// The code point has a numeric value ("7", "½", "Ⅻ", "७").
bool hasNumericValue(char32_t c);
/// Alphabetic or with a numeric value.
bool isAlphanumeric(char32_t c);
/// A character of a regular-expression word (\w): alphabetic, marks, decimal
/// digits, connector punctuation and the joiners U+200C/U+200D.
bool isWordCharacter(char32_t c);
/// The Emoji property: the code point has an emoji form ("😀", "©", "#" and
/// the digits, which have keycap sequences).
bool isEmoji(char32_t c);
/// The Emoji_Presentation property: shown as an emoji by default ("😀", not "©").
bool isEmojiPresentation(char32_t c);

/// A cluster is a letter when its first code point is alphabetic, a number
/// when its first code point has a numeric value. False for empty text.
bool isLetterCluster(std::string_view cluster);
bool isNumberCluster(std::string_view cluster);

/// The maximal runs of letter or number clusters of `text`, in order.
std::vector<std::string> words(std::string_view text);
/// `text` split at every white-space character (line breaks included), empty
/// pieces dropped.
std::vector<std::string> whitespaceWords(std::string_view text);

// MARK: UTF-16 offsets
//
// Conversions clamp: an offset past the end gives the end, an offset inside
// a code point (inside a UTF-8 sequence or between the halves of a surrogate
// pair) gives the start of that code point.

std::size_t utf16Length(std::string_view text);
std::size_t utf16OffsetToByteOffset(std::string_view text, std::size_t utf16Offset);
std::size_t byteOffsetToUtf16Offset(std::string_view text, std::size_t byteOffset);
TextRange utf16RangeToByteRange(std::string_view text, TextRange utf16Range);
TextRange byteRangeToUtf16Range(std::string_view text, TextRange byteRange);
/// The part of `text` in UTF-16 range `utf16Range` (clamped as above).
std::string utf16Substring(std::string_view text, TextRange utf16Range);
/// UTF-16 of `text` (ill-formed sequences become U+FFFD) and back.
std::u16string toUtf16(std::string_view text);
std::string fromUtf16(std::u16string_view text);  ///< unpaired surrogates become U+FFFD

// MARK: White space

/// `text` without white space and line breaks at either end.
std::string trimmed(std::string_view text);
/// `text` without white space and line breaks at the start / at the end.
std::string trimmedStart(std::string_view text);
std::string trimmedEnd(std::string_view text);
/// A blank: a space separator (category Zs) or the tab; not a line break.
bool isBlank(char32_t c);
/// `text` without blanks at either end; line breaks stay.
std::string trimmedBlanks(std::string_view text);
/// Every run of white space (line breaks included) replaced by one blank;
/// the ends are not trimmed.
std::string collapsingWhitespace(std::string_view text);

}  // namespace platform::text

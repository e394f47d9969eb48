/*
 * Text utilities over UTF-8 byte strings, mostly built on ICU: validation and code-point decoding,
 * grapheme clusters, case mapping and folding, normalisation and canonical comparison, Unicode
 * property tests, UTF-16 offset conversion, and trimming. Functions that need ICU convert the
 * UTF-8 input to UTF-16 with toUtf16, call ICU, and convert back with fromUtf16; anything that
 * returns offsets returns byte offsets. Grapheme work goes through clusterBoundaries16, which runs
 * a per-thread ICU character iterator over UTF-16 and then drops boundaries that fall inside an
 * Indic conjunct. ICU failures are turned into platform Error exceptions by throwIcu.
 */
#include "Platform/Text/Text.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Text/DigitValue.hpp"
#include "Platform/Text/Utf8Decoding.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <memory>

namespace platform::text {

using detail::DecodedCodePoint;
using detail::forEachCodePoint;

namespace {

// Goes through the module's own toUtf16, so invalid UTF-8 reaches ICU however that decoder renders
// it rather than as raw bytes.
icu::UnicodeString toUnicode(std::string_view text) {
  const std::u16string units = toUtf16(text);
  return icu::UnicodeString(units.data(), static_cast<int32_t>(units.size()));
}

// Reads the UnicodeString's buffer in place; a lone surrogate left by ICU becomes U+FFFD in
// fromUtf16.
std::string toUtf8(const icu::UnicodeString& s) {
  return fromUtf16(std::u16string_view(s.getBuffer(), static_cast<std::size_t>(s.length())));
}

// Every ICU failure surfaces under the single error code "textOperationFailed", with the operation
// and ICU's error name both in the message and as quoted diagnostic arguments.
[[noreturn]] void throwIcu(const char* operation, UErrorCode status) {
  throw Error("textOperationFailed", std::string("Text operation failed: ") + operation + " (" + u_errorName(status) + ")",
              {diag::quoted(operation), diag::quoted(u_errorName(status))});
}

// The NFC and NFD instances are owned by ICU and shared, so the reference stays valid and must not
// be freed; failure to load them throws instead of returning null.
const icu::Normalizer2& normalizer(bool composed) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = composed ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || n == nullptr) {
    throwIcu("load normalization data", status);
  }
  return *n;
}

// MARK: Indic conjuncts
// ICU's rules (Unicode 15.0) break a cluster before the second consonant of a
// conjunct; Unicode 15.1 keeps "consonant, virama, consonant" together (rule
// GB9c), as users of these scripts expect. We apply that rule on top.

bool isConjunctLinker(char32_t c) {
  // The linkers that join two consonants into a conjunct; only these six code points count, so a
  // script absent here never forms a kept conjunct.
  switch (c) {
    case 0x094D: case 0x09CD: case 0x0ACD: case 0x0B4D: case 0x0C4D: case 0x0D4D:
      return true;
    default:
      return false;
  }
}

bool isConjunctConsonant(char32_t c) {
  // A code point must be a consonant by Indic syllabic category and also belong to one of the six
  // listed scripts; the script check is what keeps consonants of other Indic scripts out.
  if (u_getIntPropertyValue(c, UCHAR_INDIC_SYLLABIC_CATEGORY) != U_INSC_CONSONANT) {
    return false;
  }
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(c, &status)) {
    case USCRIPT_DEVANAGARI: case USCRIPT_BENGALI: case USCRIPT_GUJARATI:
    case USCRIPT_ORIYA: case USCRIPT_TELUGU: case USCRIPT_MALAYALAM:
      return true;
    default:
      return false;
  }
}

bool isConjunctExtend(char32_t c) {
  // U+200D may appear between a linker and the following consonant without ending the conjunct.
  if (c == 0x200D) {
    return true;
  }
  // Other extenders are combining marks with a non-zero combining class; linkers are excluded here
  // so the walk in insideConjunct records them separately.
  return !isConjunctLinker(c) && u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_EXTEND &&
         u_getCombiningClass(c) != 0;
}

// Combines a valid surrogate pair into one code point; a lone surrogate is returned as its own
// value. Example: units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
char32_t codePointAt(const std::u16string& s, std::size_t i) {
  const char16_t u = s[i];
  if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
    return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00);
  }
  return u;
}

// Steps back one code point from `i` (which must be above 0) and reports where it starts in
// `start`, so the caller can keep walking backwards over pairs.
char32_t codePointBefore(const std::u16string& s, std::size_t i, std::size_t& start) {
  const char16_t u = s[i - 1];
  if (u >= 0xDC00 && u <= 0xDFFF && i >= 2 && s[i - 2] >= 0xD800 && s[i - 2] <= 0xDBFF) {
    start = i - 2;
    return 0x10000 + ((static_cast<char32_t>(s[i - 2]) - 0xD800) << 10) + (u - 0xDC00);
  }
  start = i - 1;
  return u;
}

// True when a boundary at `i` falls inside a conjunct: a consonant follows,
// and before it stand a consonant and then extenders and linkers with at
// least one linker.
bool insideConjunct(const std::u16string& s, std::size_t i) {
  // Walks backwards from `i` over linkers and extenders. Example: consonant, linker, consonant
  // with a boundary before the second consonant: the linker sets sawLinker, the first consonant is
  // neither linker nor extender, so the result is true and the boundary is dropped. Reaching the
  // start of the text without such a consonant gives false.
  if (!isConjunctConsonant(codePointAt(s, i))) {
    return false;
  }
  bool sawLinker = false;
  std::size_t at = i;
  while (at > 0) {
    std::size_t start = 0;
    const char32_t c = codePointBefore(s, at, start);
    if (isConjunctLinker(c)) {
      sawLinker = true;
    } else if (!isConjunctExtend(c)) {
      return sawLinker && isConjunctConsonant(c);
    }
    at = start;
  }
  return false;
}

// One iterator per thread, created lazily with root-locale rules, because a break iterator holds
// the text it was given and cannot be shared between threads.
icu::BreakIterator& characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator;
  if (!iterator) {
    UErrorCode status = U_ZERO_ERROR;
    iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !iterator) {
      throwIcu("create grapheme iterator", status);
    }
  }
  return *iterator;
}

/// Cluster boundaries of UTF-16 text, in code units, 0 and the end included.
std::vector<std::size_t> clusterBoundaries16(const std::u16string& units) {
  // The leading 0 is always present, so callers may rely on at least one entry even for empty
  // text.
  std::vector<std::size_t> result{0};
  if (units.empty()) {
    return result;
  }
  // A read-only alias over `units`, so ICU reads the string without a copy; it is valid only while
  // `units` lives.
  const icu::UnicodeString alias(false, units.data(), static_cast<int32_t>(units.size()));
  icu::BreakIterator& breaks = characterBreaks();
  breaks.setText(alias);
  for (int32_t b = breaks.next(); b != icu::BreakIterator::DONE; b = breaks.next()) {
    const auto at = static_cast<std::size_t>(b);
    // The boundary at the very end is never tested against conjuncts, since codePointAt needs a
    // unit at `at`.
    if (at < units.size() && insideConjunct(units, at)) {
      continue;
    }
    result.push_back(at);
  }
  // Leave the iterator on text that outlives it, not on `units`.
  thread_local const icu::UnicodeString nothing;
  // Without this the thread's iterator would keep pointing into `units` after this function
  // returns.
  breaks.setText(nothing);
  // Guarantees the end offset is the last entry, whatever the iterator reported.
  if (result.back() != units.size()) {
    result.push_back(units.size());
  }
  return result;
}

// Trimming uses the Unicode White_Space property, so line breaks are trimmed as well as spaces.
bool isTrimmed(char32_t c) { return isWhitespace(c); }

}  // namespace

// MARK: Code points

bool isValidUtf8(std::string_view text) {
  // Returning cp.valid from the callback asks the walk to stop at the first invalid sequence, and
  // that value is left in `valid`.
  bool valid = true;
  forEachCodePoint(text, [&](const DecodedCodePoint& cp) { return valid = cp.valid; });
  return valid;
}

// Valid sequences are copied byte for byte; each invalid sequence the decoder reports becomes one
// U+FFFD.
std::string sanitizedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachCodePoint(text, [&](const DecodedCodePoint& cp) {
    if (cp.valid) {
      out.append(text.substr(cp.begin, cp.end - cp.begin));
    } else {
      detail::appendUtf8(out, replacementCharacter);
    }
  });
  return out;
}

// Reserving the byte count is an upper bound, since each code point takes at least one byte.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  forEachCodePoint(text, [&](const DecodedCodePoint& cp) { out.push_back(cp.value); });
  return out;
}

std::string encode(std::u32string_view codePoints) {
  std::string out;
  out.reserve(codePoints.size());
  for (const char32_t c : codePoints) {
    detail::appendUtf8(out, c);
  }
  return out;
}

std::string encode(char32_t codePoint) {
  std::string out;
  detail::appendUtf8(out, codePoint);
  return out;
}

// Counts every decoded item, invalid sequences included.
std::size_t codePointCount(std::string_view text) {
  std::size_t n = 0;
  forEachCodePoint(text, [&](const DecodedCodePoint&) { ++n; });
  return n;
}

// MARK: Grapheme clusters

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
  // Boundaries are found on UTF-16 and each is mapped back to a byte offset through
  // mapped.byteOffset, so the result always starts with 0 and ends with the text's byte length.
  const detail::MappedUtf16 mapped = detail::mappedUtf16(text);
  std::vector<std::size_t> result;
  for (const std::size_t b : clusterBoundaries16(mapped.units)) {
    result.push_back(mapped.byteOffset(b));
  }
  return result;
}

// Never underflows: graphemeBoundaries always holds at least one entry, so empty text gives 0.
std::size_t graphemeCount(std::string_view text) { return graphemeBoundaries(text).size() - 1; }

std::vector<std::string> graphemes(std::string_view text) {
  const auto bounds = graphemeBoundaries(text);
  std::vector<std::string> result;
  result.reserve(bounds.size() - 1);
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    result.emplace_back(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
  }
  return result;
}

// Indices are in clusters and are clamped, never thrown on. Example: with 3 clusters,
// graphemeSlice(text, 2, 10) clamps end to 3 and returns the last cluster; begin past end gives an
// empty string.
std::string graphemeSlice(std::string_view text, std::size_t begin, std::size_t end) {
  const auto bounds = graphemeBoundaries(text);
  const std::size_t count = bounds.size() - 1;
  end = std::min(end, count);
  begin = std::min(begin, end);
  return std::string(text.substr(bounds[begin], bounds[end] - bounds[begin]));
}

std::string graphemePrefix(std::string_view text, std::size_t count) { return graphemeSlice(text, 0, count); }

// Asking for more clusters than the text has returns the whole text; for 3 clusters and count 5,
// begin is 0.
std::string graphemeSuffix(std::string_view text, std::size_t count) {
  const auto bounds = graphemeBoundaries(text);
  const std::size_t total = bounds.size() - 1;
  const std::size_t begin = count >= total ? 0 : total - count;
  return std::string(text.substr(bounds[begin]));
}

// MARK: Case

std::string lowercased(std::string_view text) {
  // The root locale gives language-neutral mappings, with no Turkic dotted/dotless rules.
  icu::UnicodeString s = toUnicode(text);
  s.toLower(icu::Locale::getRoot());
  return toUtf8(s);
}

std::string uppercased(std::string_view text) {
  icu::UnicodeString s = toUnicode(text);
  s.toUpper(icu::Locale::getRoot());
  return toUtf8(s);
}

// Only the first cluster is uppercased, so its combining marks stay with it; full case mapping can
// lengthen it, as "ß" does to "SS".
std::string capitalizedFirst(std::string_view text) {
  const auto bounds = graphemeBoundaries(text);
  if (bounds.size() < 2) {
    return std::string(text);
  }
  return uppercased(text.substr(0, bounds[1])) + std::string(text.substr(bounds[1]));
}

std::string uppercasedScalar(char32_t codePoint) { return uppercased(encode(codePoint)); }
std::string lowercasedScalar(char32_t codePoint) { return lowercased(encode(codePoint)); }

// Default folding for caseless matching; unlike lowercasing it maps "ß" to "ss".
std::string caseFolded(std::string_view text) {
  icu::UnicodeString s = toUnicode(text);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return toUtf8(s);
}

namespace {
// unorm_compare compares under canonical equivalence, so composed and decomposed spellings compare
// equal; U_COMPARE_CODE_POINT_ORDER orders by code point rather than UTF-16 unit, so supplementary
// characters sort after U+FFFF.
std::strong_ordering compareNormalized(std::string_view a, std::string_view b, uint32_t options) {
  const std::u16string ua = toUtf16(a);
  const std::u16string ub = toUtf16(b);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t r = unorm_compare(ua.data(), static_cast<int32_t>(ua.size()), ub.data(), static_cast<int32_t>(ub.size()),
                                  options | U_COMPARE_CODE_POINT_ORDER, &status);
  if (U_FAILURE(status)) {
    throwIcu("compare", status);
  }
  return r < 0 ? std::strong_ordering::less : r > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}
}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return compareIgnoringCase(a, b) == std::strong_ordering::equal;
}

// Case folding and canonical equivalence together, so "É" equals a decomposed "é".
std::strong_ordering compareIgnoringCase(std::string_view a, std::string_view b) {
  return compareNormalized(a, b, U_COMPARE_IGNORE_CASE | U_FOLD_CASE_DEFAULT);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b, std::string_view localeID) {
  // Only the language part before "_", "-", "." or "@" decides; "tr-TR" and "az_AZ.UTF-8" both
  // take the Turkic path.
  const std::string_view language = localeID.substr(0, localeID.find_first_of("_-.@"));
  const bool turkic = language == "tr" || language == "az";
  if (!turkic) return equalsIgnoringCase(a, b);
  // Folded before any normalisation: "İ" decomposes to "I" and a dot above,
  // and a folded "I" is then the dotless "ı".
  const auto fold = [](std::string_view text) {
    icu::UnicodeString s = toUnicode(text);
    s.foldCase(U_FOLD_CASE_EXCLUDE_SPECIAL_I);
    return toUtf8(s);
  };
  return canonicallyEqual(fold(a), fold(b));
}

// Takes the first non-empty of the three values, in the usual POSIX precedence, then drops any
// codeset or modifier. Example: "de_DE.UTF-8" gives "de_DE"; "C.UTF-8" gives "", as does all three
// empty.
std::string posixLocaleID(std::string_view lcAll, std::string_view lcCollate, std::string_view lang) {
  std::string_view chosen;
  for (const std::string_view value : {lcAll, lcCollate, lang}) {
    if (!value.empty()) {
      chosen = value;
      break;
    }
  }
  chosen = chosen.substr(0, chosen.find_first_of(".@"));
  if (chosen == "C" || chosen == "POSIX") return "";
  return std::string(chosen);
}

// MARK: Normalisation

std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString s = normalizer(true).normalize(toUnicode(text), status);
  if (U_FAILURE(status)) {
    throwIcu("normalize", status);
  }
  return toUtf8(s);
}

std::string nfd(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString s = normalizer(false).normalize(toUnicode(text), status);
  if (U_FAILURE(status)) {
    throwIcu("normalize", status);
  }
  return toUtf8(s);
}

namespace {
// Compatibility forms also fold formatting variants, such as full-width letters to ASCII, which
// nfc and nfd leave alone.
std::string compatibilityNormalized(std::string_view text, bool composed) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      composed ? icu::Normalizer2::getNFKCInstance(status) : icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status) || n == nullptr) {
    throwIcu("load normalization data", status);
  }
  const icu::UnicodeString s = n->normalize(toUnicode(text), status);
  if (U_FAILURE(status)) {
    throwIcu("normalize", status);
  }
  return toUtf8(s);
}
}  // namespace

std::string nfkc(std::string_view text) { return compatibilityNormalized(text, true); }

std::string nfkd(std::string_view text) { return compatibilityNormalized(text, false); }

// Decomposes, drops the selected marks, and recomposes, so "é" becomes "e" while letters without
// such marks come back in NFC.
std::string foldingDiacritics(std::string_view text) {
  std::u32string kept;
  for (const char32_t c : decode(nfd(text))) {
    // Only the shared combining marks (script Inherited: accents, Arabic
    // vowel points, kana voicing marks); a virama or nukta belongs to its
    // script's spelling and is not an accent to fold away.
    UErrorCode status = U_ZERO_ERROR;
    const bool diacritic = generalCategory(c) == GeneralCategory::nonspacingMark &&
                           u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DIACRITIC) &&
                           uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_INHERITED;
    if (!diacritic) {
      kept.push_back(c);
    }
  }
  return nfc(encode(kept));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  // The byte-equal fast path avoids converting and comparing when both strings are already
  // identical.
  if (a == b) {
    return true;
  }
  return compareCanonically(a, b) == std::strong_ordering::equal;
}

std::strong_ordering compareCanonically(std::string_view a, std::string_view b) { return compareNormalized(a, b, 0); }

// Both sides are decomposed so a match cannot depend on how either was composed. A hit counts only
// when it starts and ends on cluster boundaries of the decomposed haystack: "e" inside "é" (e plus
// a combining accent) is found at 0 but ends inside the cluster, so it is rejected.
bool containsCanonically(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) {
    return true;
  }
  const std::u16string h = toUtf16(nfd(haystack));
  const std::u16string n = toUtf16(nfd(needle));
  if (n.size() > h.size()) {
    return false;
  }
  std::vector<std::size_t> bounds;  // computed on the first hit only
  // The next search starts one unit past the last hit, so overlapping occurrences are all tried.
  for (std::size_t at = h.find(n); at != std::u16string::npos; at = h.find(n, at + 1)) {
    if (bounds.empty()) {
      bounds = clusterBoundaries16(h);
    }
    if (std::binary_search(bounds.begin(), bounds.end(), at) &&
        std::binary_search(bounds.begin(), bounds.end(), at + n.size())) {
      return true;
    }
  }
  return false;
}

// MARK: Properties

GeneralCategory generalCategory(char32_t c) {
  // Any ICU category not listed, including unassigned code points, maps to unassigned.
  switch (static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)))) {
    case U_UPPERCASE_LETTER: return GeneralCategory::uppercaseLetter;
    case U_LOWERCASE_LETTER: return GeneralCategory::lowercaseLetter;
    case U_TITLECASE_LETTER: return GeneralCategory::titlecaseLetter;
    case U_MODIFIER_LETTER: return GeneralCategory::modifierLetter;
    case U_OTHER_LETTER: return GeneralCategory::otherLetter;
    case U_NON_SPACING_MARK: return GeneralCategory::nonspacingMark;
    case U_COMBINING_SPACING_MARK: return GeneralCategory::spacingMark;
    case U_ENCLOSING_MARK: return GeneralCategory::enclosingMark;
    case U_DECIMAL_DIGIT_NUMBER: return GeneralCategory::decimalNumber;
    case U_LETTER_NUMBER: return GeneralCategory::letterNumber;
    case U_OTHER_NUMBER: return GeneralCategory::otherNumber;
    case U_CONNECTOR_PUNCTUATION: return GeneralCategory::connectorPunctuation;
    case U_DASH_PUNCTUATION: return GeneralCategory::dashPunctuation;
    case U_START_PUNCTUATION: return GeneralCategory::openPunctuation;
    case U_END_PUNCTUATION: return GeneralCategory::closePunctuation;
    case U_INITIAL_PUNCTUATION: return GeneralCategory::initialPunctuation;
    case U_FINAL_PUNCTUATION: return GeneralCategory::finalPunctuation;
    case U_OTHER_PUNCTUATION: return GeneralCategory::otherPunctuation;
    case U_MATH_SYMBOL: return GeneralCategory::mathSymbol;
    case U_CURRENCY_SYMBOL: return GeneralCategory::currencySymbol;
    case U_MODIFIER_SYMBOL: return GeneralCategory::modifierSymbol;
    case U_OTHER_SYMBOL: return GeneralCategory::otherSymbol;
    case U_SPACE_SEPARATOR: return GeneralCategory::spaceSeparator;
    case U_LINE_SEPARATOR: return GeneralCategory::lineSeparator;
    case U_PARAGRAPH_SEPARATOR: return GeneralCategory::paragraphSeparator;
    case U_CONTROL_CHAR: return GeneralCategory::control;
    case U_FORMAT_CHAR: return GeneralCategory::format;
    case U_SURROGATE: return GeneralCategory::surrogate;
    case U_PRIVATE_USE_CHAR: return GeneralCategory::privateUse;
    default: return GeneralCategory::unassigned;
  }
}

MajorCategory majorCategory(GeneralCategory category) {
  switch (category) {
    case GeneralCategory::uppercaseLetter: case GeneralCategory::lowercaseLetter: case GeneralCategory::titlecaseLetter:
    case GeneralCategory::modifierLetter: case GeneralCategory::otherLetter:
      return MajorCategory::letter;
    case GeneralCategory::nonspacingMark: case GeneralCategory::spacingMark: case GeneralCategory::enclosingMark:
      return MajorCategory::mark;
    case GeneralCategory::decimalNumber: case GeneralCategory::letterNumber: case GeneralCategory::otherNumber:
      return MajorCategory::number;
    case GeneralCategory::connectorPunctuation: case GeneralCategory::dashPunctuation:
    case GeneralCategory::openPunctuation: case GeneralCategory::closePunctuation:
    case GeneralCategory::initialPunctuation: case GeneralCategory::finalPunctuation:
    case GeneralCategory::otherPunctuation:
      return MajorCategory::punctuation;
    case GeneralCategory::mathSymbol: case GeneralCategory::currencySymbol: case GeneralCategory::modifierSymbol:
    case GeneralCategory::otherSymbol:
      return MajorCategory::symbol;
    case GeneralCategory::spaceSeparator: case GeneralCategory::lineSeparator: case GeneralCategory::paragraphSeparator:
      return MajorCategory::separator;
    default:
      return MajorCategory::other;
  }
}

// Indexes by the enum's underlying value, so the codes must stay in the same order as
// GeneralCategory's enumerators and cover all of them.
std::string_view name(GeneralCategory category) {
  static constexpr std::string_view names[] = {
      "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
      "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn",
  };
  return names[static_cast<std::size_t>(category)];
}

bool isLetter(char32_t c) { return majorCategory(c) == MajorCategory::letter; }
bool isMark(char32_t c) { return majorCategory(c) == MajorCategory::mark; }
bool isNumber(char32_t c) { return majorCategory(c) == MajorCategory::number; }
bool isDigit(char32_t c) { return generalCategory(c) == GeneralCategory::decimalNumber; }
// Only Nd characters are considered; the 0 to 9 range check keeps the result a single decimal
// digit.
std::optional<int> digitValue(char32_t c) {
  if (!isDigit(c)) return std::nullopt;
  const int32_t v = u_charDigitValue(static_cast<UChar32>(c));
  if (v < 0 || v > 9) return std::nullopt;
  return v;
}
bool isPunctuation(char32_t c) { return majorCategory(c) == MajorCategory::punctuation; }
bool isSymbol(char32_t c) { return majorCategory(c) == MajorCategory::symbol; }
bool isSeparator(char32_t c) { return majorCategory(c) == MajorCategory::separator; }
// White_Space includes line breaks and no-break spaces.
bool isWhitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool isNewline(char32_t c) {
  // The range 0x0A to 0x0D covers line feed, vertical tab, form feed and carriage return.
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// True for any numeric type, so fractions and numeric letters qualify, not just decimal digits.
bool hasNumericValue(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isAlphanumeric(char32_t c) { return isAlphabetic(c) || hasNumericValue(c); }

// Letters, marks, decimal digits, connector punctuation such as "_", and the two joiner controls
// U+200C and U+200D.
bool isWordCharacter(char32_t c) {
  return isAlphabetic(c) || isMark(c) || isDigit(c) || generalCategory(c) == GeneralCategory::connectorPunctuation ||
         c == 0x200C || c == 0x200D;
}

bool isEmoji(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI) != 0; }

bool isEmojiPresentation(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION) != 0;
}

namespace {
char32_t firstCodePoint(std::string_view text) { return detail::decodeAt(text, 0).value; }
}  // namespace

// A cluster is classified by its first code point only, so marks that follow do not change the
// result.
bool isLetterCluster(std::string_view cluster) { return !cluster.empty() && isAlphabetic(firstCodePoint(cluster)); }
bool isNumberCluster(std::string_view cluster) { return !cluster.empty() && hasNumericValue(firstCodePoint(cluster)); }

// A word is a maximal run of clusters that are letters or numbers; everything else separates words
// and is dropped. Example: "don't stop" gives "don", "t" and "stop".
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> result;
  const auto bounds = graphemeBoundaries(text);
  std::size_t runStart = std::string_view::npos;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::string_view cluster = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
    const bool inWord = isLetterCluster(cluster) || isNumberCluster(cluster);
    if (inWord && runStart == std::string_view::npos) {
      runStart = bounds[i];
    } else if (!inWord && runStart != std::string_view::npos) {
      result.emplace_back(text.substr(runStart, bounds[i] - runStart));
      runStart = std::string_view::npos;
    }
  }
  // A word that runs to the end of the text has no following separator to close it, so it is
  // closed here.
  if (runStart != std::string_view::npos) {
    result.emplace_back(text.substr(runStart));
  }
  return result;
}

// Empty pieces between adjacent whitespace are skipped, so "a  b" gives two pieces, and text of
// only whitespace gives none.
std::vector<std::string> whitespaceWords(std::string_view text) {
  std::vector<std::string> result;
  std::size_t pieceStart = 0;
  forEachCodePoint(text, [&](const DecodedCodePoint& cp) {
    if (cp.valid && isWhitespace(cp.value)) {
      if (cp.begin > pieceStart) {
        result.emplace_back(text.substr(pieceStart, cp.begin - pieceStart));
      }
      pieceStart = cp.end;
    }
  });
  if (pieceStart < text.size()) {
    result.emplace_back(text.substr(pieceStart));
  }
  return result;
}

// MARK: UTF-16

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  forEachCodePoint(text, [&](const DecodedCodePoint& cp) {
    // Code points above U+FFFF are split into a surrogate pair. Example: 0x1F600 gives v = 0xF600,
    // high 0xD800 + 0x3D = 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
    if (cp.value >= 0x10000) {
      const char32_t v = cp.value - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp.value));
    }
  });
  return out;
}

std::string fromUtf16(std::u16string_view text) {
  std::string out;
  // A capacity guess only; a unit can take up to three bytes.
  out.reserve(text.size() * 3 / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      detail::appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      detail::appendUtf8(out, u);  // a lone surrogate becomes U+FFFD
    }
  }
  return out;
}

std::size_t utf16Length(std::string_view text) {
  std::size_t n = 0;
  forEachCodePoint(text, [&](const DecodedCodePoint& cp) { n += cp.value >= 0x10000 ? 2 : 1; });
  return n;
}

// Returns the start of the code point that holds the unit, so an offset inside a surrogate pair
// maps to the pair's first byte; an offset at or past the end gives text.size(). Example: in
// "a😀b", offset 2 falls in the pair that covers units 1 and 2, giving byte 1.
std::size_t utf16OffsetToByteOffset(std::string_view text, std::size_t utf16Offset) {
  std::size_t units = 0;
  std::size_t result = text.size();
  forEachCodePoint(text, [&](const DecodedCodePoint& cp) {
    units += cp.value >= 0x10000 ? 2 : 1;
    if (utf16Offset < units) {
      result = cp.begin;
      return false;
    }
    return true;
  });
  return result;
}

// Counts the units of code points that end at or before `byteOffset`; an offset inside a
// multi-byte code point counts only the units before it.
std::size_t byteOffsetToUtf16Offset(std::string_view text, std::size_t byteOffset) {
  std::size_t units = 0;
  forEachCodePoint(text, [&](const DecodedCodePoint& cp) {
    if (byteOffset < cp.end) {
      return false;
    }
    units += cp.value >= 0x10000 ? 2 : 1;
    return true;
  });
  return units;
}

TextRange utf16RangeToByteRange(std::string_view text, TextRange utf16Range) {
  const std::size_t begin = utf16OffsetToByteOffset(text, utf16Range.begin);
  // Taking the larger of begin and end turns a reversed range into an empty one at begin.
  const std::size_t end = utf16OffsetToByteOffset(text, std::max(utf16Range.begin, utf16Range.end));
  return {begin, end};
}

TextRange byteRangeToUtf16Range(std::string_view text, TextRange byteRange) {
  const std::size_t begin = byteOffsetToUtf16Offset(text, byteRange.begin);
  const std::size_t end = byteOffsetToUtf16Offset(text, std::max(byteRange.begin, byteRange.end));
  return {begin, end};
}

std::string utf16Substring(std::string_view text, TextRange utf16Range) {
  const TextRange bytes = utf16RangeToByteRange(text, utf16Range);
  return std::string(text.substr(bytes.begin, bytes.length()));
}

// MARK: White space

namespace {
// Invalid sequences are always kept, so trimming never removes them.
std::size_t firstKept(std::string_view text) {
  std::size_t at = text.size();
  forEachCodePoint(text, [&](const DecodedCodePoint& cp) {
    if (!isTrimmed(cp.value) || !cp.valid) {
      at = cp.begin;
      return false;
    }
    return true;
  });
  return at;
}

std::size_t endOfLastKept(std::string_view text) {
  std::size_t end = 0;
  forEachCodePoint(text, [&](const DecodedCodePoint& cp) {
    if (!isTrimmed(cp.value) || !cp.valid) {
      end = cp.end;
    }
  });
  return end;
}
}  // namespace

std::string trimmed(std::string_view text) {
  const std::size_t begin = firstKept(text);
  // For text that is all whitespace firstKept gives the length and endOfLastKept gives 0; the max
  // makes the result empty instead of an underflowing length.
  const std::size_t end = std::max(begin, endOfLastKept(text));
  return std::string(text.substr(begin, end - begin));
}

std::string trimmedStart(std::string_view text) { return std::string(text.substr(firstKept(text))); }

std::string trimmedEnd(std::string_view text) { return std::string(text.substr(0, endOfLastKept(text))); }

// Only tab and space separators count, so trimmedBlanks keeps line breaks.
bool isBlank(char32_t c) { return c == U'\t' || generalCategory(c) == GeneralCategory::spaceSeparator; }

std::string trimmedBlanks(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  forEachCodePoint(text, [&](const DecodedCodePoint& cp) {
    if (!cp.valid || !isBlank(cp.value)) {
      begin = std::min(begin, cp.begin);
      end = cp.end;
    }
  });
  // begin stays at the length and end at 0 when nothing is kept, which the test turns into an
  // empty string.
  return begin >= end ? std::string() : std::string(text.substr(begin, end - begin));
}

// Each run of whitespace, line breaks included, becomes one space; leading and trailing runs are
// kept as a space, and invalid sequences are copied unchanged.
std::string collapsingWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  forEachCodePoint(text, [&](const DecodedCodePoint& cp) {
    if (cp.valid && isWhitespace(cp.value)) {
      if (!inRun) {
        out.push_back(' ');
        inRun = true;
      }
    } else {
      out.append(text.substr(cp.begin, cp.end - cp.begin));
      inRun = false;
    }
  });
  return out;
}

}  // namespace platform::text

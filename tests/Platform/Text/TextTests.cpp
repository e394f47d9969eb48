/*
 * Tests the text helpers that work on UTF-8 strings: grapheme clusters, code points, case mapping,
 * normalisation, character properties, UTF-16 offsets and white space. Each test feeds sample
 * texts in several scripts, often Devanagari conjuncts and emoji sequences, through one group of
 * functions and compares the results with spelled-out expected values. Functions that split text
 * are checked to keep every byte, so joining the pieces gives the input back. Invalid UTF-8 is
 * expected to read as U+FFFD without being dropped.
 */
#include "Platform/Text/Text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace platform::text;

namespace {

// Sample texts, spelled out in code points so that the tests do not depend on
// how an editor normalises them.
const std::string eAcuteComposed = "\u00E9";            // é
// The same letter as eAcuteComposed in canonical decomposition: one cluster, but two code points
// and three bytes.
const std::string eAcuteDecomposed = "e\u0301";         // e + combining acute
// Four people joined by three zero width joiners: one cluster, seven code points and 25 bytes.
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // 👨‍👩‍👧‍👦
// Two regional indicator code points that form one flag cluster; two flags in a row give two
// clusters.
const std::string flagIndia = "\U0001F1EE\U0001F1F3";   // 🇮🇳
const std::string thumbsDark = "\U0001F44D\U0001F3FF";  // 👍🏿
const std::string namaste = "\u0928\u092E\u0938\u094D\u0924\u0947";  // नमस्ते: न म स्ते
const std::string kshatriya = "\u0915\u094D\u0937\u0924\u094D\u0930\u093F\u092F";  // क्षत्रिय: क्ष त्रि य
const std::string hindiKi = "\u0915\u093F";             // कि: consonant + vowel sign

}  // namespace

TEST(GraphemeTest, CountsUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::size_t count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {eAcuteComposed + eAcuteDecomposed, 2},
      {"a\u0301\u0327\u0308b", 2},  // several combining marks stay on their base
      {family, 1},
      {flagIndia + flagIndia, 2},
      {thumbsDark + "!", 2},
      {"\r\n", 1},
      {hindiKi, 1},
      {namaste, 3},
      {kshatriya, 3},
      {"\u0915\u094D\u200D\u0937", 1},  // a joiner inside the conjunct keeps it whole
      {"hi " + namaste + " " + family + " \u00E7a", 11},
  };
  // Each case checks the count, the length of the cluster list, and that joining the clusters
  // restores the text. For example, the mixed line has h, i, blank, three Devanagari clusters,
  // blank, family, blank, ç and a: eleven.
  for (const auto& c : cases) {
    EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
    const auto clusters = graphemes(c.text);
    EXPECT_EQ(clusters.size(), c.count) << c.text;
    std::string joined;
    for (const auto& g : clusters) joined += g;
    EXPECT_EQ(joined, c.text);
  }
}

TEST(GraphemeTest, SplitsDevanagariAndEmojiIntoWholeClusters) {
  // स्ते stays one cluster because the virama joins स to त and the vowel sign attaches to the
  // result.
  EXPECT_EQ(graphemes(namaste), (std::vector<std::string>{"\u0928", "\u092E", "\u0938\u094D\u0924\u0947"}));
  EXPECT_EQ(graphemes(kshatriya),
            (std::vector<std::string>{"\u0915\u094D\u0937", "\u0924\u094D\u0930\u093F", "\u092F"}));
  EXPECT_EQ(graphemes("a" + flagIndia + thumbsDark + family),
            (std::vector<std::string>{"a", flagIndia, thumbsDark, family}));
  // A virama at the end of a word does not join across a blank.
  EXPECT_EQ(graphemeCount("\u0915\u094D \u0937"), 3u);
}

TEST(GraphemeTest, SlicesByClusterIndex) {
  const std::string text = "x" + family + eAcuteDecomposed + namaste;  // x, family, é, न, म, स्ते
  // The clusters are x, family, é, न, म and स्ते at indices 0 to 5; a slice takes [begin, end), so
  // 1 to 3 gives the family and é.
  EXPECT_EQ(graphemeSlice(text, 1, 3), family + eAcuteDecomposed);
  EXPECT_EQ(graphemeSlice(text, 5, 6), "\u0938\u094D\u0924\u0947");
  // An end past the cluster count is clamped.
  EXPECT_EQ(graphemeSlice(text, 4, 100), "\u092E\u0938\u094D\u0924\u0947");
  // A start past the count, or a start above the end, gives an empty string.
  EXPECT_EQ(graphemeSlice(text, 7, 9), "");
  EXPECT_EQ(graphemeSlice(text, 3, 2), "");
  EXPECT_EQ(graphemePrefix(text, 2), "x" + family);
  // The suffix counts clusters from the end, so the last two are म and स्ते.
  EXPECT_EQ(graphemeSuffix(text, 2), "\u092E\u0938\u094D\u0924\u0947");
  // Asking for more clusters than exist returns the whole text.
  EXPECT_EQ(graphemeSuffix(text, 50), text);
  // Boundaries are byte offsets that include 0 and the end: a is one byte, e one, and the
  // combining acute two, so 0, 1 and 4.
  EXPECT_EQ(graphemeBoundaries("a" + eAcuteDecomposed), (std::vector<std::size_t>{0, 1, 4}));
}

TEST(CodePointTest, DecodesAndEncodesRoundTrip) {
  const std::string text = "a\u00E9\u0915\u094D" + family + "\U0001F1EE";
  const std::u32string cps = decode(text);
  // The decoded form lists every code point, the joiners included, and the lone regional indicator
  // decodes even though it forms no flag.
  EXPECT_EQ(cps, (std::u32string{U'a', U'\u00E9', U'\u0915', U'\u094D', 0x1F468, 0x200D, 0x1F469, 0x200D, 0x1F467,
                                 0x200D, 0x1F466, 0x1F1EE}));
  EXPECT_EQ(encode(cps), text);
  // codePointCount equals the decoded length, twelve here.
  EXPECT_EQ(codePointCount(text), cps.size());
  EXPECT_TRUE(isValidUtf8(text));
}

TEST(CodePointTest, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::u32string decoded;
  } cases[] = {
      {"a\xFF" "b", U"a\uFFFDb"},
      {"\xC3", U"\uFFFD"},                       // truncated two-byte sequence
      {"\xE2\x82", U"\uFFFD"},                   // truncated three-byte sequence: one maximal subpart
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},   // an encoded surrogate is not UTF-8
      {"\xC0\xAF", U"\uFFFD\uFFFD"},             // overlong
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98" "x", U"\uFFFDx"},
      {"\x80\x80", U"\uFFFD\uFFFD"},
  };
  // The truncated E2 82 is one maximal subpart and so one U+FFFD. ED A0 80 gives three, because ED
  // cannot be followed by A0 in valid UTF-8.
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.bytes), c.decoded) << testing::PrintToString(c.bytes);
    EXPECT_FALSE(isValidUtf8(c.bytes));
    EXPECT_EQ(sanitizedUtf8(c.bytes), encode(c.decoded));
    // Case mapping and NFC must emit valid UTF-8 even for invalid input.
    EXPECT_TRUE(isValidUtf8(uppercased(c.bytes)));
    EXPECT_TRUE(isValidUtf8(nfc(c.bytes)));
    // Each U+FFFD counts as one UTF-16 unit, so the lengths match the decoded size.
    EXPECT_EQ(utf16Length(c.bytes), c.decoded.size());
    std::string joined;
    for (const auto& g : graphemes(c.bytes)) joined += g;
    EXPECT_EQ(joined, c.bytes);  // splitting keeps the bytes as they are
  }
  // encode writes U+FFFD for a surrogate value and for any value above U+10FFFF.
  EXPECT_EQ(encode(std::u32string{0xD800, 0x110000, U'z'}), "\uFFFD\uFFFDz");
}

TEST(CaseTest, FullMappingInTheRootLocale) {
  struct Case {
    std::string text, lower, upper;
  } cases[] = {
      {"Straße", "straße", "STRASSE"},
      {"ÉCOLE élève", "école élève", "ÉCOLE ÉLÈVE"},
      {"Istanbul İ ı", "istanbul i\u0307 ı", "ISTANBUL İ I"},  // never the Turkish rules
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
      {"ﬁ", "ﬁ", "FI"},
      {namaste + " ABC", namaste + " abc", namaste + " ABC"},  // Devanagari has no case
      {family, family, family},
  };
  // In the root locale, İ lowercases to i plus a combining dot and ı uppercases to I. Full
  // mappings can lengthen text, as ß to SS and ﬁ to FI.
  for (const auto& c : cases) {
    EXPECT_EQ(lowercased(c.text), c.lower) << c.text;
    EXPECT_EQ(uppercased(c.text), c.upper) << c.text;
  }
  // Scalar mappings return strings because one code point may map to several.
  EXPECT_EQ(uppercasedScalar(U'ß'), "SS");
  EXPECT_EQ(lowercasedScalar(U'Ä'), "ä");
}

TEST(CaseTest, CapitalizesTheFirstCluster) {
  EXPECT_EQ(capitalizedFirst("élan vital"), "Élan vital");
  // The first cluster is e plus acute; only the e is uppercased and the mark is kept.
  EXPECT_EQ(capitalizedFirst(eAcuteDecomposed + "t\u00E9"), "E\u0301t\u00E9");
  EXPECT_EQ(capitalizedFirst("ßa"), "SSa");
  EXPECT_EQ(capitalizedFirst(namaste), namaste);
  EXPECT_EQ(capitalizedFirst(""), "");
  // Only the first cluster changes; the rest is left as it was, uppercase letters included.
  EXPECT_EQ(capitalizedFirst("hELLO"), "HELLO");
}

TEST(CaseTest, CaselessComparisonFoldsAndNormalises) {
  // Folding maps ß to ss and every sigma, final or not, to σ.
  EXPECT_EQ(caseFolded("Straße ΣΊΣΥΦΟΣ"), "strasse σίσυφοσ");
  EXPECT_TRUE(equalsIgnoringCase("STRASSE", "straße"));
  // Comparison normalises as well as folds, so a precomposed É equals e with a combining acute.
  EXPECT_TRUE(equalsIgnoringCase("\u00C9cole", "e\u0301COLE"));
  EXPECT_TRUE(equalsIgnoringCase(namaste, namaste));
  // Folding keeps accents, so e and é stay different.
  EXPECT_FALSE(equalsIgnoringCase("ecole", "\u00E9cole"));
  // Ordering uses the folded text, so apple sorts before BANANA even though B precedes a in code
  // point order.
  EXPECT_EQ(compareIgnoringCase("apple", "BANANA"), std::strong_ordering::less);
  EXPECT_EQ(compareIgnoringCase("Zebra", "apple"), std::strong_ordering::greater);
}

TEST(CaseTest, CaselessComparisonInALocale) {
  const struct {
    const char* a;
    const char* b;
    const char* locale;
    bool equal;
  } cases[] = {
      {"Istanbul", "istanbul", "en_US", true},     {"Istanbul", "istanbul", "tr_TR", false},
      {"ISTANBUL", "\u0131stanbul", "tr", true},    {"\u0130zmir", "izmir", "tr_TR.UTF-8", true},
      {"ISTANBUL", "\u0131stanbul", "en", false},   {"Ali", "ALI", "az_AZ", false},
      {"STRASSE", "stra\u00DFe", "de_DE", true},    {"\u00C9cole", "e\u0301COLE", "", true},
      {"ecole", "\u00E9cole", "fr_FR", false},      {"Trie", "trIE", "tr-x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b, c.locale), c.equal) << c.a << " / " << c.b << " in " << c.locale;
  }
  // posixLocaleID takes the first non-empty argument and drops its .UTF-8 encoding or @euro
  // modifier; later arguments are ignored once one is set.
  EXPECT_EQ(posixLocaleID("", "", "tr_TR.UTF-8"), "tr_TR");
  EXPECT_EQ(posixLocaleID("de_DE@euro", "fr_FR", "en_US"), "de_DE");
  EXPECT_EQ(posixLocaleID("", "fr_FR.UTF-8", "en_US"), "fr_FR");
  // The C locale yields an empty ID, as does all-empty input.
  EXPECT_EQ(posixLocaleID("C.UTF-8", "", ""), "");
  EXPECT_EQ(posixLocaleID("", "", ""), "");
}

TEST(NormalizationTest, ComposesDecomposesAndComparesCanonically) {
  EXPECT_EQ(nfc(eAcuteDecomposed), eAcuteComposed);
  EXPECT_EQ(nfd(eAcuteComposed), eAcuteDecomposed);
  // Marks of different classes are put in canonical order.
  EXPECT_EQ(nfd("a\u0301\u0323"), "a\u0323\u0301");
  // Devanagari letters with nukta are excluded from composition: NFC splits them.
  EXPECT_EQ(nfc("\u0958"), "\u0915\u093C");
  // NFC leaves Devanagari text that is already composed as it is.
  EXPECT_EQ(nfc(namaste), namaste);

  EXPECT_TRUE(canonicallyEqual(eAcuteComposed, eAcuteDecomposed));
  EXPECT_TRUE(canonicallyEqual("a\u0301\u0323", "a\u0323\u0301"));
  EXPECT_TRUE(canonicallyEqual("\u0958", "\u0915\u093C"));
  EXPECT_TRUE(canonicallyEqual("\u212B", "\u00C5"));  // ANGSTROM SIGN is canonically Å
  EXPECT_FALSE(canonicallyEqual("\uFB01", "fi"));     // a compatibility ligature is not
  EXPECT_FALSE(canonicallyEqual("e", eAcuteDecomposed));
  // Canonical comparison treats decomposed and composed café as equal before it orders them.
  EXPECT_EQ(compareCanonically("caf" + eAcuteDecomposed, "caf" + eAcuteComposed), std::strong_ordering::equal);
  EXPECT_EQ(compareCanonically("a", "b"), std::strong_ordering::less);
  EXPECT_EQ(compareCanonically("\U0001F600", "\uFFFF"), std::strong_ordering::greater);  // code point order
}

TEST(NormalizationTest, CompatibilityCompositionAndDiacriticFolding) {
  struct Case {
    std::string text, nfkc;
  } compat[] = {
      {"\uFB01", "fi"},
      {"\uFF21\uFF42", "Ab"},  // full-width letters
      {"a\u00A0b\u3000c", "a b c"},
      {eAcuteDecomposed, eAcuteComposed},
      {namaste, namaste},
  };
  // NFKC also composes, so a decomposed é becomes precomposed. Compatibility forms like ﬁ and
  // full-width letters become plain ones, and no-break and ideographic spaces become ordinary
  // spaces.
  for (const auto& c : compat) EXPECT_EQ(nfkc(c.text), c.nfkc) << c.text;
  struct Decomposed {
    std::string text, nfkd;
  } decomposed[] = {
      {eAcuteComposed, eAcuteDecomposed},
      {"\uFB01", "fi"},
      {"\uFF21", "A"},
      {"\uD55C", "\u1112\u1161\u11AB"},  // a Hangul syllable becomes conjoining jamo
      {"\u2460", "1"},                    // circled digit
  };
  // NFKD decomposes fully, including Hangul syllables into jamo and the circled digit into 1.
  for (const auto& c : decomposed) EXPECT_EQ(nfkd(c.text), c.nfkd) << c.text;

  struct Fold {
    std::string text, folded;
  } folds[] = {
      {"Zo\u00EB", "Zoe"},
      {"\u00C5ngstr\u00F6m", "Angstrom"},
      {"caf" + eAcuteDecomposed, "cafe"},
      {"\u00F8\u0142", "\u00F8\u0142"},  // no decomposition: not folded
      {"\u304C", "\u304B"},                 // kana voicing mark
      {namaste, namaste},                    // virama stays
      {kshatriya, kshatriya},
      {"\u0958", "\u0915\u093C"},          // nukta stays (NFC does not recompose it)
      {"plain", "plain"},
      {"", ""},
  };
  // Diacritic folding drops the marks on ë, Å, ö and é and the kana voicing mark, but keeps ø and
  // ł, the virama and the nukta.
  for (const auto& f : folds) EXPECT_EQ(foldingDiacritics(f.text), f.folded) << f.text;
}

TEST(NormalizationTest, ContainsMatchesWholeClustersUpToEquivalence) {
  EXPECT_TRUE(containsCanonically("un caf" + eAcuteComposed + " noir", "caf" + eAcuteDecomposed));
  EXPECT_TRUE(containsCanonically("caf" + eAcuteDecomposed, eAcuteComposed));
  EXPECT_FALSE(containsCanonically("caf" + eAcuteDecomposed, "cafe"));
  // Only whole clusters match, so one person inside the family cluster is not found.
  EXPECT_FALSE(containsCanonically(family, "\U0001F468"));
  EXPECT_TRUE(containsCanonically("a " + family, family));
  EXPECT_FALSE(containsCanonically(namaste, "\u0938"));  // स is only part of स्ते
  EXPECT_TRUE(containsCanonically(namaste, "\u092E"));
  // An empty needle is contained in any text, while an empty text contains no non-empty needle.
  EXPECT_TRUE(containsCanonically("abc", ""));
  EXPECT_FALSE(containsCanonically("", "a"));
}

TEST(PropertyTest, GeneralCategories) {
  struct Case {
    char32_t c;
    GeneralCategory category;
    MajorCategory major;
  } cases[] = {
      {U'A', GeneralCategory::uppercaseLetter, MajorCategory::letter},
      {U'\u00E9', GeneralCategory::lowercaseLetter, MajorCategory::letter},
      {U'\u01C5', GeneralCategory::titlecaseLetter, MajorCategory::letter},
      {U'\u0915', GeneralCategory::otherLetter, MajorCategory::letter},
      {U'\u0301', GeneralCategory::nonspacingMark, MajorCategory::mark},
      {U'\u094D', GeneralCategory::nonspacingMark, MajorCategory::mark},
      {U'\u093E', GeneralCategory::spacingMark, MajorCategory::mark},
      {U'\u096D', GeneralCategory::decimalNumber, MajorCategory::number},
      {U'\u2163', GeneralCategory::letterNumber, MajorCategory::number},
      {U'\u00BD', GeneralCategory::otherNumber, MajorCategory::number},
      {U'_', GeneralCategory::connectorPunctuation, MajorCategory::punctuation},
      {U'\u2014', GeneralCategory::dashPunctuation, MajorCategory::punctuation},
      {U'(', GeneralCategory::openPunctuation, MajorCategory::punctuation},
      {U'\u00AB', GeneralCategory::initialPunctuation, MajorCategory::punctuation},
      {U'\u0964', GeneralCategory::otherPunctuation, MajorCategory::punctuation},
      {U'+', GeneralCategory::mathSymbol, MajorCategory::symbol},
      {U'\u20B9', GeneralCategory::currencySymbol, MajorCategory::symbol},
      {U'\U0001F3FF', GeneralCategory::modifierSymbol, MajorCategory::symbol},
      {U'\U0001F600', GeneralCategory::otherSymbol, MajorCategory::symbol},
      {U' ', GeneralCategory::spaceSeparator, MajorCategory::separator},
      {U'\u00A0', GeneralCategory::spaceSeparator, MajorCategory::separator},
      {U'\u2028', GeneralCategory::lineSeparator, MajorCategory::separator},
      {U'\n', GeneralCategory::control, MajorCategory::other},
      {U'\u200D', GeneralCategory::format, MajorCategory::other},
      {U'\uE000', GeneralCategory::privateUse, MajorCategory::other},
      {0x0378, GeneralCategory::unassigned, MajorCategory::other},
  };
  for (const auto& c : cases) {
    // Hex output makes a failing code point easy to read.
    EXPECT_EQ(generalCategory(c.c), c.category) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(majorCategory(c.c), c.major) << std::hex << static_cast<unsigned>(c.c);
  }
  // name gives the two-letter Unicode abbreviation of the category.
  EXPECT_EQ(name(GeneralCategory::uppercaseLetter), "Lu");
  EXPECT_EQ(name(GeneralCategory::spacingMark), "Mc");
  EXPECT_EQ(name(GeneralCategory::unassigned), "Cn");
}

TEST(PropertyTest, Predicates) {
  // letter, digit, white space, punctuation, alphanumeric, word character
  struct Case {
    char32_t c;
    bool letter, digit, space, punct, alnum, word;
  } cases[] = {
      {U'a', true, false, false, false, true, true},
      {U'\u00DF', true, false, false, false, true, true},
      {U'\u0915', true, false, false, false, true, true},
      {U'\u093F', false, false, false, false, true, true},   // vowel sign: alphabetic, not a letter
      {U'\u094D', false, false, false, false, false, true},  // virama: a mark only
      {U'7', false, true, false, false, true, true},
      {U'\u0967', false, true, false, false, true, true},    // Devanagari one
      {U'\u00BD', false, false, false, false, true, false},  // ½ has a value but is no digit
      {U' ', false, false, true, false, false, false},
      {U'\t', false, false, true, false, false, false},
      {U'\u00A0', false, false, true, false, false, false},
      {U'\u3000', false, false, true, false, false, false},
      {U'\u2029', false, false, true, false, false, false},
      {U'\u200B', false, false, false, false, false, false},  // zero width space is not white space
      {U'.', false, false, false, true, false, false},
      {U'\u0964', false, false, false, true, false, false},  // danda
      {U'\u00BF', false, false, false, true, false, false},
      {U'_', false, false, false, true, false, true},
      {U'\U0001F600', false, false, false, false, false, false},
      {U'\u200D', false, false, false, false, false, true},
  };
  // A code point can fall in several classes: a vowel sign is alphanumeric but not a letter, ½ is
  // alphanumeric but not a word character, and _ is punctuation and a word character.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(c.c));
    EXPECT_EQ(isLetter(c.c), c.letter);
    EXPECT_EQ(isDigit(c.c), c.digit);
    EXPECT_EQ(isWhitespace(c.c), c.space);
    EXPECT_EQ(isPunctuation(c.c), c.punct);
    EXPECT_EQ(isAlphanumeric(c.c), c.alnum);
    EXPECT_EQ(isWordCharacter(c.c), c.word);
  }
  // The line separator U+2028 counts as a newline; a plain blank does not.
  EXPECT_TRUE(isNewline(U'\n'));
  EXPECT_TRUE(isNewline(U'\u2028'));
  EXPECT_FALSE(isNewline(U' '));
  EXPECT_TRUE(isNumber(U'\u2163'));
  EXPECT_TRUE(isMark(U'\u0301'));
  EXPECT_TRUE(isSymbol(U'\u20B9'));
  EXPECT_TRUE(isSeparator(U'\u3000'));
}

TEST(PropertyTest, WordsAreRunsOfLetterAndNumberClusters) {
  // Punctuation and blanks separate words; ½ forms its own number word and 42x stays one word.
  EXPECT_EQ(words("Hello, w\u00F6rld! 42x \u00BD"), (std::vector<std::string>{"Hello", "w\u00F6rld", "42x", "\u00BD"}));
  // Conjuncts and vowel signs stay inside their word.
  EXPECT_EQ(words(namaste + " \u0915\u094D\u0937\u0924\u094D\u0930\u093F\u092F\u0964 ok"),
            (std::vector<std::string>{namaste, kshatriya, "ok"}));
  // The hyphens and the apostrophe split words, and the family emoji forms no word.
  EXPECT_EQ(words("caf" + eAcuteDecomposed + "-au-lait " + family + " don't"),
            (std::vector<std::string>{"caf" + eAcuteDecomposed, "au", "lait", "don", "t"}));
  // Text made only of blanks and an emoji gives no words.
  EXPECT_TRUE(words(" \t " + family).empty());
  EXPECT_TRUE(isLetterCluster("\u0938\u094D\u0924\u0947"));
  EXPECT_TRUE(isNumberCluster("\u0967"));
  EXPECT_FALSE(isLetterCluster(family));
  // An empty string is not a letter cluster.
  EXPECT_FALSE(isLetterCluster(""));
}

TEST(PropertyTest, WhitespaceWordsAreThePiecesBetweenWhiteSpace) {
  // Only white space separates, so punctuation standing between blanks becomes its own piece.
  EXPECT_EQ(whitespaceWords("fine , right ?"), (std::vector<std::string>{"fine", ",", "right", "?"}));
  EXPECT_EQ(whitespaceWords("\u00A0 " + namaste + "\n\n" + family + "\u3000x\t"),
            (std::vector<std::string>{namaste, family, "x"}));
  // Zero width space is not white space, so the whole text stays one piece.
  EXPECT_EQ(whitespaceWords("caf" + eAcuteDecomposed + "\u200Bok"), (std::vector<std::string>{"caf" + eAcuteDecomposed + "\u200Bok"}));
  EXPECT_TRUE(whitespaceWords(" \r\n ").empty());
  EXPECT_TRUE(whitespaceWords("").empty());
}

TEST(Utf16Test, LengthsAndOffsetsRoundTrip) {
  const std::string text = "a" + eAcuteComposed + namaste + family + flagIndia + "z";
  const std::u16string units = toUtf16(text);
  EXPECT_EQ(utf16Length(text), units.size());
  EXPECT_EQ(utf16Length(family), 11u);  // four astral code points and three joiners
  EXPECT_EQ(utf16Length(namaste), 6u);
  EXPECT_EQ(fromUtf16(units), text);
  // Every code point boundary maps to UTF-16 and back unchanged.
  std::size_t units16 = 0;
  for (std::size_t byte = 0; byte <= text.size(); ++byte) {
    // A byte starts a code point unless its top two bits are 10, which marks a continuation byte;
    // the end offset counts as a boundary too.
    const bool boundary = byte == text.size() || (static_cast<unsigned char>(text[byte]) & 0xC0) != 0x80;
    if (!boundary) continue;
    EXPECT_EQ(byteOffsetToUtf16Offset(text, byte), units16) << byte;
    EXPECT_EQ(utf16OffsetToByteOffset(text, units16), byte) << byte;
    if (byte < text.size()) {
      const unsigned char lead = static_cast<unsigned char>(text[byte]);
      // Lead bytes of 0xF0 and above start four-byte sequences, which need a surrogate pair in
      // UTF-16; every other code point takes one unit.
      units16 += lead >= 0xF0 ? 2 : 1;
    }
  }
  // After the loop the running count must equal the total UTF-16 length.
  EXPECT_EQ(units16, units.size());
}

TEST(Utf16Test, RangesConvertAndClamp) {
  const std::string text = "\U0001F44D ok \u0928\u092E";  // 👍 ok नम
  // The selection "ok" is UTF-16 [3, 5): the thumb takes two units.
  EXPECT_EQ(utf16RangeToByteRange(text, {3, 5}), (TextRange{5, 7}));
  EXPECT_EQ(byteRangeToUtf16Range(text, {5, 7}), (TextRange{3, 5}));
  // न and म take three bytes each from byte 8, so UTF-16 [6, 8) is bytes 8 to 14.
  EXPECT_EQ(utf16RangeToByteRange(text, {6, 8}), (TextRange{8, 14}));
  EXPECT_EQ(byteRangeToUtf16Range(text, {8, 14}), (TextRange{6, 8}));
  EXPECT_EQ(utf16Substring(text, {3, 5}), "ok");
  EXPECT_EQ(utf16Substring(text, {0, 2}), "\U0001F44D");
  // An end past the text is clamped, which leaves the last letter.
  EXPECT_EQ(utf16Substring(text, {7, 99}), "\u092E");
  // Inside a surrogate pair or a UTF-8 sequence: the start of the code point.
  EXPECT_EQ(utf16OffsetToByteOffset(text, 1), 0u);
  EXPECT_EQ(byteOffsetToUtf16Offset(text, 2), 0u);
  // Byte 10 lies inside न, which starts at byte 8 and at UTF-16 offset 6.
  EXPECT_EQ(byteOffsetToUtf16Offset(text, 10), 6u);
  // Past the end: the end.
  EXPECT_EQ(utf16OffsetToByteOffset(text, 99), text.size());
  EXPECT_EQ(byteOffsetToUtf16Offset(text, 99), utf16Length(text));
  // Ranges that run past the end are clamped too.
  EXPECT_EQ(utf16RangeToByteRange(text, {6, 99}), (TextRange{8, text.size()}));
  // A reversed range is empty at its start.
  EXPECT_EQ(utf16RangeToByteRange(text, {5, 3}), (TextRange{7, 7}));
  // A lone surrogate from the other side becomes U+FFFD.
  EXPECT_EQ(fromUtf16(std::u16string{u'a', 0xD800, u'b'}), "a\uFFFDb");
}

TEST(WhitespaceTest, TrimsUnicodeWhitespaceAndNewlines) {
  struct Case {
    std::string text, trimmed, start, end;
  } cases[] = {
      {"  hello \n", "hello", "hello \n", "  hello"},
      {"\u00A0\u3000\t" + namaste + "\u2028\r\n", namaste, namaste + "\u2028\r\n", "\u00A0\u3000\t" + namaste},
      {" \n\t ", "", "", ""},
      {"", "", "", ""},
      {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space stays
      {" " + eAcuteDecomposed + " ", eAcuteDecomposed, eAcuteDecomposed + " ", " " + eAcuteDecomposed},
  };
  // Trimming removes Unicode white space, including no-break, ideographic, the line separator and
  // CR LF, but not zero width space; a decomposed é survives intact.
  for (const auto& c : cases) {
    EXPECT_EQ(trimmed(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trimmedStart(c.text), c.start) << c.text;
    EXPECT_EQ(trimmedEnd(c.text), c.end) << c.text;
  }
}

TEST(WhitespaceTest, TrimsBlanksButKeepsLineBreaks) {
  struct Case {
    std::string text, trimmed;
  } cases[] = {
      {" \t\u00A0\u3000word\u2009 ", "word"},
      {"\nword\r\n", "\nword\r\n"},
      {" \n a b \n ", "\n a b \n"},
      {" \t ", ""},
      {"", ""},
      {" \xFF ", "\xFF"},
      {"\u200Bx", "\u200Bx"},  // zero width space is a format character, not a blank
  };
  // Blanks are horizontal white space only: line breaks stay, an invalid byte stays, and the thin
  // space is trimmed.
  for (const auto& c : cases) EXPECT_EQ(trimmedBlanks(c.text), c.trimmed) << c.text;
  EXPECT_TRUE(isBlank(U' '));
  EXPECT_TRUE(isBlank(U'\t'));
  // U+202F, the narrow no-break space, is a blank; U+2028 breaks a line and so is not.
  EXPECT_TRUE(isBlank(U'\u202F'));
  EXPECT_FALSE(isBlank(U'\n'));
  EXPECT_FALSE(isBlank(U'\u2028'));
  EXPECT_FALSE(isBlank(U'x'));
}

TEST(WhitespaceTest, CollapsesRunsToOneBlank) {
  // Any run of white space, newlines included, becomes one ordinary space.
  EXPECT_EQ(collapsingWhitespace("a \t\n b\u00A0\u00A0c"), "a b c");
  // Leading and trailing runs are collapsed too, not removed.
  EXPECT_EQ(collapsingWhitespace("  " + namaste + "\n\n" + family + " "), " " + namaste + " " + family + " ");
  EXPECT_EQ(collapsingWhitespace("x\xFF  y"), "x\xFF y");  // invalid bytes are kept
  EXPECT_EQ(collapsingWhitespace(""), "");
}

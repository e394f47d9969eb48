/*
 * Checks the SSML tag parser in four ways: exact results on fixed markup, the order when there are
 * several elements, running time on long hostile input, and self-consistency on random markup.
 * Expected tags come from at(), which finds an element's text at its first occurrence in the input
 * and pairs it with its parsed type and its range [begin, begin + size). The fixed cases cover
 * quote styles, letter case, line breaks inside a tag, the default alphabet, nesting, and
 * malformed forms that must give nothing.
 */
#include "Sonavek/TTS/SSML/SSMLTagParser.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using sonavek::SSMLParsedTag;
using sonavek::SSMLTagParser::parse;

namespace {
namespace ssmlparsertest {

using Tag = SSMLParsedTag;

/// The tag for `element` found at its first occurrence in `text`.
Tag at(const std::string& text, const std::string& element, Tag::TagType type) {
  // find returns the first match, so the element must occur first where it is meant; in "The
  // <sub…> said" begin is 4, the length of "The ".
  const std::size_t begin = text.find(element);
  // A missing element is recorded as a failure without stopping the test, and the range built from
  // npos then matches no parsed tag.
  EXPECT_NE(begin, std::string::npos) << element;
  return Tag{std::move(type), {begin, begin + element.size()}};
}

}  // namespace ssmlparsertest
}  // namespace

using ssmlparsertest::at;
using ssmlparsertest::Tag;

// Each input is paired with the complete list of tags expected from it, and an empty list means
// the parser must find nothing.
TEST(SSMLTagParserTest, FindsElementsWithTheirAttributesContentAndRange) {
  struct Case {
    std::string text;
    std::vector<Tag> tags;
  };
  const std::string phonemeSingle = "<phoneme ph='x'>word</phoneme>";
  const std::string phonemeDouble = "<phoneme ph=\"x\">word</phoneme>";
  // The opening and closing quotes differ, yet the value x is still expected.
  const std::string phonemeMixed = "<phoneme ph=\"x'>word</phoneme>";
  const std::string sub = "<sub alias='Doctor'>Dr.</sub>";
  const std::string sayAsFormat = "<say-as interpret-as='date' format='dmy'>1/2/2024</say-as>";
  const std::string sayAsPlain = "<say-as interpret-as='date'>1/2/2024</say-as>";
  const std::string capitals = "<SAY-AS INTERPRET-AS=\"Cardinal\" Format='X'> 5 </Say-As>";
  const std::string twoLines = "<sub\n  alias='World Health Organization'\n>WHO</sub>";
  // The value is double-quoted and holds an apostrophe, and the expected ph is "it", so the value
  // is expected to stop at the first quote of either kind.
  const std::string quoteInValue = "<phoneme ph=\"it's\">its</phoneme>";
  // The alphabet attribute replaces the "ipa" default, and the value of x-ph is expected as the ph
  // field.
  const std::string xph = "<phoneme alphabet='x-sampa' x-ph='q'>w</phoneme>";
  const std::string phAfterAlphabet = "<phoneme alphabet='ipa' ph='p'>w</phoneme>";
  // An empty alias is kept as an empty string and does not count as a missing attribute.
  const std::string emptyAlias = "<sub alias=''>x</sub>";
  // Only the inner phoneme is expected here, with its range inside the outer text, and the
  // enclosing sub is not reported.
  const std::string nestedInner = "<phoneme ph='p'>w</phoneme>";
  const Case cases[] = {
      {"no elements here", {}},
      {"", {}},
      {phonemeSingle, {at(phonemeSingle, phonemeSingle, Tag::Phoneme{"ipa", "x", "word"})}},
      {phonemeDouble, {at(phonemeDouble, phonemeDouble, Tag::Phoneme{"ipa", "x", "word"})}},
      {phonemeMixed, {at(phonemeMixed, phonemeMixed, Tag::Phoneme{"ipa", "x", "word"})}},
      {quoteInValue, {at(quoteInValue, quoteInValue, Tag::Phoneme{"ipa", "it", "its"})}},
      {"<phoneme alphabet='ipa'>word</phoneme>", {}},  // ph is required
      {"The " + sub + " said", {at("The " + sub + " said", sub, Tag::Sub{"Doctor", "Dr."})}},
      {sayAsFormat, {at(sayAsFormat, sayAsFormat, Tag::SayAs{"date", "dmy", "1/2/2024"})}},
      {sayAsPlain, {at(sayAsPlain, sayAsPlain, Tag::SayAs{"date", std::nullopt, "1/2/2024"})}},
      {capitals, {at(capitals, capitals, Tag::SayAs{"Cardinal", "X", " 5 "})}},
      {twoLines, {at(twoLines, twoLines, Tag::Sub{"World Health Organization", "WHO"})}},
      {xph, {at(xph, xph, Tag::Phoneme{"x-sampa", "q", "w"})}},
      {phAfterAlphabet, {at(phAfterAlphabet, phAfterAlphabet, Tag::Phoneme{"ipa", "p", "w"})}},
      {emptyAlias, {at(emptyAlias, emptyAlias, Tag::Sub{"", "x"})}},
      {"<sub alias='a'>" + nestedInner + "</sub>",
       {at("<sub alias='a'>" + nestedInner + "</sub>", nestedInner, Tag::Phoneme{"ipa", "p", "w"})}},
      {"<sub>x</sub>", {}},                 // no white space after the name
      {"<sub  >x</sub>", {}},               // white space but no attribute
      {"<sub alias='a>b'>c</sub>", {}},     // the attribute text ends at the first ">"
      {"<sub alias='a'>x</sub >", {}},      // not a closing tag
      {"<sub alias='a'>x</phoneme>", {}},
      {"<break time='1s'/>", {}},
      {"<speak>", {}},
      {"<sub alias='a'/>", {}},
      {"a < b > c", {}},
  };
  // Each input is parsed on its own, and the text is printed on failure so the case can be
  // identified.
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text), c.tags) << c.text;
  }
}

// Four elements come back in the reverse of their document order, so the element that starts last
// comes first. Each element's text occurs once in the combined text, so at() finds the intended
// one.
TEST(SSMLTagParserTest, ReportsTheLatestElementFirst) {
  const std::string sub = "<sub alias='Mister'>Mr.</sub>";
  const std::string phoneme = "<phoneme ph='p'>w</phoneme>";
  const std::string sayAs = "<say-as interpret-as='digits'>12</say-as>";
  const std::string later = "<sub alias='b'>y</sub>";
  const std::string text = sub + " and " + phoneme + " then " + sayAs + " and " + later;
  const auto tags = parse(text);
  // ASSERT stops the test before indexing if the count differs.
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0], at(text, later, Tag::Sub{"b", "y"}));
  EXPECT_EQ(tags[1], at(text, sayAs, Tag::SayAs{"digits", std::nullopt, "12"}));
  EXPECT_EQ(tags[2], at(text, phoneme, Tag::Phoneme{"ipa", "p", "w"}));
  EXPECT_EQ(tags[3], at(text, sub, Tag::Sub{"Mister", "Mr."}));
}

TEST(SSMLTagParserTest, HostileTextIsScannedOnceAndYieldsNothing) {
  // Each of these made the element expressions backtrack over the rest of
  // the text from every start.
  const std::string manySpaces = "<phoneme" + std::string(300000, ' ') + "x";
  // This input is 300000 blanks and then ">" with no attribute and no closing tag, so it is no
  // element.
  const std::string spacesThenClose = "<sub" + std::string(300000, ' ') + ">x";
  std::string unclosed;
  // The input is 50000 openings of the form "<sub a ", where "a" has no quoted value, followed by
  // a single ">".
  for (int i = 0; i < 50000; ++i) unclosed += "<sub a ";
  unclosed += ">x";
  std::string manyOpen;
  // There are 50000 valid say-as openings and no closer, so nothing can match until a closing tag
  // appears.
  for (int i = 0; i < 50000; ++i) manyOpen += "<say-as interpret-as='x'>";
  // Iterating over pointers keeps the large strings from being copied into the list.
  for (const std::string* text : std::vector<const std::string*>{&manySpaces, &spacesThenClose, &unclosed, &manyOpen}) {
    EXPECT_TRUE(parse(*text).empty());
  }
  // The last of many openings still closes.
  EXPECT_EQ(parse(manyOpen + "5</say-as>").size(), 1u);
}

// Builds 200 texts of 300 fragments each from a fixed seed, so a failure repeats. Every reported
// range must lie inside the text, must end at or before the start of the tag listed before it,
// must start with '<' and end with '>', and must parse on its own to exactly one tag of the same
// type.
TEST(SSMLTagParserTest, RandomMarkupGivesDisjointRangesThatReparseAlone) {
  std::mt19937 random(116);
  // The fragments mix case variants, stray brackets and quotes, a lone high byte, and attribute
  // text outside any tag, so malformed input is common.
  const std::vector<std::string> fragments = {
      "<sub alias='a'>", "</sub>", "<phoneme ph=\"p q\">", "</phoneme>", "<say-as interpret-as='cardinal'>",
      "</say-as>", "<SUB ALIAS='B'>", "</SUB>", "<", ">", "word", " ", "\n", "'", "\"", "\xff", "\u00E9", "&amp;",
      "<speak>", "<break time='1s'/>", "ph='x'", "alias="};
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += fragments[pick(random)];
    const auto tags = parse(text);
    for (std::size_t i = 0; i < tags.size(); ++i) {
      const auto& range = tags[i].range;
      ASSERT_LE(range.end, text.size());
      // The check is end ≤ the previous begin, so adjacent elements may touch but not overlap.
      if (i > 0) {
        EXPECT_LE(range.end, tags[i - 1].range.begin) << "latest first, without overlap";
      }
      const std::string element = text.substr(range.begin, range.length());
      EXPECT_EQ(element.front(), '<');
      EXPECT_EQ(element.back(), '>');
      const auto alone = parse(element);
      ASSERT_EQ(alone.size(), 1u) << element;
      EXPECT_EQ(alone[0].type, tags[i].type);
      // Parsed on its own, the element has no surrounding text, so its range must be the whole
      // string.
      EXPECT_EQ(alone[0].range, (platform::text::TextRange{0, element.size()}));
    }
  }
}

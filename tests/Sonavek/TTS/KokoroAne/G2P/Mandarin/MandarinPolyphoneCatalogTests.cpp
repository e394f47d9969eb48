// The polyphone catalogue: lines, comments, labels in code-point order,
// candidates in line order, the malformed-line errors and tone digits.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include <gtest/gtest.h>

using namespace sonavek;

namespace {

// Builds a catalogue from the text and reduces the result to one string: "ok" on success,
// otherwise the LoadError's message. Only LoadError is caught, so any other exception escapes and
// fails the test instead of being compared.
std::string catalogOutcome(const std::string& text) {
  try {
    MandarinPolyphoneCatalog c(text);
    return "ok";
  } catch (const MandarinPolyphoneCatalog::LoadError& e) {
    return e.message();
  }
}

}  // namespace

TEST(MandarinPolyphoneCatalogTest, LinesLabelsAndCandidates) {
  // Blank lines, whitespace-only lines, comments (indented or not) and the "\r\n" and "\r\r\n"
  // endings are all skipped, so the catalogue has no characters and no labels.
  const MandarinPolyphoneCatalog comments("# heading\n\n   \r\n\t# indented comment\r\r\n");
  EXPECT_TRUE(comments.chars().empty());
  EXPECT_TRUE(comments.labels().empty());

  const MandarinPolyphoneCatalog c(
      "# polyphones\r\n"
      "行\tㄒㄧㄥˊ\r\n"
      "行 \t ㄏㄤˊ  \n"
      "\u3000长\tㄔㄤˊ\n"
      "长\tㄓㄤˇ\n"
      "行\tㄒㄧㄥˊ\n"  // a repeat adds nothing
      "了\tㄌㄜ˙ extra words\n"
      "e\u0301\tㄝˊ\n");
  EXPECT_EQ(c.chars(), (std::vector<std::string>{"行", "长", "了", "\u00E9"}));
  // Labels are deduplicated (ㄒㄧㄥˊ appears once although it has two lines) and sorted by code
  // point. Blanks around a column are trimmed, but text after the label stays part of it, as
  // "extra words" shows.
  const std::vector<std::string> labels = {"ㄌㄜ˙ extra words", "ㄏㄤˊ", "ㄒㄧㄥˊ", "ㄓㄤˇ", "ㄔㄤˊ", "ㄝˊ"};
  EXPECT_EQ(c.labels(), labels);  // code-point order
  // Candidates are indices into labels() in the order the lines appeared. For 行 the first line
  // gives ㄒㄧㄥˊ at label index 2 and the second gives ㄏㄤˊ at index 1, hence {2, 1}.
  EXPECT_EQ(c.candidates("行"), (std::vector<int>{2, 1}));  // line order
  EXPECT_EQ(c.candidates("长"), (std::vector<int>{4, 3}));
  EXPECT_EQ(c.candidates("\u00E9"), std::vector<int>{5});
  EXPECT_EQ(c.candidates("e\u0301"), std::vector<int>{5});  // canonically equivalent
  EXPECT_EQ(c.candidates("中"), std::nullopt);
  // charIndex maps a character to its position in chars(); 了 is third, so its index is 2.
  EXPECT_EQ(c.charIndex().at("了"), 2);
  EXPECT_EQ(c.bopomofo(1), "ㄏㄤˊ");
  // There are six labels, so only indices 0 to 5 resolve; -1 and 6 both yield nullopt instead of
  // throwing.
  EXPECT_EQ(c.bopomofo(-1), std::nullopt);
  EXPECT_EQ(c.bopomofo(6), std::nullopt);
  // Label 3 is ㄓㄤˇ; its tone mark becomes the digit 3.
  EXPECT_EQ(c.bopomofoDigitForm(3), "ㄓㄤ3");
  EXPECT_EQ(c.bopomofoDigitForm(6), std::nullopt);
}

// One bad line rejects the whole catalogue, even after a good line. The reported text is the
// trimmed line, and the file name in the message is the same whatever the source of the text.
TEST(MandarinPolyphoneCatalogTest, MalformedLinesAndToneDigits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"行\tㄒㄧㄥˊ\n行\n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'"},
      {"  行  \n", "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行'"},
      {"行行\tㄒㄧㄥˊ\n", "POLYPHONIC_CHARS.txt parse error: expected single hanzi in column 1, got '行行'"},
      {"行\u3000ㄒㄧㄥˊ\n",  // an ideographic space does not separate the columns
       "POLYPHONIC_CHARS.txt parse error: expected '<hanzi><sep><bopomofo>', got '行\u3000ㄒㄧㄥˊ'"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(catalogOutcome(text), message) << text;

  // The marks ˋ ˊ ˇ ˙ become 4, 2, 3 and 5. A label without a mark gets 1, and the empty label
  // stays empty.
  const std::vector<std::pair<std::string, std::string>> tones = {
      {"ㄓㄨㄥˋ", "ㄓㄨㄥ4"}, {"ㄒㄧㄥˊ", "ㄒㄧㄥ2"}, {"ㄓㄤˇ", "ㄓㄤ3"},
      {"ㄇㄚ˙", "ㄇㄚ5"},     {"ㄓㄨㄥ", "ㄓㄨㄥ1"}, {"", ""},
  };
  for (const auto& [label, digit] : tones) EXPECT_EQ(MandarinPolyphoneCatalog::toneDigitForm(label), digit) << label;
}

TEST(MandarinPolyphoneCatalogTest, LoadReadsUtf8Only) {
  // A fresh directory named by a UUID, so runs cannot see each other's files.
  const auto dir = platform::paths::temporaryDirectory() / ("polyphones-" + platform::uuidString());
  std::filesystem::create_directories(dir);
  platform::files::writeAtomically(dir / "POLYPHONIC_CHARS.txt", std::string("行\tㄒㄧㄥˊ\n"));
  // load reads the file and parses it as the constructor does.
  EXPECT_EQ(MandarinPolyphoneCatalog::load(dir / "POLYPHONIC_CHARS.txt").labels(), std::vector<std::string>{"ㄒㄧㄥˊ"});
  platform::files::writeAtomically(dir / "bad.txt", std::string("\xff\tx\n"));
  // A file that is not valid UTF-8 fails with platform::SystemError, not with LoadError. A missing
  // file fails the same way.
  EXPECT_THROW(MandarinPolyphoneCatalog::load(dir / "bad.txt"), platform::SystemError);
  EXPECT_THROW(MandarinPolyphoneCatalog::load(dir / "missing.txt"), platform::SystemError);
}

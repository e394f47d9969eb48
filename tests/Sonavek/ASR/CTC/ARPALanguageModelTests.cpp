/*
 * Checks how ARPALanguageModel::load turns ARPA text into unigram and bigram maps, how score
 * combines bigram, back-off and unigram values, and how bad input is reported. Each test loads
 * either a fixture from the test data folder or a freshly written temporary file. It then compares
 * the maps, scores and captured log lines with fixed expectations. Log output is captured on the
 * "ARPALanguageModel" channel, so each Capture must exist before the load whose messages it
 * checks. Stored numbers are the file's base-10 logs multiplied by log10ToNat, so expectations are
 * written as file values times ln10.
 */
#include "Sonavek/ASR/CTC/ARPALanguageModel.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "tests/support/LogCapture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

using sonavek::ARPAError;
using sonavek::ARPALanguageModel;
using Entry = ARPALanguageModel::Entry;
using Strings = std::vector<std::string>;

namespace {

// Expected entries multiply the base-10 numbers written in the ARPA text by this factor, since the
// model stores them scaled by it.
constexpr float ln10 = ARPALanguageModel::log10ToNat;

// Resolves a fixture under the tests directory given at build time by PARLOWEN_TESTS_DIR.
std::filesystem::path dataFile(const std::string& name) {
  return std::filesystem::path(PARLOWEN_TESTS_DIR) / "Sonavek/ASR/CTC/TestData" / name;
}

// Gives each call a fresh, uniquely named file in the temporary directory, so cases written in one
// test cannot collide.
std::filesystem::path tempFile(const std::string& contents) {
  const auto path = platform::paths::temporaryDirectory() / ("lm-" + platform::uuidString() + ".arpa");
  platform::files::writeAtomically(path, contents);
  return path;
}

}  // namespace

// Runs the same checks on an LF file and a CRLF file, then requires the two models to compare
// equal, so a carriage return must not leak into any word or number.
TEST(ARPALanguageModelTest, ReadsUnigramsAndBigramsUntilTheEndMarker) {
  for (const char* file : {"basic.arpa", "crlf.arpa"}) {
    // A new capture for each file, so the empty-message check at the end covers only that file's
    // load.
    logcapture::Capture capture("ARPALanguageModel");
    const auto model = ARPALanguageModel::load(dataFile(file));
    EXPECT_EQ(model.unigrams.size(), 4u) << file;  // nothing after "\end\"
    // Entry holds the log probability first and the back-off second, both scaled by ln10.
    EXPECT_EQ(model.unigrams.at("<s>"), (Entry{-1.0f * ln10, -0.5f * ln10})) << file;
    EXPECT_EQ(model.unigrams.at("hello"), (Entry{-2.0f * ln10, -0.30103f * ln10})) << file;  // the later line wins
    // A unigram line without a back-off field gets a back-off of exactly 0.
    EXPECT_EQ(model.unigrams.at("world"), (Entry{-2.5f * ln10, 0.0f})) << file;
    EXPECT_EQ(model.bigrams.size(), 2u) << file;  // the trigram is not a bigram
    EXPECT_EQ(model.bigrams.at("<s>").size(), 1u);
    EXPECT_EQ(model.bigrams.at("<s>").at("hello"), (Entry{-0.5f * ln10, -0.2f * ln10})) << file;
    EXPECT_EQ(model.bigrams.at("hello").at("world"), (Entry{-0.25f * ln10, 0.0f})) << file;
    EXPECT_TRUE(capture.sink->messages().empty()) << file;
  }
  EXPECT_EQ(ARPALanguageModel::load(dataFile("basic.arpa")), ARPALanguageModel::load(dataFile("crlf.arpa")));
}

// With the bigram present its probability is used alone. Otherwise the history's unigram back-off
// is added to the word's unigram, and a word missing from the unigrams gets -23.026. For example,
// "nobody" after "hello" scores -0.30103·ln10 + -23.026.
TEST(ARPALanguageModelTest, Scores) {
  const auto model = ARPALanguageModel::load(dataFile("basic.arpa"));
  struct Case {
    std::string word;
    std::optional<std::string> prev;
    float expected;
  } cases[] = {
      {"world", "hello", -0.25f * ln10},                         // the bigram alone, no back-off added
      {"world", "<s>", -0.5f * ln10 + -2.5f * ln10},             // history back-off + unigram
      {"hello", std::nullopt, -2.0f * ln10},
      {"hello", "nobody", -2.0f * ln10},                         // unknown history: back-off 0
      {"nobody", "hello", -0.30103f * ln10 + -23.026f},
      {"nobody", "nothing", -23.026f},
      {"cafe\u0301", std::nullopt, -3.0f * ln10},                // canonically equivalent spelling
      {"Hello", std::nullopt, -23.026f},                         // case matters
  };
  for (const auto& c : cases) {
    // score takes an optional string_view, so the owned optional string is viewed here while c is
    // still alive.
    std::optional<std::string_view> prev;
    if (c.prev) prev = *c.prev;
    EXPECT_EQ(model.score(c.word, prev), c.expected) << c.word << " after " << c.prev.value_or("(none)");
  }
  const ARPALanguageModel empty = ARPALanguageModel::load(dataFile("empty.arpa"));
  EXPECT_TRUE(empty.unigrams.empty());
  EXPECT_TRUE(empty.bigrams.empty());
  // A model with no entries still scores, giving unkLogProb even when a history is passed.
  EXPECT_EQ(empty.score("any", std::string_view("thing")), ARPALanguageModel::unkLogProb);
  // A default-constructed model, never loaded from a file, also scores an unknown word with this
  // fixed value.
  EXPECT_EQ(ARPALanguageModel().score("any", std::nullopt), -23.026f);
}

// Several bad lines must yield a single message that names the count and the first bad line, while
// the good lines around them still load.
TEST(ARPALanguageModelTest, MalformedLinesAreLoggedAndSkipped) {
  logcapture::Capture capture("ARPALanguageModel");
  const auto model = ARPALanguageModel::load(dataFile("malformed.arpa"));
  // One warning for all of them, with the count and the first.
  EXPECT_EQ(capture.sink->messages(),
            (Strings{"Skipped 3 malformed ARPA lines, the first: junk before data"}));
  // Every captured line must be logged at error level, not just carry the expected text.
  for (const auto& line : capture.sink->lines()) EXPECT_EQ(line.type, platform::system::LogType::error);
  // Reading went on past the line that is not UTF-8.
  EXPECT_EQ(model.unigrams.size(), 4u);
  EXPECT_EQ(model.unigrams.at("alpha"), (Entry{-1.0f * ln10, 0.0f}));  // a back-off that is not a number
  EXPECT_EQ(model.unigrams.at("beta"), (Entry{-1.5f * ln10, 0.0f}));
  EXPECT_EQ(model.unigrams.at("gamma"), (Entry{-2.0f * ln10, -0.5f * ln10}));
  EXPECT_EQ(model.unigrams.at("epsilon"), (Entry{-3.0f * ln10, 0.0f}));
  EXPECT_EQ(model.unigrams.count("ignored"), 0u);  // "\1-grams" without its colon is another section
  // The history key is stored as written, space included, so this entry sits under "alpha beta"
  // and not under "alpha".
  EXPECT_EQ(model.bigrams.at("alpha beta").at("gamma"), (Entry{-0.5f * ln10, 0.0f}));
  EXPECT_EQ(model.bigrams.at("alpha").at("beta"), (Entry{-0.7f * ln10, 0.0f}));
  EXPECT_EQ(model.bigrams.at("alpha").size(), 1u);  // the two-field bigram line is ignored
}

// Checks how the skip warning scales. One bad line is quoted as it is, many are summed up in one
// message, and space-joined bigram lines get their own explanatory warning.
TEST(ARPALanguageModelTest, SkippedLinesAreCountedInOneWarning) {
  // One good unigram followed by 5,000 junk lines; the warning must count all of them while
  // quoting only "junk 0".
  std::string manyJunk = "\\1-grams:\n-1.0\tone\n";
  for (int i = 0; i < 5000; ++i) manyJunk += "junk " + std::to_string(i) + "\n";
  struct Case {
    std::string name;
    std::string text;
    Strings warnings;
    std::size_t unigrams;
    std::size_t bigrams;
  } cases[] = {
      {"one malformed line keeps its own message", "\\1-grams:\nnope\tone\n-1.0\ttwo\n",
       {"Skipping malformed ARPA line: nope\tone"}, 1, 0},
      {"thousands of malformed lines", manyJunk, {"Skipped 5000 malformed ARPA lines, the first: junk 0"}, 1, 0},
      {"bigram words joined by a space",
       "\\1-grams:\n-1.0\thello\n-1.0\tworld\n\\2-grams:\n-0.5\thello world\n-0.6\tworld hello\n"
       "-0.7\thello\tworld\n-0.9\talone\n",
       {"Skipped 2 ARPA bigram line(s) whose words are separated by a space; this reader takes the probability, "
        "the two words and the back-off as TAB-separated fields"},
       2, 1},
      {"a clean file warns nothing", "\\1-grams:\n-1.0\tone\n\\2-grams:\n-0.5\tone\tone\n", {}, 1, 1},
  };
  for (const auto& c : cases) {
    logcapture::Capture capture("ARPALanguageModel");
    const auto model = ARPALanguageModel::load(tempFile(c.text));
    EXPECT_EQ(capture.sink->messages(), c.warnings) << c.name;
    EXPECT_EQ(model.unigrams.size(), c.unigrams) << c.name;
    std::size_t bigrams = 0;
    // Bigrams are nested by history, so the total is summed across every history's inner map.
    for (const auto& [history, words] : model.bigrams) bigrams += words.size();
    EXPECT_EQ(bigrams, c.bigrams) << c.name;
  }
}

// The last line has no line feed and no end marker follows, yet both unigrams must still load.
TEST(ARPALanguageModelTest, AFileWithoutEndMarkerOrFinalLineFeed) {
  const auto model = ARPALanguageModel::load(dataFile("no-end.arpa"));
  EXPECT_EQ(model.unigrams.at("one"), (Entry{-1.0f * ln10, 0.0f}));
  EXPECT_EQ(model.unigrams.at("two"), (Entry{-2.0f * ln10, -0.5f * ln10}));
  // An unfinished last line that is not UTF-8 is skipped like any other.
  logcapture::Capture capture("ARPALanguageModel");
  // The last line ends in a lone lead byte and has no line feed; only "one" survives, and exactly
  // one message is logged.
  const auto partial = ARPALanguageModel::load(tempFile("\\1-grams:\n-1.0\tone\n-2.0\tt\xC3"));
  EXPECT_EQ(partial.unigrams.size(), 1u);
  EXPECT_EQ(capture.sink->messages().size(), 1u);
}

// Builds 6,000 unigram lines of varying length plus one 200,000-byte word, so lines cross the
// reader's chunk boundaries. Each sampled word must come back with its exact numbers.
TEST(ARPALanguageModelTest, LinesAcrossReadChunks) {
  // Enough lines to span several 65,536-byte reads, some of them long.
  std::string text = "\\data\\\n\\1-grams:\n";
  for (int i = 0; i < 6000; ++i) {
    // Line i has probability -(i % 7 + 0.5) and back-off -0.25, with i % 40 'x' characters
    // appended to vary its length. For example, i = 9 gives "-2.5\tw9xxxxxxxxx\t-0.25".
    text += "-" + std::to_string(i % 7) + ".5\tw" + std::to_string(i) + std::string(static_cast<size_t>(i % 40), 'x') + "\t-0.25\n";
  }
  // A single word longer than any one read has to be joined across several chunks.
  text += "-1.0\t" + std::string(200000, 'L') + "\n\\end\\\n";
  const auto model = ARPALanguageModel::load(tempFile(text));
  ASSERT_EQ(model.unigrams.size(), 6001u);
  for (int i : {0, 1, 2345, 5999}) {
    const std::string word = "w" + std::to_string(i) + std::string(static_cast<size_t>(i % 40), 'x');
    EXPECT_EQ(model.unigrams.at(word), (Entry{-(static_cast<float>(i % 7) + 0.5f) * ln10, -0.25f * ln10})) << word;
  }
  EXPECT_EQ(model.unigrams.count(std::string(200000, 'L')), 1u);
}

// A missing file, a directory and a FIFO must each throw ARPAError with case cannotOpen, and its
// message and description must embed the path.
TEST(ARPALanguageModelTest, FilesThatCannotBeOpened) {
  const auto folder = platform::paths::temporaryDirectory();
  const auto fifo = folder / ("lm-fifo-" + platform::uuidString());
  // The FIFO must be created for the third path to be tested at all, so a failure here stops the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& path : {dataFile("no-such.arpa"), folder, fifo}) {
    try {
      ARPALanguageModel::load(path);
      // Reached only if load returned instead of throwing.
      ADD_FAILURE() << "opened " << path;
    } catch (const ARPAError& e) {
      EXPECT_EQ(e.caseName(), "cannotOpen");
      EXPECT_EQ(e.message(), "Cannot open ARPA file: " + path.string());
      EXPECT_EQ(e.description(), "cannotOpen(\"" + path.string() + "\")");
    }
  }
}

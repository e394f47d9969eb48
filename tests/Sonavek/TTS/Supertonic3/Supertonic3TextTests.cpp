// The Supertonic-3 value types, text chunker and Unicode clean-up: what the
// voice does to text before any model runs.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Manager.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3TextChunker.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Types.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "tests/Sonavek/TTS/Supertonic3/Supertonic3TestSupport.hpp"
#include "tools/FixtureModels/Supertonic3Fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <random>

#include <sys/stat.h>

using namespace sonavek;
namespace st3chunker = sonavek::Supertonic3TextChunker;
namespace fs = std::filesystem;

namespace {
namespace st3text {

// Concatenates `n` copies of `unit`; an `n` of 0 gives an empty string. The Hangul texts below are
// built with it, and each of their syllables takes three bytes in UTF-8 but counts as one
// character.
std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

/// A sentence of exactly `n` characters ending in a full stop.
std::string sentence(size_t n, char letter = 'a') {
  // Every sixth character (indices 5, 11, 17, …) is a space, so the words are five letters long,
  // and the loop stops one short of `n` to leave room for the stop. For n = 30 this gives five
  // words of five letters with "." at index 29; an `n` of 0 or 1 still returns "." alone.
  std::string s;
  while (s.size() + 1 < n) s += (s.size() % 6 == 5) ? ' ' : letter;
  return s + ".";
}

// Writes a style JSON as M1.json into a fresh folder under the temporary directory, named by a
// UUID so that runs do not share it; the destructor removes the whole folder again.
struct StyleFile {
  fs::path path;
  explicit StyleFile(const std::string& json) {
    path = platform::paths::temporaryDirectory() / ("style-" + platform::uuidString()) / "M1.json";
    fs::create_directories(path.parent_path());
    platform::files::writeAtomically(path, json);
  }
  ~StyleFile() {
    std::error_code ec;
    // The error_code overload makes a failed removal be ignored instead of thrown out of a
    // destructor.
    fs::remove_all(path.parent_path(), ec);
  }
};

}  // namespace st3text
}  // namespace

// A lower-case name ("f3") and an upper-case one ("M1") both resolve, while an empty or unknown
// name gives nullopt. Only fp16Dynamic has no download variant; the others are named by kind and
// quantization, e.g. "ane-int6".
TEST(Supertonic3TypesTest, VoicesVariantsAndConstants) {
  EXPECT_EQ(supertonic3VoiceNamed("f3"), Supertonic3Voice::f3);
  EXPECT_EQ(supertonic3VoiceNamed("M1"), Supertonic3Voice::m1);
  EXPECT_EQ(supertonic3VoiceNamed("X1"), std::nullopt);
  EXPECT_EQ(supertonic3VoiceNamed(""), std::nullopt);
  EXPECT_EQ(fileName(Supertonic3Voice::m1), "voice_styles/M1.json");
  EXPECT_EQ(defaultSupertonic3Voice, Supertonic3Voice::m1);

  EXPECT_EQ(Supertonic3VectorEstimator::fp16Dynamic().downloadVariant(), std::nullopt);
  EXPECT_EQ(Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int6).downloadVariant(), "ane-int6");
  EXPECT_EQ(Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8).downloadVariant(), "dyn-int8");
  EXPECT_EQ(Supertonic3VectorEstimator::defaultOption(),
            Supertonic3VectorEstimator::aneBucketed(Supertonic3Quantization::int4));
  EXPECT_EQ(supertonic3QuantizationFromRawValue("int2"), std::nullopt);

  EXPECT_EQ(Supertonic3Constants::maxChunkLengthLatin, 70);
  EXPECT_EQ(Supertonic3Constants::maxChunkLengthCJK, 57);
  // "ko" counts as CJK here, but "zh" does not, and "zh" is also absent from the language list in
  // the message below.
  EXPECT_TRUE(Supertonic3Constants::isCJKLanguage("ko"));
  EXPECT_FALSE(Supertonic3Constants::isCJKLanguage("zh"));
  EXPECT_FALSE(Supertonic3Constants::isAvailableLanguage("EN"));
  // The message lists every available language in a fixed order, so adding or reordering a
  // language changes this expected string.
  EXPECT_EQ(Supertonic3Error::unsupportedLanguage("zz").message(),
            "Supertonic3 unsupported language 'zz'. Available: en, ko, ja, ar, bg, cs, da, de, el, es, et, fi, fr, "
            "hi, hr, hu, id, it, lt, lv, nl, pl, pt, ro, ru, sk, sl, sv, tr, uk, vi, na");
}

// Unknown keys ("x", "extra") are ignored, and decoding the encoding gives back an equal value.
TEST(Supertonic3TypesTest, ConfigDecodingKeepsOnlyCompleteValidFiles) {
  const auto full = Supertonic3Config::decode(
      R"({"ae": {"sample_rate": 24000, "base_chunk_size": 256, "x": 1}, "ttl": {"chunk_compress_factor": 4, "latent_dim": 32}, "extra": []})");
  EXPECT_EQ(full.ae.sampleRate, 24000);
  EXPECT_EQ(full.ae.baseChunkSize, 256);
  EXPECT_EQ(full.ttl.chunkCompressFactor, 4);
  EXPECT_EQ(full.ttl.latentDim, 32);
  EXPECT_EQ(Supertonic3Config::decode(full.encode()), full);
  for (const char* bad : {R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}})",
                          R"({"ae": {"sample_rate": 44100, "base_chunk_size": 0}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})",
                          R"({"ae": {"sample_rate": 44100, "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 0, "latent_dim": 24}})",
                          R"({"ae": {"sample_rate": "44100", "base_chunk_size": 512}, "ttl": {"chunk_compress_factor": 6, "latent_dim": 24}})",
                          "not json"}) {
    // Each bad input lacks the ttl section, has a zero size or factor, gives a number as a string,
    // or is not JSON, and each must throw rather than fall back to defaults.
    EXPECT_THROW(Supertonic3Config::decode(bad), std::exception) << bad;
  }
}

TEST(Supertonic3TypesTest, VoiceStylesLoadOrFailWithTheirMessages) {
  {
    st3text::StyleFile file(fixtures::supertonic3::voiceStyleJson("M1"));
    const auto style = Supertonic3VoiceStyle::load(file.path);
    EXPECT_EQ(style.name, "M1");
    EXPECT_EQ(style.ttlDims, (std::vector<int64_t>{1, 50, 256}));
    // 12800 = 1 × 50 × 256, the ttl shape.
    ASSERT_EQ(style.ttlValues.size(), 12800u);
    EXPECT_FLOAT_EQ(style.ttlValues[0], fixtures::supertonic3::voiceLevel("M1"));
    EXPECT_FLOAT_EQ(style.ttlValues[256 + 3], 0.01f * 4);  // row 1, column 3: (1 + 3) % 7
    // 128 = 1 × 8 × 16, the dp shape the error below expects.
    EXPECT_EQ(style.dpValues.size(), 128u);
  }
  auto edited = [](const std::function<void(nlohmann::json&)>& edit) {
    auto json = nlohmann::json::parse(fixtures::supertonic3::voiceStyleJson("M1"));
    edit(json);
    return json.dump();
  };
  {
    // The swapped dims still multiply to 128, so the refusal comes from the shape itself, not from
    // the number of values.
    st3text::StyleFile file(edited([](nlohmann::json& j) { j["style_dp"]["dims"] = {1, 16, 8}; }));
    EXPECT_EQ(st3readback::errorMessage([&] { Supertonic3VoiceStyle::load(file.path); }),
              "Supertonic3 voice style style_dp shape mismatch: expected [1, 8, 16], got [1, 16, 8]");
  }
  {
    // Dropping the leading 1 keeps the product at 12800 but changes the rank, and that is refused
    // too.
    st3text::StyleFile file(edited([](nlohmann::json& j) { j["style_ttl"]["dims"] = {50, 256}; }));
    EXPECT_EQ(st3readback::errorMessage([&] { Supertonic3VoiceStyle::load(file.path); }),
              "Supertonic3 voice style style_ttl shape mismatch: expected [1, 50, 256], got [50, 256]");
  }
  {
    st3text::StyleFile file(edited([](nlohmann::json& j) { j["style_ttl"].erase("type"); }));
    const auto message = st3readback::errorMessage([&] { Supertonic3VoiceStyle::load(file.path); });
    // Only the prefix is checked, because the text after "decode: " comes from the JSON decoder.
    EXPECT_EQ(message.rfind("Supertonic3 voice style load failed at " + file.path.string() + ": decode: ", 0), 0u)
        << message;
  }
  {
    // A short data list passes the load; the synthesizer refuses it later.
    st3text::StyleFile file(edited([](nlohmann::json& j) { j["style_ttl"]["data"][0][0].erase(0); }));
    EXPECT_EQ(Supertonic3VoiceStyle::load(file.path).ttlValues.size(), 12799u);
  }
  {
    // Not a regular file: refused at once instead of blocking on a FIFO.
    st3text::StyleFile file("{}");
    // The regular file is removed first so that mkfifo can create the pipe at the same path; the
    // test expects an error here, not a hang.
    fs::remove(file.path);
    ASSERT_EQ(::mkfifo(file.path.c_str(), 0600), 0);
    EXPECT_EQ(st3readback::errorMessage([&] { Supertonic3VoiceStyle::load(file.path); })
                  .rfind("Supertonic3 voice style load failed at " + file.path.string() + ": ", 0),
              0u);
  }
  // The folder is not created anywhere, so the load fails on a path that does not exist.
  const auto missing = platform::paths::temporaryDirectory() / "no-such-style" / "F1.json";
  EXPECT_EQ(st3readback::errorMessage([&] { Supertonic3VoiceStyle::load(missing); })
                .rfind("Supertonic3 voice style load failed at " + missing.string() + ": ", 0),
            0u);
}

TEST(Supertonic3ChunkerTest, SplittersAndPackingLevels) {
  using V = std::vector<std::string>;
  // Empty and all-whitespace input give no chunks at all, not one empty chunk.
  EXPECT_EQ(st3chunker::chunk("", 70), V{});
  EXPECT_EQ(st3chunker::chunk("  \n\t ", 70), V{});
  EXPECT_EQ(st3chunker::chunk("Hello world.", 70), V{"Hello world."});
  // A blank line separates paragraphs even when it holds spaces, and each paragraph is chunked on
  // its own.
  EXPECT_EQ(st3chunker::chunk("One.\n  \nTwo.", 70), (V{"One.", "Two."}));
  // Two or more newlines split paragraphs; a single newline stays inside its paragraph.
  EXPECT_EQ(st3chunker::splitParagraphs("a\n\n\nb\nc"), (V{"a", "b\nc"}));
  EXPECT_EQ(st3chunker::splitParagraphs("no breaks"), V{"no breaks"});
  // Split pieces keep their trailing space. "Dr." and "Ph.D." do not end a sentence, while "st."
  // followed by a capital does.
  EXPECT_EQ(st3chunker::splitSentences("Dr. X arrived. He sat down."), (V{"Dr. X arrived. ", "He sat down."}));
  EXPECT_EQ(st3chunker::splitSentences("Main st. Next"), (V{"Main st. ", "Next"}));
  EXPECT_EQ(st3chunker::splitSentences("Ask Ph.D. holders! Why? Fine"), (V{"Ask Ph.D. holders! ", "Why? ", "Fine"}));
  // A clause too long for the limit is cut at commas, and the comma ending each piece is dropped.
  // With 10, "alpha, beta" would be 11, so each word stands alone. With 12, "alpha, beta" (11)
  // fits and only "gamma" moves on.
  EXPECT_EQ(st3chunker::chunk("alpha, beta, gamma", 10), (V{"alpha", "beta", "gamma"}));
  EXPECT_EQ(st3chunker::chunk("alpha, beta, gamma", 12), (V{"alpha, beta", "gamma"}));

  // A 75-character paragraph of a 30- and a 44-character sentence is two
  // chunks; 60 characters in two sentences stay one, unsplit.
  const std::string s30 = st3text::sentence(30), s44 = st3text::sentence(44, 'b');
  // 30 + 1 + 44 = 75 exceeds 70, so the sentences go to separate chunks. 29 + 1 + 30 = 60 fits, so
  // that pair stays one chunk with its joining space.
  EXPECT_EQ(st3chunker::chunk(s30 + " " + s44, 70), (V{s30, s44}));
  const std::string two = st3text::sentence(29) + " " + st3text::sentence(30, 'c');
  EXPECT_EQ(st3chunker::chunk(two, 70), V{two});

  // 100 characters without commas: cut between words, none over 70.
  const std::string words = st3text::sentence(100);
  // `sentence(100)` has no comma, so the chunker must fall back to word boundaries.
  const auto cut = st3chunker::chunk(words, 70);
  EXPECT_GT(cut.size(), 1u);
  std::string joined;
  for (const auto& c : cut) {
    EXPECT_LE(platform::text::graphemeCount(c), 70u) << c;
    // Rejoining with single spaces must reproduce the input, so cuts land only on spaces, and only
    // the space at each cut is dropped.
    joined += (joined.empty() ? "" : " ") + c;
  }
  EXPECT_EQ(joined, words);
  // One 90-character token stays whole.
  const std::string token = st3text::repeat("x", 90);
  // A token with no space or comma has no cut point, so it comes back over the limit rather than
  // broken.
  EXPECT_EQ(st3chunker::chunk(token, 70), V{token});
  // Characters, not bytes: 57 Hangul syllables fit the CJK limit exactly.
  const std::string hangul = st3text::repeat("\uD55C", 57);
  // The 57 syllables take 171 bytes, and they still fit because the limit is counted in graphemes.
  EXPECT_EQ(st3chunker::chunk(hangul, 57), V{hangul});
}

TEST(Supertonic3ChunkerTest, RandomTextsKeepEveryWordWithinTheLimit) {
  // The fixed seed makes the 40 texts the same on every run.
  std::mt19937 rng(7);
  // The longest word here is six characters, below the smallest limit of 10 drawn below, so no
  // single word can push a chunk over the limit the way the 90-character token did.
  const std::vector<std::string> vocabulary{"alpha", "be", "gamma,", "delta.", "eps!", "Dr.", "zeta?", "\u00E9t\u00E9",
                                            "\uD55C\uAE00", "x"};
  for (int round = 0; round < 40; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      text += vocabulary[rng() % vocabulary.size()];
      // About one separator in 13 is a paragraph break.
      text += (rng() % 13 == 0) ? "\n\n" : " ";
    }
    // The limit ranges over 10..79.
    const int64_t limit = 10 + static_cast<int64_t>(rng() % 70);
    const auto chunks = st3chunker::chunk(text, limit);
    std::string words, expected;
    for (const auto& c : chunks) {
      EXPECT_FALSE(c.empty());
      EXPECT_LE(static_cast<int64_t>(platform::text::graphemeCount(c)), limit) << c;
      // Words are concatenated without separators, so the comparison ignores where whitespace
      // moved and only checks that no character was lost or added.
      for (const auto& w : platform::text::whitespaceWords(c)) words += w;
    }
    for (const auto& w : platform::text::whitespaceWords(text)) expected += w;
    // Only commas that ended a chunk can be lost.
    std::erase(words, ',');
    // The chunker drops a comma that ends a piece, so commas are removed from both sides before
    // comparing.
    std::erase(expected, ',');
    EXPECT_EQ(words, expected);
  }
}

TEST(Supertonic3UnicodeTest, PreprocessCleansAndTags) {
  // Taken together, the cases show the rules: a stop is added unless the text already ends in
  // punctuation, a quote or a bracket; white space collapses; some symbols are removed and some
  // are rewritten ("@" to "at", "e.g.," to "for example,"); and the result is wrapped in the
  // language's tags. A text of only removable characters gives an empty string with no tags.
  const struct {
    std::string text, lang, expected;
  } cases[] = {
      {"Hello world", "en", "<en>Hello world.</en>"},
      {"Hello world!", "en", "<en>Hello world!</en>"},
      {"A \u2013 B", "en", "<en>A - B.</en>"},
      {"x_y", "en", "<en>x y.</en>"},
      {"salt & pepper @ home", "en", "<en>salt & pepper at home.</en>"},
      {"Hi , there", "en", "<en>Hi, there.</en>"},
      {"e.g., this", "en", "<en>for example, this.</en>"},
      {"Wow \U0001F600 nice", "en", "<en>Wow nice.</en>"},
      {"\u201CQuoted\u201D", "en", "<en>\"Quoted\"</en>"},
      {"a [b] | c / d # e \u2192 f", "en", "<en>a b c d e f.</en>"},
      {"love \u2665 \u00A9 back\\slash", "en", "<en>love backslash.</en>"},
      {"say \"\"\"hi\"\"\"", "en", "<en>say \"hi\"</en>"},
      {"it''s", "en", "<en>it's.</en>"},
      {" , ,", "en", "<en>,,</en>"},
      {"line\n\n  break\t", "en", "<en>line break.</en>"},
      {"caf\u00E9", "fr", "<fr>cafe\u0301.</fr>"},
      {"\uFF21\uFF22", "en", "<en>AB.</en>"},
      {"\u3053\u3093\u306B\u3061\u306F\u3002", "ja", "<ja>\u3053\u3093\u306B\u3061\u306F\u3002</ja>"},
      {"(see)", "en", "<en>(see)</en>"},
      {"U+1F650 \U0001F650", "en", "<en>U+1F650 \U0001F650.</en>"},  // outside the emoji ranges
      {"# \u2665 \U0001F600", "en", ""},
  };
  // The input text is streamed with each failure so that the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(c.text, c.lang), c.expected) << c.text;
}

TEST(Supertonic3UnicodeTest, EncodeIndexesScalarsWithTagsAndMasks) {
  // Indexer: 'a'..'z' only below 0x80, mapped to 1..26; everything else −1.
  std::vector<int64_t> indexer(0x80, -1);
  // Only lower-case letters map; every other scalar, including '<', '>', '/' and '.', indexes to
  // -1.
  for (int c = 'a'; c <= 'z'; ++c) indexer[static_cast<size_t>(c)] = c - 'a' + 1;
  const Supertonic3UnicodeProcessor processor(indexer);
  // Two texts, each with its own language, are encoded as one batch.
  const auto encoded = processor.encode({"ab", "\u00E9"}, {"en", "fr"});
  ASSERT_EQ(encoded.ids.size(), 2u);
  // "<en>ab.</en>": < e n > a b . < / e n >
  const std::vector<int64_t> first{-1, 5, 14, -1, 1, 2, -1, -1, -1, 5, 14, -1};
  // Under the mapping above e = 5 and n = 14, while the tag characters and punctuation are -1.
  EXPECT_EQ(std::vector<int64_t>(encoded.ids[0].begin(), encoded.ids[0].begin() + 12), first);
  // Each row is padded to 128 positions. The padding is 0, which keeps it apart from the -1 of
  // unmapped scalars.
  EXPECT_EQ(encoded.ids[0].size(), 128u);
  EXPECT_EQ(encoded.ids[0][12], 0);
  // "é" decomposes: e and U+0301 (beyond the indexer: −1).
  EXPECT_EQ(encoded.ids[1][4], 5);
  // The combining accent that follows 'e' lies beyond the 0x80 entries of this indexer.
  EXPECT_EQ(encoded.ids[1][5], -1);
  ASSERT_EQ(encoded.mask.size(), 2u);
  ASSERT_EQ(encoded.mask[0].size(), 1u);
  // The mask has shape [batch][1][128], with 1 for each real scalar and 0 for padding; here the 12
  // scalars end at index 11.
  EXPECT_EQ(encoded.mask[0][0].size(), 128u);
  EXPECT_EQ(encoded.mask[0][0][11], 1.0f);
  EXPECT_EQ(encoded.mask[0][0][12], 0.0f);
  EXPECT_EQ(encoded.mask[1][0][11], 1.0f);  // "<fr>e" U+0301 ".</fr>": 12 scalars
  EXPECT_EQ(encoded.mask[1][0][12], 0.0f);

  // 57 Hangul syllables decompose into 171 jamo: cut at 128 positions.
  const auto korean = processor.encode({st3text::repeat("\uD55C", 57)}, {"ko"});
  // 171 scalars exceed 128, so the row is cut: the mask is 1 up to the last position, and the last
  // id is a jamo outside this indexer.
  EXPECT_EQ(korean.mask[0][0][127], 1.0f);
  EXPECT_EQ(korean.ids[0][127], -1);

  // Language codes are checked as given, so "EN" is not "en".
  EXPECT_EQ(st3readback::errorMessage([&] { processor.encode({"hi"}, {"EN"}); }).rfind(
                "Supertonic3 unsupported language 'EN'.", 0),
            0u);
  // One chunk that cleans to nothing fails the whole batch, even next to a valid one.
  EXPECT_EQ(st3readback::errorMessage([&] { processor.encode({"ok", "\u2665 #"}, {"en", "en"}); }),
            "Supertonic3 received empty text after normalization.");
  // Fewer languages than texts raises invalid_argument, not the voice's own error.
  EXPECT_THROW(processor.encode({"a"}, {}), std::invalid_argument);
  // Lengths are clipped to the width: with a width of 4, a length of 3 gives 1, 1, 1, 0 and a
  // length of 200 gives four ones.
  EXPECT_EQ(Supertonic3UnicodeProcessor::mask({3, 200}, 4),
            (std::vector<Supertonic3UnicodeProcessor::Mask>{{{1, 1, 1, 0}}, {{1, 1, 1, 1}}}));
}

TEST(Supertonic3UnicodeTest, LongChunksAreSplitUntilTheirTaggedTextFits) {
  // Counts the scalars of the cleaned, tagged chunk, which is what the encoder's 128 positions
  // limit.
  auto scalars = [](const std::string& chunk, const std::string& lang) {
    return platform::text::codePointCount(Supertonic3UnicodeProcessor::preprocess(chunk, lang));
  };
  // 57 syllables in words of three: 171 jamo do not fit, so the chunk is
  // split between words, and nothing is lost.
  std::string korean;
  // 19 words of three syllables plus 18 spaces make 75 characters, over the limit of 57.
  for (int i = 0; i < 19; ++i) korean += (i ? " " : "") + st3text::repeat("\uD55C", 3);
  ASSERT_EQ(Supertonic3TextChunker::chunk(korean, 57).size(), 2u);  // 75 characters with spaces
  // The last two texts have no spaces, so the comparison of concatenated words still holds if a
  // cut falls inside a run.
  for (const auto& text : {korean, st3text::repeat("\uD55C", 57), st3text::repeat("e\u0301", 70),
                           st3text::repeat("y", 300)}) {
    // Texts holding Hangul are spoken as Korean and the rest as English.
    const std::string lang = text.find("\uD55C") != std::string::npos ? "ko" : "en";
    const auto chunks = Supertonic3Manager::speechChunks(text, lang);
    std::string joined;
    for (const auto& c : chunks) {
      // Every chunk that speechChunks returns must fit in 128 scalars once tagged.
      EXPECT_LE(scalars(c, lang), 128u) << c;
      for (const auto& w : platform::text::whitespaceWords(c)) joined += w;
    }
    std::string expected;
    for (const auto& w : platform::text::whitespaceWords(text)) expected += w;
    EXPECT_EQ(joined, expected);
  }
  // Chunks that fit are left as the chunker cut them.
  EXPECT_EQ(Supertonic3Manager::speechChunks("Hello there. How are you?", "en"),
            std::vector<std::string>{"Hello there. How are you?"});
}

TEST(Supertonic3UnicodeTest, RandomTextsOfRealLengthAreCleanedTaggedAndSplitToFit) {
  std::mt19937 rng(11);
  // Letters, accents, Hangul, kana, emoji, symbols the tables rewrite, and white space.
  const std::vector<char32_t> pool{U'a', U'Z', U'7', U'.', U',', U'?', U'\'', U'"', U' ', U'\n', U'\t', 0x00E9,
                                   0x0301, 0xD55C, 0xAE00, 0x3053, 0x3002, 0x1F600, 0x2665, U'#', U'_', U'@',
                                   0x2013, 0x201C, 0xFF21, U'\\', U'/'};
  // All 0x3100 entries are 1, so the ids carry no information; each round only checks cleaning,
  // tagging and lengths.
  const std::vector<int64_t> indexer(0x3100, 1);
  const Supertonic3UnicodeProcessor processor(indexer);
  for (int round = 0; round < 30; ++round) {
    std::u32string text;
    // Up to 3000 scalars per text, so a text passes through many chunks.
    const size_t n = 1 + rng() % 3000;
    for (size_t i = 0; i < n; ++i) text.push_back(pool[rng() % pool.size()]);
    const std::string utf8 = platform::text::encode(text);
    // Every third round is Korean, which exercises the smaller CJK limit and the jamo
    // decomposition.
    const std::string lang = round % 3 == 0 ? "ko" : "en";
    const auto chunks = Supertonic3Manager::speechChunks(utf8, lang);
    for (const auto& chunk : chunks) {
      const auto tagged = Supertonic3UnicodeProcessor::preprocess(chunk, lang);
      if (tagged.empty()) continue;  // only removable characters
      // Each non-empty tagged chunk must carry the language's tags, fit in 128 scalars and contain
      // no doubled space.
      EXPECT_TRUE(tagged.starts_with("<" + lang + ">") && tagged.ends_with("</" + lang + ">")) << tagged;
      EXPECT_LE(platform::text::codePointCount(tagged), 128u) << chunk;
      EXPECT_EQ(tagged.find("  "), std::string::npos) << tagged;
      // Encoding the raw chunk must succeed and pad it to 128 positions.
      const auto encoded = processor.encode({chunk}, {lang});
      EXPECT_EQ(encoded.ids[0].size(), 128u);
    }
  }
}

/*
 * Tests the SentencePiece model parser and the tokenizer built on it. The parser reads the
 * protobuf wire format: top-level field 1 holds a piece message whose fields 1 and 2 give its text
 * and score. Other fields are skipped by wire type, and malformed input raises a ParseError of a
 * given kind. The tokenizer tests build small models from fixture entries and check marking,
 * best-score segmentation, tie breaking, canonical equivalence and single-character fallback. The
 * fixture model is also compared with the SentencePiece library, and damaged copies of it must
 * fail only with ParseError.
 */
#include "Sonavek/TTS/PocketTTS/SentencePieceProto.hpp"
#include "Sonavek/TTS/PocketTTS/SentencePieceTokenizer.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <limits>
#include <optional>
#include <random>
#include <vector>

using sonavek::SentencePieceTokenizer;
namespace proto = sonavek::SentencePieceProto;
using Kind = proto::ParseError::Kind;
using Bytes = std::vector<std::uint8_t>;

namespace {
namespace sentencepiecetest {

// Returns the kind of ParseError that parse throws, or nothing when parsing succeeds. Other
// exception types reach the test.
std::optional<Kind> parseFailure(const Bytes& data) {
  try {
    proto::parse(data);
  } catch (const proto::ParseError& error) {
    return error.kind();
  }
  return std::nullopt;
}

/// A top-level piece message (field 1) around `body`.
Bytes pieceMessage(const Bytes& body) {
  // 0x0A is field 1 with wire type 2 (length-delimited). The length is written as a single varint
  // byte, so bodies must stay under 128 bytes.
  Bytes out = {0x0A, static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

SentencePieceTokenizer tokenizer(const std::vector<fixtures::SentencePieceEntry>& entries) {
  const Bytes model = fixtures::sentencePieceModel(entries);
  return SentencePieceTokenizer(model);
}

}  // namespace sentencepiecetest
}  // namespace

using sentencepiecetest::parseFailure;
using sentencepiecetest::pieceMessage;

TEST(SentencePieceProtoTest, ReadsPiecesAndSkipsEveryOtherWireType) {
  // Piece "ab" score 1.5 (0x3FC00000), type 2; a repeated text overwrites.
  const Bytes piece = {0x0A, 0x01, 'x', 0x0A, 0x02, 'a', 'b', 0x15, 0x00, 0x00, 0xC0, 0x3F, 0x18, 0x02};
  // A tag byte is the field number shifted left by 3, with the wire type in the low 3 bits. So
  // 0x15 is field 2 as a 32-bit value, and 0x18 is field 3 as a varint.
  Bytes data = pieceMessage(piece);
  // Unknown top-level fields of each wire type: varint, 64-bit, bytes, 32-bit.
  const Bytes others = {0x10, 0xFF, 0x7F, 0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x22, 0x03, 9, 9, 9, 0x2D, 1, 2, 3, 4};
  data.insert(data.end(), others.begin(), others.end());
  // A piece whose field 1 arrives as a varint and field 2 as bytes: defaults.
  const Bytes odd = pieceMessage({0x08, 0x05, 0x12, 0x01, 0x00, 0x21, 1, 2, 3, 4, 5, 6, 7, 8});
  data.insert(data.end(), odd.begin(), odd.end());
  // Field 1 at the top level with another wire type is skipped.
  data.insert(data.end(), {0x0D, 1, 2, 3, 4});
  // The 1.5 score comes from the little-endian bytes 00 00 C0 3F. The odd piece keeps an empty
  // text and a zero score because its fields 1 and 2 did not arrive with the expected wire types.
  EXPECT_EQ(proto::parse(data), (std::vector<proto::Piece>{{"ab", 1.5f}, {"", 0.0f}}));
  // Empty input is a valid model with no pieces.
  EXPECT_TRUE(proto::parse(Bytes{}).empty());
}

TEST(SentencePieceProtoTest, RefusesMalformedFiles) {
  // A varint may take at most ten bytes, and its tenth byte may not set the continuation bit;
  // breaking either rule gives invalidData. Any read past the end of the file or of the enclosing
  // piece gives unexpectedEnd, including a length too large to fit. Wire types 3, 4, 6 and 7 are
  // refused, and piece text must be valid UTF-8 without surrogates.
  struct Case {
    const char* what;
    Bytes data;
    Kind kind;
  } cases[] = {
      {"ends inside a varint", {0x10, 0x80}, Kind::unexpectedEnd},
      {"ends inside a tag", {0x80}, Kind::unexpectedEnd},
      {"eleven-byte varint", {0x10, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, Kind::invalidData},
      {"tenth byte with more to come", {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}, Kind::invalidData},
      {"piece longer than the file", {0x0A, 0x05, 0x0A, 0x01, 'a'}, Kind::unexpectedEnd},
      {"field past the piece's end, file goes on", {0x0A, 0x02, 0x0A, 0x05, 'a', 'b', 'c', 'd', 'e'}, Kind::unexpectedEnd},
      {"score cut short inside a piece", {0x0A, 0x03, 0x15, 0x00, 0x00, 0x00}, Kind::unexpectedEnd},
      {"64-bit field cut", {0x19, 1, 2, 3}, Kind::unexpectedEnd},
      {"32-bit field cut", {0x2D, 1, 2}, Kind::unexpectedEnd},
      {"huge length", {0x22, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, Kind::unexpectedEnd},
      {"wire type 3", {0x0B}, Kind::invalidData},
      {"wire type 4", {0x0C}, Kind::invalidData},
      {"wire type 6", {0x0E}, Kind::invalidData},
      {"wire type 7 inside a piece", {0x0A, 0x01, 0x0F}, Kind::invalidData},
      {"invalid UTF-8", {0x0A, 0x03, 0x0A, 0x01, 0xFF}, Kind::invalidUtf8},
      {"a surrogate in UTF-8", {0x0A, 0x05, 0x0A, 0x03, 0xED, 0xA0, 0x80}, Kind::invalidUtf8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseFailure(c.data), c.kind) << c.what;
  }
  // The tokenizer constructor lets the parser's error through instead of building an empty
  // tokenizer.
  EXPECT_THROW(SentencePieceTokenizer(Bytes{0x0B}), proto::ParseError);
  // The message names the error domain and numbers the kind, with invalidUtf8 as number 2.
  EXPECT_EQ(proto::ParseError(Kind::invalidUtf8).message(),
            "The operation couldn\u2019t be completed. (SentencePieceProto.ParseError error 2.)");
}

TEST(SentencePieceProtoTest, ReadsTheFixtureModelAsTheSentencePieceLibraryDoes) {
  const Bytes model = fixtures::sentencePieceModel(fixtures::pocketTtsTokenizerEntries());
  const auto pieces = proto::parse(model);
  // The library must load the same bytes and report the same piece text and score for every id, so
  // the parser's ids match the library's.
  sentencepiece::SentencePieceProcessor peer;
  ASSERT_TRUE(peer.LoadFromSerializedProto(std::string(model.begin(), model.end())).ok());
  ASSERT_EQ(pieces.size(), static_cast<std::size_t>(peer.GetPieceSize()));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].piece, peer.IdToPiece(static_cast<int>(i))) << i;
    EXPECT_EQ(pieces[i].score, peer.GetScore(static_cast<int>(i))) << i;
  }
}

TEST(SentencePieceTokenizerTest, MarksTextAndTakesTheBestTotal) {
  using sentencepiecetest::tokenizer;
  // maxPieceLength counts characters, not bytes: "▁ab" has 3 characters, although the mark alone
  // takes 3 bytes in UTF-8. Encoding "ab" reads as "▁ab", one piece at -1, against "▁a" plus "b".
  const auto t = tokenizer({{"\u2581ab", -1}, {"\u2581a", -1}, {"b", -1}});
  EXPECT_EQ(t.maxPieceLength(), 3u);
  EXPECT_EQ(t.encode("ab"), std::vector<int>{0});  // -1 beats -2
  EXPECT_TRUE(t.encode("").empty());

  // Spaces become marks and one mark leads: "a b" is ▁ a ▁ b.
  const auto marks = tokenizer({{"\u2581a", -1}, {"\u2581b", -1}, {"\u2581\u2581a", -1}});
  EXPECT_EQ(marks.encode("a b"), (std::vector<int>{0, 1}));
  EXPECT_EQ(marks.encode(" a"), (std::vector<int>{2}));  // a leading space gives two marks

  // Equal totals: the segmentation whose last piece is longer wins.
  const auto ties = tokenizer({{"\u2581", -1}, {"a", -1}, {"b", -1}, {"ab", -2}, {"\u2581a", -2}});
  // Three segmentations of "▁ab" each total -3: ▁ a b, ▁ ab and ▁a b. The one ending in "ab" wins,
  // giving ids 0 and 3.
  EXPECT_EQ(ties.encode("ab"), (std::vector<int>{0, 3}));

  // A later duplicate takes the text; a piece of score -inf is never chosen.
  const auto dup = tokenizer({{"\u2581x", -1}, {"\u2581x", -5}, {"\u2581y", -std::numeric_limits<float>::infinity()},
                              {"\u2581", -1}, {"y", -1}});
  // Id 1 wins with score -5 because the later entry replaces the earlier one for the same text.
  // "y" then has to be "▁" plus "y", since "▁y" can never be picked.
  EXPECT_EQ(dup.encode("x"), std::vector<int>{1});
  EXPECT_EQ(dup.pieceId("\u2581x"), 1);
  EXPECT_EQ(dup.encode("y"), (std::vector<int>{3, 4}));
}

TEST(SentencePieceTokenizerTest, FindsPiecesUnderCanonicalEquivalence) {
  using sentencepiecetest::tokenizer;
  const auto t = tokenizer({{"\u2581caf\u00E9", -1}, {"\u2581", -3}, {"e\u0301", -1}, {"xxxxxx", -9}});
  EXPECT_EQ(t.encode("cafe\u0301"), std::vector<int>{0});  // decomposed text, precomposed piece
  EXPECT_EQ(t.encode("\u00E9"), (std::vector<int>{1, 2}));  // precomposed text, decomposed piece
}

TEST(SentencePieceTokenizerTest, FallsBackToSingleCharactersDroppingUncoveredOnes) {
  using sentencepiecetest::tokenizer;
  const auto t = tokenizer({{"\u2581", -1}, {"a", -1}, {"b", -1}, {"\u2581ab", -1}});
  EXPECT_EQ(t.encode("a?b"), (std::vector<int>{0, 1, 2}));  // "?" has no piece
  EXPECT_TRUE(t.encode("??").size() == 1u);                  // only the mark is covered

  // An empty byte string parses to no pieces, so nothing can be encoded.
  const SentencePieceTokenizer empty{Bytes{}};
  EXPECT_EQ(empty.maxPieceLength(), 0u);
  EXPECT_TRUE(empty.encode("anything").empty());

  const auto fixture = SentencePieceTokenizer(fixtures::sentencePieceModel(fixtures::pocketTtsTokenizerEntries()));
  // With the fixture's entries, "Yes the nine." takes one marked piece per word and a bare ".",
  // four ids in all.
  const auto ids = fixture.encode("Yes the nine.");
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(fixture.pieces()[static_cast<std::size_t>(ids[0])].piece, "\u2581Yes");
  EXPECT_EQ(fixture.pieces()[static_cast<std::size_t>(ids[1])].piece, "\u2581the");
  EXPECT_EQ(fixture.pieces()[static_cast<std::size_t>(ids[2])].piece, "\u2581nine");
  EXPECT_EQ(fixture.pieces()[static_cast<std::size_t>(ids[3])].piece, ".");
}

TEST(SentencePieceProtoTest, DamagedModelFilesFailOnlyWithParseErrors) {
  const Bytes model = fixtures::sentencePieceModel(fixtures::pocketTtsTokenizerEntries());
  std::mt19937 random(103);
  // The fixed seed keeps the 500 rounds repeatable. Each round overwrites one to four random
  // bytes, and every third round also cuts the model at a random length.
  std::uniform_int_distribution<std::size_t> at(0, model.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 500; ++round) {
    Bytes damaged = model;
    for (int flips = 0; flips < 1 + round % 4; ++flips) damaged[at(random)] = static_cast<std::uint8_t>(byte(random));
    if (round % 3 == 0) damaged.resize(at(random));
    // Building and encoding may succeed or throw ParseError. Any other exception escapes the catch
    // and fails the test.
    try {
      const SentencePieceTokenizer t(damaged);
      // The text mixes fixture words, a precomposed letter and a character outside the Basic
      // Multilingual Plane.
      t.encode("yes the nine. caf\u00E9 \U0001F44D");
    } catch (const proto::ParseError&) {
    }
  }
}

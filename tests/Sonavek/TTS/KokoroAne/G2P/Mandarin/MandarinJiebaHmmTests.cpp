// The Jieba HMM tables' binary form and the Viterbi cuts on hand-made tables:
// known words, ties, unknown characters and canonical equivalence.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

using namespace sonavek;

namespace {

using HmmBytes = std::vector<uint8_t>;
using HmmWords = std::vector<std::string>;

// Writes each float as the four bytes of its IEEE bit pattern, lowest byte first, so 16 floats
// make the 64 bytes a transition table needs; memcpy copies the bits without converting the value.
HmmBytes hmmFloats(const std::vector<float>& values) {
  HmmBytes out;
  for (float f : values) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  return out;
}

// One emission record is 20 bytes: a 4-byte little-endian code point followed by four floats of 4
// bytes each, which is why the parser wants the emission size to be a multiple of 20.
HmmBytes emitRecord(uint32_t cp, const std::vector<float>& values) {
  HmmBytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(cp >> (8 * i)));
  const auto v = hmmFloats(values);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Takes the first buffer by value, so the callers' vectors are left as they were.
HmmBytes hmmCat(HmmBytes a, const HmmBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// Allowed moves cost 1, forbidden ones 100; each listed character strongly
/// prefers one state.
MandarinJiebaHmmTables wordTables(const std::map<std::string, int>& preferred) {
  // Every transition starts at -100; then each pair (from, to) where from is listed among the
  // allowed predecessors of to is raised to -1, so a forbidden move costs 99 more than an allowed
  // one.
  std::vector<std::vector<double>> trans(4, std::vector<double>(4, -100.0));
  for (int to = 0; to < 4; ++to)
    for (auto from : MandarinJiebaHmm::allowedPredecessors()[static_cast<size_t>(to)])
      trans[static_cast<size_t>(from)][static_cast<size_t>(to)] = -1.0;
  std::map<std::string, std::vector<double>> emit;
  for (const auto& [c, state] : preferred) {
    // A listed character scores -0.5 in its preferred state and -50 in the other three; characters
    // not listed get no emission row at all.
    std::vector<double> e(4, -50.0);
    e[static_cast<size_t>(state)] = -0.5;
    emit[c] = e;
  }
  // The start row gives -1 to states 0 and 3 and -100 to 1 and 2, so a word can only open in state
  // 0 or 3.
  return MandarinJiebaHmmTables(std::vector<double>{-1.0, -100.0, -100.0, -1.0}, trans, emit);
}

// Only LoadError is caught; any other exception leaves the helper and fails the test.
std::string hmmLoadOutcome(const HmmBytes& start, const HmmBytes& trans, const HmmBytes& emit) {
  try {
    MandarinJiebaHmmTables tables(start, trans, emit);
    return "ok";
  } catch (const MandarinJiebaHmmTables::LoadError& e) {
    return e.message();
  }
}

}  // namespace

// Each case builds the tables from raw bytes and compares the outcome string, so an accepted table
// reads "ok" and a refused one reads its exact message.
TEST(MandarinJiebaHmmTest, BinaryFormsAndTheirFaults) {
  const auto start = hmmFloats({-1, -2, -3, -4});
  const auto trans = hmmFloats(std::vector<float>(16, -0.5f));
  const auto good = emitRecord(0x4E2D, {-1, -2, -3, -4});
  struct Case {
    std::string label;
    HmmBytes start, trans, emit;
    std::string outcome;
  };
  // The "start checked first" case makes all three inputs the wrong size, yet only the start error
  // comes back, so start is checked before trans and emit. Code points past U+10FFFF, surrogates
  // and 0xFFFFFFFF are all refused with the "truncated" message.
  const Case cases[] = {
      {"good", start, trans, good, "ok"},
      {"no emissions", start, trans, {}, "ok"},
      {"start of 15 bytes", HmmBytes(15, 0), trans, good, "Jieba HMM table start has size 15 bytes, expected 16"},
      {"start checked first", HmmBytes(17, 0), HmmBytes(1, 0), HmmBytes(1, 0),
       "Jieba HMM table start has size 17 bytes, expected 16"},
      {"trans of 63 bytes", start, HmmBytes(63, 0), good, "Jieba HMM table trans has size 63 bytes, expected 64"},
      {"emit of 21 bytes", start, trans, hmmCat(good, HmmBytes{0}),
       "Jieba HMM table emit (size not a multiple of 20) is truncated"},
      {"code point past Unicode", start, trans, hmmCat(good, emitRecord(0x110000, {0, 0, 0, 0})),
       "Jieba HMM table emit codepoint U+110000 is truncated"},
      {"a surrogate", start, trans, emitRecord(0xD800, {0, 0, 0, 0}), "Jieba HMM table emit codepoint U+D800 is truncated"},
      {"the largest", start, trans, emitRecord(0xFFFFFFFF, {0, 0, 0, 0}),
       "Jieba HMM table emit codepoint U+FFFFFFFF is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(hmmLoadOutcome(c.start, c.trans, c.emit), c.outcome);
  }
  try {
    MandarinJiebaHmmTables(HmmBytes(15, 0), trans, good);
  } catch (const MandarinJiebaHmmTables::LoadError& e) {
    // The description names the table, then the expected size, then the size found.
    EXPECT_EQ(e.description(), "wrongSize(\"start\", 16, 15)");
  }

  // A later record replaces an earlier; trans[from][to] sits at 16·from + 4·to.
  std::vector<float> transValues(16);
  // Value i sits at float index 4·from + to, so trans[1][2] reads index 6, which holds -6.
  for (int i = 0; i < 16; ++i) transValues[static_cast<size_t>(i)] = -static_cast<float>(i);
  // 国 (U+56FD) is written twice with 中 (U+4E2D) in between; the third record's values replace the
  // first's.
  const MandarinJiebaHmmTables parsed(start, hmmFloats(transValues),
                                      hmmCat(hmmCat(emitRecord(0x56FD, {-1, -1, -1, -1}), good), emitRecord(0x56FD, {-0.5f, -0.25f, 0, 1})));
  EXPECT_EQ(parsed.trans[1][2], -6.0);
  EXPECT_EQ(parsed.start, (std::vector<double>{-1, -2, -3, -4}));
  EXPECT_EQ(parsed.emit.at("国"), (std::vector<double>{-0.5, -0.25, 0, 1}));
  // Encoded files: emissions by code point, and they parse back equal.
  const auto files = parsed.encoded();
  // Re-encoding sorts the records by code point, so 中 comes before 国 and only the later 国 record
  // is written.
  EXPECT_EQ(files.emit, hmmCat(good, emitRecord(0x56FD, {-0.5f, -0.25f, 0, 1})));
  EXPECT_EQ(MandarinJiebaHmmTables(files.start, files.trans, files.emit), parsed);

  const auto dir = platform::paths::temporaryDirectory() / ("jieba-" + platform::uuidString());
  std::filesystem::create_directories(dir);
  // Loading from a directory reads three fixed file names; with only start and trans present, the
  // read of the emission file fails as a platform SystemError, not a LoadError.
  platform::files::writeAtomically(dir / "jieba_hmm_start.bin", files.start.data(), files.start.size());
  platform::files::writeAtomically(dir / "jieba_hmm_trans.bin", files.trans.data(), files.trans.size());
  EXPECT_THROW(MandarinJiebaHmmTables::load(dir), platform::SystemError);  // no emission file
  platform::files::writeAtomically(dir / "jieba_hmm_emit.bin", files.emit.data(), files.emit.size());
  EXPECT_EQ(MandarinJiebaHmmTables::load(dir), parsed);
}

TEST(MandarinJiebaHmmTest, StatesByRawValue) {
  // Raw values 0 to 3 are the four states in order, 0 being begin and 3 single; anything outside
  // that range, negative values included, maps to nullopt.
  EXPECT_EQ(jiebaHmmStateFromRawValue(0), JiebaHmmState::begin);
  EXPECT_EQ(jiebaHmmStateFromRawValue(3), JiebaHmmState::single);
  EXPECT_EQ(jiebaHmmStateFromRawValue(4), std::nullopt);
  EXPECT_EQ(jiebaHmmStateFromRawValue(-1), std::nullopt);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(static_cast<size_t>(allJiebaHmmStates()[i]), i);
}

TEST(MandarinJiebaHmmTest, TablesOfOtherShapesAreRefused) {
  using Values = std::vector<double>;
  using Rows = std::vector<std::vector<double>>;
  using Emit = std::map<std::string, std::vector<double>>;
  const Rows trans(4, Values(4, 0.0));
  const auto make = [](Values s, Rows t, Emit e) { return MandarinJiebaHmmTables(std::move(s), std::move(t), std::move(e)); };
  // The table has to be exactly 4 by 4, and each emission row must have four values under a key of
  // a single character; a shape error throws invalid_argument rather than LoadError.
  EXPECT_THROW(make({0, 0, 0}, trans, {}), std::invalid_argument);
  EXPECT_THROW(make({0, 0, 0, 0}, Rows{{0, 0, 0, 0}}, {}), std::invalid_argument);
  EXPECT_THROW(make({0, 0, 0, 0}, Rows{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0, 0}}, {}), std::invalid_argument);
  EXPECT_THROW(make({0, 0, 0, 0}, trans, Emit{{"中", {0, 0}}}), std::invalid_argument);
  EXPECT_THROW(make({0, 0, 0, 0}, trans, Emit{{"中国", {0, 0, 0, 0}}}), std::invalid_argument);
  EXPECT_NO_THROW(make({0, 0, 0, 0}, trans, Emit{{"中", {0, 0, 0, 0}}}));
}

TEST(MandarinJiebaHmmTest, ViterbiCuts) {
  // These raw values match the ones wordTables uses for its start row: begin and single can start
  // a word.
  const int B = 0, M = 1, E = 2, S = 3;
  const MandarinJiebaHmm known(wordTables({{"我", S}, {"喜", B}, {"欢", E}, {"北", B}, {"京", M}, {"城", E},
                                           {"\u00E9", S}, {"\u8C48", S}}));
  const MandarinJiebaHmm none(wordTables({}));
  // Every emission and transition equal: ties all the way.
  const MandarinJiebaHmm flat(MandarinJiebaHmmTables(std::vector<double>(4, 0.0),
                                                     std::vector<std::vector<double>>(4, std::vector<double>(4, 0.0)),
                                                     std::map<std::string, std::vector<double>>{}));
  struct Case {
    std::string label;
    const MandarinJiebaHmm& hmm;
    std::string text;
    HmmWords words;
  };
  // With the preferred states, 北 B, 京 M and 城 E join into one three-character word, and 我 alone in
  // S stands apart.
  const Case cases[] = {
      {"known words", known, "我喜欢北京城", {"我", "喜欢", "北京城"}},
      {"a decomposed key matches", known, "喜欢e\u0301我", {"喜欢", "e\u0301", "我"}},
      {"a compatibility ideograph matches its key", known, "\uF900我", {"\uF900", "我"}},
      {"empty", known, "", {}},
      {"one character, unknown", none, "龍", {"龍"}},
      // Unknown characters: the huge emission swallows the small start and
      // transition terms, so every choice is a tie and the listed order of
      // predecessors decides; a tie at the end closes with end.
      {"two unknown", none, "甲乙", {"甲乙"}},
      {"three unknown", none, "甲乙丙", {"甲", "乙丙"}},
      {"four unknown", none, "甲乙丙丁", {"甲乙", "丙丁"}},
      {"flat tables, two", flat, "ab", {"ab"}},
      {"flat tables, five", flat, "abcde", {"a", "bc", "de"}},
      {"emoji sequence stays one character", none, "\U0001F469\u200D\U0001F4BB中", {"\U0001F469\u200D\U0001F4BB中"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case's words come back in text order, with their characters exactly as they were in the
    // input.
    EXPECT_EQ(c.hmm.segment(c.text), c.words);
  }
}

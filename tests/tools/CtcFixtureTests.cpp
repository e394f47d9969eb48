/*
 * Checks the CTC fixture generator. Its command entry point writes model folders whose two models
 * load and whose vocabulary and tokenizer files match the in-memory text; it renders WAVs of words
 * and word+term chords, and returns 1 for bad render input, 2 for bad variants or missing
 * arguments, and no value for commands that are not its own. The other tests check the invariants
 * of the piece table and the frame placement done by render.
 */
#include "tools/FixtureModels/CtcFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/ML/Model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace fs = std::filesystem;
namespace ctc = fixtures::ctc;

TEST(CtcFixtureTest, CommandLineWritesSetsAndRenderings) {
  const fs::path dir = platform::paths::temporaryDirectory() / ("ctc-cli-" + platform::uuidString());
  for (const char* v : {"110m", "06b"}) {
    EXPECT_EQ(ctc::runCommand({"ctc", v, (dir / v).string()}), 0);
    for (const char* f : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}) {
      EXPECT_NO_THROW(platform::ml::Model::load(dir / v / f)) << f;
    }
    EXPECT_EQ(platform::files::readText(dir / v / "vocab.json"), ctc::vocabularyJson());
    EXPECT_EQ(platform::files::readText(dir / v / "tokenizer.json"), ctc::tokenizerJson());
  }
  // The size check below expects a 44-byte WAV header plus 28 frames of 1280 samples at 2 bytes
  // each.
  EXPECT_EQ(ctc::runCommand({"ctc-render", (dir / "t.wav").string(), "one", "Nina", "nine+Kubernetes"}), 0);
  // 2 + (3 + 3) + (4 + 3) + (8 + 3) + 2 frames.
  EXPECT_EQ(fs::file_size(dir / "t.wav"), 44u + 28u * 1280u * 2u);
  // An unknown word, or a misspelt term inside a chord, is refused with status 1.
  EXPECT_EQ(ctc::runCommand({"ctc-render", (dir / "x.wav").string(), "eleven"}), 1);
  EXPECT_EQ(ctc::runCommand({"ctc-render", (dir / "x.wav").string(), "one+Nyna"}), 1);
  // An unknown variant, or a ctc command without its folder, is a usage error with status 2.
  EXPECT_EQ(ctc::runCommand({"ctc", "1b", (dir / "y").string()}), 2);
  EXPECT_EQ(ctc::runCommand({"ctc"}), 2);
  // An empty result rather than a status means the command is not a CTC one.
  EXPECT_FALSE(ctc::runCommand({"parakeet", "v2", "x"}).has_value());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(CtcFixtureTest, PiecesAreDistinctTonesAndTermsSitAboveTheWords) {
  const auto& pieces = ctc::pieces();
  // The blank id is one past the last piece, so the outputs are every piece plus the blank.
  EXPECT_EQ(ctc::blankId(), static_cast<int>(pieces.size()));
  EXPECT_EQ(ctc::outputCount(), ctc::blankId() + 1);
  double highestWord = 0;
  for (const auto& w : fixtures::parakeet::toneWords()) {
    ASSERT_TRUE(ctc::pieceId(w.piece).has_value()) << w.piece;
    EXPECT_EQ(pieces[static_cast<size_t>(*ctc::pieceId(w.piece))].frequencyHz, w.frequencyHz);
    highestWord = std::max(highestWord, w.frequencyHz);
  }
  std::set<double> tones;
  for (const auto& p : pieces) {
    if (p.frequencyHz > 0) {
      EXPECT_TRUE(tones.insert(p.frequencyHz).second) << p.text;
    }
    if (p.termPiece) {
      // Each term piece's tone must lie more than 5% above the highest word tone.
      EXPECT_GT(p.frequencyHz, highestWord * 1.05) << p.text;
    }
  }
  EXPECT_EQ(pieces[0].text, "<unk>");
  EXPECT_EQ(pieces[0].frequencyHz, 0.0);
  for (const auto& t : ctc::terms()) EXPECT_FALSE(ctc::termIds(t).empty());
}

TEST(CtcFixtureTest, RenderingPlacesItemsAndChords) {
  // Tracing 5 leading frames: Kubernetes spans 5–13, then a 3-frame gap gives 16; the nine+Nina
  // chord lasts as long as its 4-frame term, 16–20, and the gap gives 23; yes takes 3 frames and a
  // 3-frame gap, and 2 trailing frames make 31 frames in all.
  const auto r = ctc::render({ctc::Item::parse("Kubernetes"), ctc::Item::parse("nine+Nina"), ctc::Item::parse("yes")}, 5);
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].startFrame, 5);
  EXPECT_EQ(r.items[0].endFrame, 13);
  EXPECT_EQ(r.items[1].startFrame, 16);
  EXPECT_EQ(r.items[1].endFrame, 20);  // the term outlasts the word's 3 frames
  EXPECT_EQ(r.items[1].item.word, "nine");
  EXPECT_EQ(r.items[1].item.term, "Nina");
  EXPECT_EQ(r.items[2].startFrame, 23);
  EXPECT_EQ(r.samples.size(), static_cast<size_t>(23 + 3 + 3 + 2) * 1280);
  // The leading frames are exact silence.
  for (size_t n = 0; n < 5 * 1280; ++n) ASSERT_EQ(r.samples[n], 0.0f);
  float peak = 0;
  for (float s : r.samples) peak = std::max(peak, std::fabs(s));
  // The peak lies between 0.5 and 1, so the rendering neither clips nor is near silent.
  EXPECT_LE(peak, 1.0f);
  EXPECT_GT(peak, 0.5f);
  EXPECT_THROW(ctc::render({ctc::Item::parse("Nyna")}), std::invalid_argument);
}

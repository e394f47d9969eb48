// The Paraformer and SenseVoice tone-language fixtures: their commands, the
// word table and the rendering's timing.

#include "tools/FixtureModels/UtteranceFixtures.hpp"

#include "Platform/Core/Environment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

namespace fs = std::filesystem;
namespace utterancefx = fixtures::utterance;

// runCommand runs the fixture commands in-process. It returns 0 when a set or rendering is
// written, 1 for an unknown word, 2 for a usage error, and no value for a command it does not
// handle, such as "ctc".
TEST(UtteranceFixtures, CommandsWriteSetsAndRenderings) {
  const fs::path dir = platform::paths::temporaryDirectory() / ("utterance-fixture-" + platform::uuidString());
  EXPECT_EQ(utterancefx::runCommand({"paraformer", (dir / "p").string()}), 0);
  for (const char* f : {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
                        "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc",
                        "vocab.json"}) {
    EXPECT_TRUE(fs::exists(dir / "p" / f)) << f;
  }
  // model.mil is the file an ML program carries, so the int8 encoder is written in that form and
  // not as a compiled neural network.
  EXPECT_TRUE(fs::exists(dir / "p" / "ParaformerEncoder_int8.mlmodelc" / "model.mil")) << "int8 as an ML program";
  EXPECT_EQ(utterancefx::runCommand({"paraformer", (dir / "pp").string(), "--package"}), 0);
  EXPECT_TRUE(fs::exists(dir / "pp" / "ParaformerDecoder_int8.mlpackage"));
  EXPECT_EQ(utterancefx::runCommand({"sensevoice", (dir / "s").string()}), 0);
  for (const char* f : {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc", "SenseVoiceSmall_int8.mlmodelc",
                        "SenseVoiceSmall_fp32.mlmodelc", "vocab.json"}) {
    EXPECT_TRUE(fs::exists(dir / "s" / f)) << f;
  }
  EXPECT_EQ(utterancefx::runCommand({"render-utterance", (dir / "u.wav").string(), "ni", "shan"}), 0);
  EXPECT_TRUE(fs::exists(dir / "u.wav"));
  // An unknown word is named with the words there are.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(utterancefx::runCommand({"render-utterance", (dir / "x.wav").string(), "ni", "nihao"}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "fixture-models: unknown word \"nihao\" (known: ni, hao, shi, jie, wo, men, da, jia, yi, er, san, shan)\n");
  // The failed rendering leaves no partial file behind.
  EXPECT_FALSE(fs::exists(dir / "x.wav"));
  EXPECT_EQ(utterancefx::runCommand({"paraformer"}), 2);
  EXPECT_EQ(utterancefx::runCommand({"paraformer", (dir / "y").string(), "--compiled"}), 2);
  EXPECT_EQ(utterancefx::runCommand({"sensevoice", "a", "b"}), 2);
  EXPECT_EQ(utterancefx::runCommand({"render-utterance"}), 2);
  EXPECT_FALSE(utterancefx::runCommand({"ctc", "110m", "x"}).has_value());
  fs::remove_all(dir);
}

TEST(UtteranceFixtures, WordsAreDistinctAndRenderedOnFrameBoundaries) {
  std::set<std::string> names, chinese, english;
  for (const auto& w : utterancefx::words()) {
    names.insert(w.text);
    chinese.insert(w.chinese);
    english.insert(w.english);
  }
  // A set's size equals the table's only when no two words share a text, a Chinese form or an
  // English form.
  EXPECT_EQ(names.size(), utterancefx::words().size());
  EXPECT_EQ(chinese.size(), names.size());
  EXPECT_EQ(english.size(), names.size());
  // Two silent frames, 7 frames a word, two more.
  const auto samples = utterancefx::render({"ni", "hao"});
  // At 960 samples a frame, the two words make 2 + 14 + 2 = 18 frames, or 17,280 samples.
  ASSERT_EQ(samples.size(), size_t{(2 + 2 * 7 + 2) * 960});
  const auto sounding = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (samples[i] != 0.0f) return true;
    }
    return false;
  };
  // The first burst lasts from 1.5 to 5.5 frames, the second 7 frames later.
  EXPECT_FALSE(sounding(0, 1440));
  EXPECT_TRUE(sounding(1440, 1500));
  EXPECT_TRUE(sounding(5220, 5280));
  EXPECT_FALSE(sounding(5280, 8160));
  EXPECT_TRUE(sounding(8160, 8220));
  EXPECT_TRUE(sounding(11940, 12000));
  EXPECT_FALSE(sounding(12000, samples.size()));
  // At 44.1 kHz the same instants.
  const auto fast = utterancefx::render({"ni", "hao"}, 44100);
  // At 44,100 Hz a frame is 2,646 samples, and 44,150 Hz is refused.
  EXPECT_EQ(fast.size(), size_t{18 * 2646});
  EXPECT_THROW(utterancefx::render({"ni"}, 44150), std::invalid_argument);
  EXPECT_THROW(utterancefx::render({"xi"}), std::invalid_argument);
  // paraformerText joins the Chinese forms with no spaces. senseVoiceText gives the English forms,
  // spaced, for prompt 4 and the Chinese forms for prompt 11.
  EXPECT_EQ(utterancefx::paraformerText({"ni", "hao", "ni"}), "你好你");
  EXPECT_EQ(utterancefx::senseVoiceText({"ni", "hao"}, 4), "one two");
  EXPECT_EQ(utterancefx::senseVoiceText({"ni", "hao"}, 11), "你好");
}

}  // namespace

/*
 * Checks the speakers fixture, generated segmentation and embedding models plus a tone renderer
 * for speaker turns, against what the online diarizer needs. The suite writes and loads both
 * models once into heap-allocated statics that every test shares through the slots, embed and
 * window helpers, and frees them after the last test. The tests check the model shapes, that
 * segmentation marks each speaker's slot over the right frames, that embeddings cluster by
 * speaker, that turns parse and mix additively, and the fixture's command-line entry points.
 */
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/Diarizer/Online/EmbeddingExtractor.hpp"
#include "Sonavek/Diarizer/Online/SegmentationProcessor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;
namespace sp = fixtures::speakers;

class SpeakersFixtureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Statics are allocated in SetUpTestSuite, so the models are built and loaded only once for
    // all tests; they must exist before any helper runs.
    dir = new fs::path(platform::paths::temporaryDirectory() / ("speakers-fixture-" + platform::uuidString()));
    sp::writeModels(*dir / "models");
    segmentation = new std::shared_ptr<platform::ml::Model>(
        platform::ml::Model::load(*dir / "models" / "pyannote_segmentation.mlmodelc"));
    embedding =
        new std::shared_ptr<platform::ml::Model>(platform::ml::Model::load(*dir / "models" / "wespeaker_v2.mlmodelc"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(*dir, ec);
    delete segmentation;
    delete embedding;
    delete dir;
  }

  // Frames 0..592 of a 10 s window: the local slots each frame marks.
  static std::vector<std::vector<float>> slots(const std::vector<float>& window) {
    sonavek::SegmentationProcessor processor;
    // Only one window is passed, so the first entry of segments holds all its frames.
    return processor.getSegments(window, **segmentation, sp::windowSamples).segments[0];
  }

  // Masks a single window with one frame mask and returns the one embedding produced.
  static std::vector<float> embed(const std::vector<float>& window, const std::vector<float>& mask) {
    sonavek::EmbeddingExtractor extractor(*embedding);
    return extractor.getEmbeddings(window, {mask}, 1.0f)[0];
  }

  // Cosine similarity accumulated in double. It reads a.size() entries of b, so b must be at least
  // as long as a.
  static double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      ab += double(a[i]) * b[i];
      aa += double(a[i]) * a[i];
      bb += double(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb);
  }

  static std::vector<float> window(const std::vector<sp::Turn>& turns) {
    auto samples = sp::renderTurns(turns);
    // Pads with silence, or truncates, to exactly one model window, since the segmentation input
    // is fixed at 160000 samples.
    samples.resize(static_cast<size_t>(sp::windowSamples), 0.0f);
    return samples;
  }

  static inline fs::path* dir = nullptr;
  static inline std::shared_ptr<platform::ml::Model>* segmentation = nullptr;
  static inline std::shared_ptr<platform::ml::Model>* embedding = nullptr;
};

TEST_F(SpeakersFixtureTest, ModelsKeepTheDiarizerContract) {
  const auto& seg = (*segmentation)->modelDescription();
  ASSERT_NE(seg.input("audio"), nullptr);
  // 160000 samples is 10 s at 16 kHz. The 593 frames and 7 values per frame are what slots() and
  // the masks below assume.
  EXPECT_EQ(seg.input("audio")->shape, (platform::ml::Shape{1, 1, 160000}));
  ASSERT_NE(seg.output("segments"), nullptr);
  EXPECT_EQ(seg.output("segments")->shape, (platform::ml::Shape{1, 593, 7}));
  const auto& emb = (*embedding)->modelDescription();
  // The embedding model takes a batch of three waveforms, each with its own 593-frame mask, and
  // returns a 256-value embedding for each.
  EXPECT_EQ(emb.input("waveform")->shape, (platform::ml::Shape{3, 160000}));
  EXPECT_EQ(emb.input("mask")->shape, (platform::ml::Shape{3, 593}));
  EXPECT_EQ(emb.output("embedding")->shape, (platform::ml::Shape{3, 256}));
}

TEST_F(SpeakersFixtureTest, EachBandIsHeardAsItsSlotInItsFrames) {
  // Speaker k from 2 s to 6 s; a second speaker of another slot from 4 s.
  for (int k = 0; k < sp::speakerCount; ++k) {
    // The second speaker is the next index, wrapping to 0 after the last.
    const int other = (k + 1) % sp::speakerCount;
    const auto frames = slots(window({{k, 2.0, 6.0}, {other, 4.0, 8.0}}));
    ASSERT_EQ(frames.size(), 593u);
    // A speaker's local slot is its index modulo 3, so two speakers can share a slot.
    const size_t a = size_t(k % 3), b = size_t(other % 3);
    for (size_t f = 0; f < frames.size(); ++f) {
      // Frames step 270 samples at 16 kHz; for example, frame 100 is at 1.6875 s and frame 592 at
      // about 9.99 s.
      const double t = double(f) * 270 / 16000;
      // The 20 ms margins leave out frames whose window straddles a turn edge.
      const bool kOn = t > 2.02 && t < 5.98, otherOn = t > 4.02 && t < 7.98;
      const bool quiet = t < 1.98 || t > 8.02;
      // A frame's window reaches 16 ms to each side of its time.
      const bool otherNear = t > 3.98 && t < 8.02;
      if (kOn) {
        EXPECT_EQ(frames[f][a], 1.0f) << k << " frame " << f;
      }
      if (otherOn) {
        EXPECT_EQ(frames[f][b], 1.0f) << k << " frame " << f;
      }
      if (quiet) {
        EXPECT_EQ(frames[f], (std::vector<float>{0, 0, 0})) << k << " frame " << f;
      }
      if (kOn && !otherNear) {
        // While speaker k speaks alone, exactly one of the three slots may be on.
        EXPECT_EQ(frames[f][0] + frames[f][1] + frames[f][2], 1.0f) << k << " frame " << f;
      }
    }
  }
}

TEST_F(SpeakersFixtureTest, EmbeddingsAgreeWithinASpeakerAndNotAcross) {
  // Fixed seed, so every run places the same turns.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> startAt(0.0, 6.0), length(1.5, 4.0);
  std::vector<std::vector<std::vector<float>>> bySpeaker(sp::speakerCount);
  for (int k = 0; k < sp::speakerCount; ++k) {
    for (int trial = 0; trial < 2; ++trial) {
      const double start = startAt(rng), end = std::min(10.0, start + length(rng));
      // Another speaker after the turn, outside the mask's frames.
      std::vector<sp::Turn> turns{{k, start, end}};
      // The other speaker is added only if at least 0.6 s remains; it starts 0.1 s after the turn
      // and runs to the window's end.
      if (end < 9.4) turns.push_back({(k + 3) % sp::speakerCount, end + 0.1, 10.0});
      const auto w = window(turns);
      std::vector<float> mask(593, 0.0f);
      for (size_t f = 0; f < mask.size(); ++f) {
        const double t = double(f) * 270 / 16000;
        // The mask stops 30 ms inside each edge, so it never covers the other speaker starting 0.1
        // s after the turn.
        mask[f] = t > start + 0.03 && t < end - 0.03 ? 1.0f : 0.0f;
      }
      bySpeaker[size_t(k)].push_back(embed(w, mask));
    }
  }
  for (int a = 0; a < sp::speakerCount; ++a) {
    ASSERT_EQ(bySpeaker[size_t(a)].size(), 2u);
    EXPECT_GE(cosine(bySpeaker[size_t(a)][0], bySpeaker[size_t(a)][1]), 0.9) << a;
    for (int b = a + 1; b < sp::speakerCount; ++b) {
      // Trial 0 of a is compared with trial 1 of b, so two different recordings are set against
      // each other.
      EXPECT_LE(cosine(bySpeaker[size_t(a)][0], bySpeaker[size_t(b)][1]), 0.1) << a << " " << b;
    }
  }
}

TEST_F(SpeakersFixtureTest, TurnsParseAndRenderAsGlidingTonesThatAddUp) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Cases rejected: speakers 8 and -1, start not before end, a fractional or non-numeric speaker,
  // missing or negative times, a missing colon, and NaN.
  const Case cases[] = {{"2:4.5-7", true}, {"0:0-0.5", true},  {"8:1-2", false},  {"-1:1-2", false},
                        {"1:3-2", false},  {"1:2-2", false},   {"1.5:1-2", false}, {"x:1-2", false},
                        {"1:1-", false},   {"1:-1-2", false},  {"12-3", false},    {"1:nan-2", false}};
  for (const auto& c : cases) EXPECT_EQ(sp::parseTurn(c.text).has_value(), c.ok) << c.text;
  const auto turn = *sp::parseTurn("2:4.5-7");
  EXPECT_EQ(turn.speaker, 2);
  EXPECT_EQ(turn.start, 4.5);
  EXPECT_EQ(turn.end, 7.0);

  const auto one = sp::renderTurns({{1, 0.5, 1.0}});
  // A turn ending at 1.0 s renders 16000 samples at 16 kHz, and the first 8000 of them, before 0.5
  // s, are silent.
  ASSERT_EQ(one.size(), 16000u);
  for (size_t i = 0; i < 8000; ++i) ASSERT_EQ(one[i], 0.0f) << i;
  float peak = 0;
  for (float v : one) peak = std::max(peak, std::abs(v));
  EXPECT_NEAR(peak, sp::amplitude, 0.01);
  const auto both = sp::renderTurns({{1, 0.5, 1.0}, {4, 0.0, 1.0}});
  const auto other = sp::renderTurns({{4, 0.0, 1.0}});
  // Rendering mixes by addition, so two turns rendered together equal their separate renders
  // summed; every 97th sample is checked.
  for (size_t i = 0; i < both.size(); i += 97) EXPECT_NEAR(both[i], one[i] + other[i], 1e-6) << i;
}

TEST_F(SpeakersFixtureTest, CommandsWriteTheModelsAndTheRecording) {
  EXPECT_EQ(sp::runCommand({"speakers", (*dir / "cmd").string()}), 0);
  EXPECT_TRUE(fs::exists(*dir / "cmd" / "pyannote_segmentation.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(fs::exists(*dir / "cmd" / "wespeaker_v2.mlmodelc" / "coremldata.bin"));
  const auto wav = *dir / "turns.wav";
  EXPECT_EQ(sp::runCommand({"render-speakers", wav.string(), "0:0-1.5", "2:1-2"}), 0);
  const platform::audio::AudioFileReader reader(wav);
  EXPECT_EQ(reader.processingFormat().sampleRate, 16000);
  EXPECT_EQ(reader.processingFormat().channelCount, 1u);
  // 32000 samples is 2 s, the end of the later turn.
  EXPECT_EQ(reader.length(), 32000);
  // Bad or missing arguments give status 2. An unknown command gives no status at all, as the
  // "vad" case expects.
  EXPECT_EQ(sp::runCommand({"render-speakers", wav.string(), "0:2-1"}), 2);
  EXPECT_EQ(sp::runCommand({"render-speakers", wav.string()}), 2);
  EXPECT_EQ(sp::runCommand({"speakers"}), 2);
  EXPECT_FALSE(sp::runCommand({"vad"}).has_value());
}

}  // namespace

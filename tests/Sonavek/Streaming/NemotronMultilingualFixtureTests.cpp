// The multilingual tone-language fixture computes its answers from the audio:
// a rendered burst, through the package's mel front end and the fixture
// encoder, decodes greedily to the prompt's tag and word.

#include "tests/Sonavek/Streaming/NemotronMultilingualTestSupport.hpp"

#include "Sonavek/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"

#include <cmath>

namespace nmltest {

using platform::ml::ArrayDataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;

namespace {

/// Greedy decoding of one chunk with the bare decoder and joint, at most
/// three symbols a frame, from a fresh decoder state.
std::vector<int> nmfxDecodeChunk(const fs::path& folder, const std::vector<float>& chunk, int prompt) {
  // Each call loads its own encoder, decoder and joint and starts from fresh caches and decoder
  // state, so no call depends on an earlier one and the cases below can run in any order.
  const auto encoder = Model::load(folder / "encoder.mlmodelc");
  const auto decoder = Model::load(folder / "decoder.mlmodelc");
  const auto joint = Model::load(folder / "joint.mlmodelc");
  const sonavek::NemotronMelExtractor front(128);
  const MultiArray chunkMel = front.melSpectrogram(chunk);
  // The first chunk of a stream: 9 cached frames of silence in front.
  MultiArray mel({1, 128, nmf::totalMelFrames}, ArrayDataType::float32);
  // The cached frames in front of the chunk are filled with log(2^-24), about -16.64, so that the
  // encoder sees them as silence.
  const double silence = std::log(std::pow(2.0, -24));
  for (int64_t m = 0; m < 128; ++m) {
    for (int64_t f = 0; f < nmf::totalMelFrames; ++f) {
      // src maps an encoder frame to a chunk frame. With 65 total frames and 56 chunk frames,
      // frames 0 to 8 get src below zero and hold silence, and frame 9 reads chunk frame 0.
      const int64_t src = f - (nmf::totalMelFrames - nmf::chunkMelFrames);
      mel.setValue({0, m, f}, src < 0 ? silence : chunkMel.value({0, m, src}));
    }
  }
  MultiArray melLength({1}, ArrayDataType::int32), promptId({1}, ArrayDataType::int32), cacheLen({1}, ArrayDataType::int32);
  melLength.setValue(0, nmf::totalMelFrames);
  promptId.setValue(0, prompt);
  cacheLen.setValue(0, 1);
  const auto encoded = encoder->prediction(DictionaryFeatureProvider::fromArrays(
      {{"mel", mel},
       {"mel_length", melLength},
       {"prompt_id", promptId},
       {"cache_channel", MultiArray({1, 2, 4, 32}, ArrayDataType::float32)},
       {"cache_time", MultiArray({1, 2, 32, 2}, ArrayDataType::float32)},
       {"cache_len", cacheLen}}));
  // The encoded output is laid out as [batch, encoderDim, frame]. The loop below slices one frame
  // at a time from it.
  const MultiArray frames = *encoded.multiArray("encoded");
  EXPECT_EQ(encoded.multiArray("cache_len_out")->value(0), 2.0);

  // h and c change only after a non-blank symbol is emitted. A blank leaves the decoder state and
  // the last token as they were for the next frame.
  MultiArray h({1, 1, 640}, ArrayDataType::float32), c({1, 1, 640}, ArrayDataType::float32);
  // The first decoder input is the blank id, which serves as the start symbol of a fresh stream.
  int last = nmf::blankId;
  std::vector<int> out;
  for (int64_t t = 0; t < nmf::framesPerChunk; ++t) {
    MultiArray frame({1, nmf::encoderDim, 1}, ArrayDataType::float32);
    for (int64_t d = 0; d < nmf::encoderDim; ++d) frame.setValue(d, frames.value({0, d, t}));
    // At most three symbols are emitted per frame. A blank ends the frame early and moves on to
    // the next one.
    for (int symbol = 0; symbol < 3; ++symbol) {
      MultiArray token({1, 1}, ArrayDataType::int32), length({1}, ArrayDataType::int32);
      token.setValue(0, last);
      length.setValue(0, 1);
      const auto d = decoder->prediction(DictionaryFeatureProvider::fromArrays(
          {{"token", token}, {"token_length", length}, {"h_in", h}, {"c_in", c}}));
      const auto j = joint->prediction(
          DictionaryFeatureProvider::fromArrays({{"encoder", frame}, {"decoder", *d.multiArray("decoder_out")}}));
      const auto logits = j.multiArray("logits")->toFloats();
      // This is an arg-max over the joint logits. On a tie, max_element picks the lowest index.
      const int best = static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      if (best == nmf::blankId) break;
      out.push_back(best);
      last = best;
      h = *d.multiArray("h_out");
      c = *d.multiArray("c_out");
    }
  }
  return out;
}

}  // namespace

TEST(NemotronMultilingualFixtureTest, ThePromptChoosesTheLanguageOfATone) {
  const fs::path folder = writeSet(withModels({"decoder", "joint"}), "fixture");
  std::vector<float> audio = fixtures::parakeet::renderWords({"one"});
  // The audio is trimmed or zero-padded to 56 × 160 = 8960 samples, exactly one chunk, so that one
  // encoder call covers it.
  audio.resize(56 * 160);
  struct Case {
    int prompt;
    std::vector<int> tokens;
  };
  // Prompts 0 and 1 both give the English tag and word. Prompt 2 gives the German tag, the word
  // token and a suffix token, so the prompt alone decides the language.
  for (const Case& c : {Case{0, {nmf::enTagId, nmf::wordTokenId(1, "en")}},
                        Case{1, {nmf::enTagId, nmf::wordTokenId(1, "en")}},
                        Case{2, {nmf::deTagId, nmf::wordTokenId(1, "de"), nmf::einsSuffixId}}}) {
    SCOPED_TRACE(c.prompt);
    EXPECT_EQ(nmfxDecodeChunk(folder, audio, c.prompt), c.tokens);
  }
  // Silence decodes to nothing.
  EXPECT_TRUE(nmfxDecodeChunk(folder, std::vector<float>(56 * 160, 0.0f), 2).empty());
}

}  // namespace nmltest

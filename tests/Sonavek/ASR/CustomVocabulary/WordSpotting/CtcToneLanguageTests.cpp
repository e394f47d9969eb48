// Both fixture sets on one recording: the batch model hears the words (and
// a chord's word), the CTC model the words and the terms (a chord's term).

#include "Sonavek/ASR/CTC/CtcDecoding.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "tests/Sonavek/ASR/CustomVocabulary/WordSpotting/CtcFixtureSupport.hpp"
#include "tests/Sonavek/ASR/Parakeet/ToneWords.hpp"

#include <gtest/gtest.h>

namespace sonavek {
namespace {

namespace ctc = fixtures::ctc;
namespace tone = fixtures::parakeet;

TEST(CtcToneLanguageTest, TheBatchModelHearsWordsAndTheCtcModelAlsoTerms) {
  const auto rendering = ctc::render({ctc::Item::parse("one"), ctc::Item::parse("Nina"), ctc::Item::parse("nine+Nina"),
                                      ctc::Item::parse("Kubernetes"), ctc::Item::parse("two"),
                                      ctc::Item::parse("Parlowen"), ctc::Item::parse("nine")});
  for (const auto version : {tone::Version::v2, tone::Version::v3}) {
    AsrManager manager(ASRConfig::defaultConfig(), tonewords::toneAsrModels(version));
    TdtDecoderState state = TdtDecoderState::make(manager.decoderLayerCount());
    const auto result = manager.transcribe(rendering.samples, state);
    EXPECT_EQ(result.text, "one nine two nine") << tone::versionName(version);
    ASSERT_TRUE(result.tokenTimings.has_value());
    ASSERT_GE(result.tokenTimings->size(), 2u);
    // The chord's word starts with the chord.
    EXPECT_NEAR((*result.tokenTimings)[1].startTime, rendering.items[2].startFrame * 0.08, 0.081);
  }

  const auto spotter = ctcfixture::spotter();
  const auto r = spotter.spotKeywordsWithLogProbs(rendering.samples, ctcfixture::vocabulary({}));
  CtcVocabulary pieces;
  for (const auto& [id, piece] : ctcfixture::models(ctc::Variant::ctc110m).vocabulary) pieces[static_cast<int>(id)] = piece;
  EXPECT_EQ(ctcGreedyDecode(r.logProbs, pieces, spotter.blankId), "one nina nina kubernetes two parlowen nine");
}

}  // namespace
}  // namespace sonavek

/*
 * Tests check the model catalogue: the exact set of file names each repository needs for each
 * variant string, and the helpers that build those names for individual model families. The
 * table-driven case compares getRequiredModelNames against literal sets. Several of those sets are
 * built from shared bases plus extras, so a change to one base shows up in every case that uses
 * it. Later tests pin family helpers. They cover precision and step parsing, bundle paths built
 * from a configuration, the speaker diarizer compatibility rule, and how the per-family lists
 * relate to the repository look-up.
 */
#include "Sonavek/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"

#include <gtest/gtest.h>

using namespace sonavek;
using namespace sonavek::ModelNames;

namespace {

// One row of the required-names table: a trace label, the repository, the variant string passed to
// the look-up (or none), and the exact set expected back.
struct RequiredCase {
  const char* label;
  Repo repo;
  std::optional<std::string_view> variant;
  ModelNameSet expected;
};

// Seven stage models shared by the three Kokoro ANE language bundles. English adds two files (9 in
// all) and Chinese adds three (10), matching the sizes checked in VoiceSets.
const ModelNameSet kokoroStages = {"KokoroAlbert.mlmodelc",   "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                                   "KokoroProsody.mlmodelc",  "KokoroNoise_v2.mlmodelc",   "KokoroVocoder.mlmodelc",
                                   "KokoroTail.mlmodelc"};

// Takes the base by value, so the shared constants are never changed, and returns it with the
// extra names inserted.
ModelNameSet plus(ModelNameSet base, std::initializer_list<const char*> more) {
  for (const char* m : more) base.insert(m);
  return base;
}

// The eight files StyleTTS2 needs when no length bucket is chosen. The "all" variant adds three
// bucketed bert and three bucketed sampler files, 14 in total.
const ModelNameSet styleRequired = {"text_encoder_fp16.mlmodelc",
                                    "bert_fp16.mlmodelc",
                                    "ref_encoder_fp16.mlmodelc",
                                    "fused_diffusion_sampler_fp16.mlmodelc",
                                    "duration_predictor_fp16.mlmodelc",
                                    "fused_f0n_har_source.mlmodelc",
                                    "decoder_pre_fp16.mlmodelc",
                                    "decoder_upsample_fp16.mlmodelc"};

// Both the offline and streaming unified variants start from these four files. Only the offline
// variants add an encoder, and the streaming fp16 variant adds none.
const ModelNameSet unifiedBase = {"parakeet_unified_decoder.mlmodelc",
                                  "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
                                  "metadata.json"};

// Every Supertonic3 case adds one or more vector estimator files to these five. Adding the default
// estimator gives the six files checked by requiredFiles().
const ModelNameSet supertonicBase = {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "Vocoder.mlmodelc",
                                     "tts.json", "unicode_indexer.json"};

// One set for all three EOU repositories, which need the same files whatever their number.
const ModelNameSet eou = {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
// Shared by the three streaming repositories. The multilingual repository is a separate case and
// leaves out the tokenizer and metadata files.
const ModelNameSet nemotron = {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                               "joint.mlmodelc",        "decoder_joint.mlmodelc",        "tokenizer.json",
                               "metadata.json"};
const ModelNameSet ctc = {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"};

// Variant strings match case-sensitively: "INT4", "Offline" and "DYN-int8" all get the same set as
// no variant. The vad set ignores its variant. A Sortformer variant is a bundle path returned as
// is. An LS-EEND variant always gets ".mlmodelc" appended, even when it already ends in it. "dyn-"
// with nothing after it yields an estimator name ending in an underscore.
std::vector<RequiredCase> requiredCases() {
  return {
      {"vad", Repo::vad, std::nullopt, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
      {"vad ignores its variant", Repo::vad, "int4", {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
      {"v3 int4", Repo::parakeetV3, "int4",
       {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
      {"v3 INT4 is not int4", Repo::parakeetV3, "INT4",
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
      {"v3 without variant", Repo::parakeetV3, std::nullopt,
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
      {"v2", Repo::parakeetV2, "int4",
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {"ctc 110m", Repo::parakeetCtc110m, std::nullopt, ctc},
      {"ctc 0.6b", Repo::parakeetCtc06b, std::nullopt, ctc},
      {"sensevoice", Repo::senseVoiceSmall, std::nullopt, {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
      {"sensevoice fp16", Repo::senseVoiceSmall, "fp16", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
      {"sensevoice int8", Repo::senseVoiceSmall, "int8",
       {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
      {"sensevoice fp32", Repo::senseVoiceSmall, "fp32",
       {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
      {"paraformer", Repo::paraformerLargeZh, std::nullopt,
       {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
        "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
      {"ja", Repo::parakeetJa, std::nullopt,
       {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
      {"eou 160", Repo::parakeetEou160, std::nullopt, eou},
      {"eou 320", Repo::parakeetEou320, std::nullopt, eou},
      {"eou 1280", Repo::parakeetEou1280, std::nullopt, eou},
      {"nemotron 2240", Repo::nemotronStreaming2240, std::nullopt, nemotron},
      {"nemotron 1120", Repo::nemotronStreaming1120, std::nullopt, nemotron},
      {"nemotron 560", Repo::nemotronStreaming560, std::nullopt, nemotron},
      {"unified", Repo::parakeetUnified, std::nullopt, unifiedBase},
      {"unified offline", Repo::parakeetUnified, "offline", plus(unifiedBase, {"parakeet_unified_encoder_int8.mlmodelc"})},
      {"unified offline fp16", Repo::parakeetUnified, "offline-fp16",
       plus(unifiedBase, {"parakeet_unified_encoder.mlmodelc"})},
      {"unified streaming fp16", Repo::parakeetUnified, "streaming-fp16", unifiedBase},
      {"multilingual", Repo::nemotronMultilingual, std::nullopt,
       {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc",
        "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
      {"diarizer", Repo::diarizer, std::nullopt, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
      {"diarizer Offline is online", Repo::diarizer, "Offline",
       {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
      {"diarizer offline", Repo::diarizer, "offline",
       {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
      {"kokoro g2p", Repo::kokoro, std::nullopt, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
      {"kokoro en", Repo::kokoroAne, std::nullopt, plus(kokoroStages, {"vocab.json", "af_heart.bin"})},
      {"kokoro zh", Repo::kokoroAneZh, std::nullopt,
       plus(kokoroStages, {"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
      {"kokoro ja", Repo::kokoroAneJa, std::nullopt, plus(kokoroStages, {"vocab.json", "voices/jf_alpha.bin"})},
      {"sortformer", Repo::sortformer, std::nullopt,
       {"v3/fp16/Sortformer_v2.mlmodelc", "v3/fp16/Sortformer_v2.1.mlmodelc", "v3/fp16/SortformerNvidiaLow_v2.mlmodelc",
        "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc", "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc",
        "v3/fp16/SortformerNvidiaHigh_v2.1.mlmodelc", "v3/fp16/SortformerEfficient_v2.1.mlmodelc"}},
      {"sortformer variant", Repo::sortformer, "v3/fp16/Sortformer_v2.1.mlmodelc", {"v3/fp16/Sortformer_v2.1.mlmodelc"}},
      {"lseend variant", Repo::lseendAmi, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
      {"lseend variant with extension", Repo::lseendDihard3, "x.mlmodelc", {"x.mlmodelc.mlmodelc"}},
      {"pocket", Repo::pocketTts, "int8",
       {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
        "constants_bin"}},
      {"multilingual g2p", Repo::multilingualG2p, std::nullopt,
       {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
      {"tdt-ctc fused", Repo::parakeetTdtCtc110m, std::nullopt,
       {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
      {"cohere", Repo::cohereTranscribeCoreml, "legacy",
       {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
      {"styletts2", Repo::styletts2, std::nullopt, styleRequired},
      {"styletts2 other", Repo::styletts2, "t100", styleRequired},
      {"styletts2 t64", Repo::styletts2, "t64", {"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}},
      {"styletts2 t128", Repo::styletts2, "t128",
       {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
      {"styletts2 t256", Repo::styletts2, "t256",
       {"bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}},
      {"styletts2 all", Repo::styletts2, "all",
       plus(styleRequired, {"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
                            "fused_diffusion_sampler_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc",
                            "fused_diffusion_sampler_fp16_t256.mlmodelc"})},
      {"supertonic", Repo::supertonic3, std::nullopt, plus(supertonicBase, {"VectorEstimator.mlmodelc"})},
      {"supertonic dyn-", Repo::supertonic3, "dyn-", plus(supertonicBase, {"VectorEstimatorVariants/VectorEstimator_.mlmodelc"})},
      {"supertonic dyn-int8", Repo::supertonic3, "dyn-int8",
       plus(supertonicBase, {"VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"})},
      {"supertonic ane-int8", Repo::supertonic3, "ane-int8",
       plus(supertonicBase,
            {"VectorEstimatorVariants/VectorEstimator_L128_int8.mlmodelc",
             "VectorEstimatorVariants/VectorEstimator_L256_int8.mlmodelc",
             "VectorEstimatorVariants/VectorEstimator_L512_int8.mlmodelc"})},
      {"supertonic DYN-int8", Repo::supertonic3, "DYN-int8", plus(supertonicBase, {"VectorEstimator.mlmodelc"})},
  };
}

}  // namespace

TEST(ModelNamesTests, RequiredNamesOfEveryFamilyAndVariant) {
  for (const RequiredCase& c : requiredCases()) {
    SCOPED_TRACE(c.label);
    // The whole set is compared, so an extra file fails just as a missing one does.
    EXPECT_EQ(getRequiredModelNames(c.repo, c.variant), c.expected);
  }
}

TEST(ModelNamesTests, EveryRepositoryHasANonEmptyRequiredSet) {
  // rawValue gives each repository a printable name for the trace.
  for (Repo repo : allRepos()) {
    SCOPED_TRACE(rawValue(repo));
    EXPECT_FALSE(getRequiredModelNames(repo).empty());
  }
}

TEST(ModelNamesTests, LsEendWithoutVariantIsEveryStepOfEveryVariant) {
  // The call-home repository with no variant still returns the files of every LS-EEND variant, ami
  // and dihard3 included.
  const ModelNameSet all = getRequiredModelNames(Repo::lseendCallHome);
  EXPECT_EQ(all.size(), 20u);
  EXPECT_TRUE(all.contains("300ms/ls_eend_ami_300ms.mlmodelc"));
  EXPECT_TRUE(all.contains("500ms/ls_eend_dih3_500ms.mlmodelc"));
  const std::vector<std::string> list = LSEEND::requiredModels();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front(), "100ms/ls_eend_ami_100ms.mlmodelc");
  // The list is ordered variant by variant: ami fills indices 0 to 4 with its steps, so index 5 is
  // the first call-home step.
  EXPECT_EQ(list[5], "100ms/ls_eend_ch_100ms.mlmodelc");
  EXPECT_EQ(list.back(), "500ms/ls_eend_dih3_500ms.mlmodelc");
}

TEST(ModelNamesTests, StoredSetsAreNotRebuiltByTheLookUp) {
  // The same address on both calls shows that the function returns a reference to one stored set
  // rather than building a new one.
  EXPECT_EQ(&ASR::requiredModels(), &ASR::requiredModels());
  // The multilingual recogniser's names do not include its tokenizer or metadata.
  const ModelNameSet multi = getRequiredModelNames(Repo::nemotronMultilingual);
  EXPECT_FALSE(multi.contains("tokenizer.json"));
  EXPECT_FALSE(multi.contains("metadata.json"));
}

TEST(ModelNamesTests, ParakeetHelpers) {
  // The Japanese repository uses its own vocabulary file name.
  EXPECT_EQ(ASR::vocabulary(Repo::parakeetJa), "parakeet_vocab.json");
  // The "70_13_13" configuration maps to the named constants, while any other configuration is
  // spelled into the file name with the precision as a suffix.
  EXPECT_EQ(ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
            ParakeetUnified::streamingEncoderInt8File);
  EXPECT_EQ(ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"),
            ParakeetUnified::streamingEncoderFp16File);
  EXPECT_EQ(ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "40_6_6"),
            "parakeet_unified_encoder_streaming_40_6_6_int8.mlmodelc");
  EXPECT_EQ(ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::int8), "parakeet_unified_encoder_int8.mlmodelc");
  EXPECT_EQ(ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::fp16), "parakeet_unified_encoder.mlmodelc");
  EXPECT_EQ(CohereTranscribe::requiredModelsLegacy(),
            (ModelNameSet{"cohere_encoder.mlmodelc", "cohere_decoder_cache_external.mlmodelc", "vocab.json"}));
}

TEST(ModelNamesTests, SortformerBundles) {
  using namespace Sortformer;
  // The precision picks the directory inside "v3/", so the palettized and fp16 bundles differ only
  // in that path part.
  EXPECT_EQ(fileName(Variant::fastV2, ModelPrecision::palettized), "v3/palettized/Sortformer_v2.mlmodelc");
  EXPECT_EQ(std::string(defaultBundle), bundle(defaultVariant));
  EXPECT_EQ(bundle(Variant::efficientV2_1, ModelPrecision::palettized),
            "v3/palettized/SortformerEfficient_v2.1.mlmodelc");
  // The offline bundle is built separately and never appears among the seven fp16 required models
  // checked below.
  EXPECT_EQ(offlineBundle(ModelPrecision::fp16), "v3/fp16/SortformerOffline_v2.1.mlmodelc");
  const auto required = requiredModels();
  EXPECT_EQ(required.size(), 7u);
  for (const auto& n : required) {
    EXPECT_TRUE(n.starts_with("v3/fp16/"));
    EXPECT_EQ(n.find("Offline"), std::string::npos);
  }
  EXPECT_EQ(modelPrecisionFromRawValue("palettized"), ModelPrecision::palettized);
  // Raw values are case-sensitive, so "FP16" parses to nothing.
  EXPECT_EQ(modelPrecisionFromRawValue("FP16"), std::nullopt);

  SortformerConfig config = defaultConfiguration(Variant::balancedV2);
  // A configuration's bundle follows its precision field, and with no model variant set there is
  // no bundle at all.
  EXPECT_EQ(bundle(config), std::optional<std::string>("v3/fp16/SortformerNvidiaLow_v2.mlmodelc"));
  config.precision = ModelPrecision::palettized;
  EXPECT_EQ(bundle(config), std::optional<std::string>("v3/palettized/SortformerNvidiaLow_v2.mlmodelc"));
  config.modelVariant.reset();
  EXPECT_EQ(bundle(config), std::nullopt);
}

TEST(ModelNamesTests, SortformerDefaultConfigurationAndCompatibility) {
  using namespace Sortformer;
  const SortformerConfig high = defaultConfiguration(Variant::highContextV2_1);
  EXPECT_EQ(high.modelVariant, Variant::highContextV2_1);
  // Default numbers for the high-context variant, as read back from its configuration.
  EXPECT_EQ(high.chunkLen, 340);
  EXPECT_EQ(high.chunkRightContext, 40);
  EXPECT_EQ(high.fifoLen, 40);
  EXPECT_EQ(high.spkcacheUpdatePeriod, 340);
  EXPECT_EQ(high.numSpeakers, 4);
  EXPECT_EQ(high.spkcacheLen, 188);
  EXPECT_EQ(high.melFeatures, 128);
  EXPECT_FLOAT_EQ(high.weakBoostRate, 1.5f);
  EXPECT_EQ(high.maxIndex, 99999);

  EXPECT_TRUE(isCompatible(Variant::balancedV2, defaultConfiguration(Variant::balancedV2)));
  // Same input frames, different FIFO length.
  EXPECT_FALSE(isCompatible(Variant::balancedV2, defaultConfiguration(Variant::fastV2)));
  EXPECT_TRUE(isCompatible(Variant::fastV2_1, defaultConfiguration(Variant::fastV2)));
  EXPECT_FALSE(isCompatible(Variant::efficientV2_1, defaultConfiguration(Variant::fastV2)));
  // Input frames are what counts, not how they are split.
  SortformerConfig shifted = defaultConfiguration(Variant::fastV2);
  shifted.chunkLen += 1;
  shifted.chunkRightContext -= 1;
  // Moving one frame from the right context into the chunk keeps their sum the same, and the sum
  // is what compatibility compares.
  EXPECT_TRUE(isCompatible(Variant::fastV2, shifted));
  for (Variant v : allVariants()) {
    SortformerConfig other = defaultConfiguration(v);
    EXPECT_TRUE(isCompatible(v, other));
    other.spkcacheLen = 187;
    // A speaker cache length of 187 matches no variant's configuration, so the cache length is
    // part of every compatibility check.
    for (Variant w : allVariants()) EXPECT_FALSE(isCompatible(w, other));
  }
}

TEST(ModelNamesTests, LsEendNamesAndSteps) {
  using namespace LSEEND;
  // 0 and 6 are outside the accepted step values, and 5 maps to the 500 ms step.
  EXPECT_EQ(stepSizeFromRawValue(0), std::nullopt);
  EXPECT_EQ(stepSizeFromRawValue(6), std::nullopt);
  EXPECT_EQ(stepSizeFromRawValue(5), StepSize::step500ms);
  EXPECT_EQ(description(StepSize::step300ms), "300ms");
  // The bare name has neither the step directory nor the extension. fileName adds both.
  EXPECT_EQ(name(Variant::ami, StepSize::step300ms), "ls_eend_ami_300ms");
  EXPECT_EQ(fileName(Variant::ami, StepSize::step300ms), "300ms/ls_eend_ami_300ms.mlmodelc");
  EXPECT_EQ(defaultBundle(), bundle(Variant::dihard3, StepSize::step100ms));
  // The default bundle is the single dihard3 100 ms file, in a one-element vector.
  EXPECT_EQ(defaultBundle(), std::vector<std::string>{"100ms/ls_eend_dih3_100ms.mlmodelc"});
  EXPECT_EQ(repo(Variant::callhome), Repo::lseendCallHome);
  EXPECT_EQ(description(Variant::dihard2), "ls_eend_dih2");
}

TEST(ModelNamesTests, VoiceSets) {
  using PocketTTS::requiredModels;
  // On the ane placement the precision makes no difference to the file set.
  EXPECT_EQ(requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane),
            requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::ane));
  const ModelNameSet int8 = requiredModels(PocketTtsPrecision::int8);
  // With int8 precision and the default placement, the step model is the v2 file. The repository
  // look-up with variant "int8" still lists the plain flowlm_step file.
  EXPECT_TRUE(int8.contains("flowlm_stepv2.mlmodelc"));
  EXPECT_FALSE(int8.contains("flowlm_step.mlmodelc"));
  EXPECT_EQ(requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState),
            (ModelNameSet{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}));
  // Calling with no arguments gives the fp16 gpu set.
  EXPECT_EQ(PocketTTS::requiredModels(), requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu));

  // 100 is not one of the 64, 128 or 256 buckets, so it selects no bucket models, just as the
  // "t100" variant falls back to the default set.
  EXPECT_TRUE(StyleTTS2::bucketModels(100).empty());
  EXPECT_EQ(StyleTTS2::allModels().size(), 14u);
  EXPECT_EQ(KokoroAne::requiredModelsZh().size(), 10u);
  EXPECT_EQ(KokoroAne::requiredModels().size(), 9u);

  using Supertonic3::vectorEstimatorFileFor;
  using Supertonic3::vectorEstimatorName;
  // An optional length becomes an "_L" part and an optional precision a suffix after it.
  EXPECT_EQ(vectorEstimatorName(std::nullopt, std::nullopt), "VectorEstimator");
  EXPECT_EQ(vectorEstimatorName(std::nullopt, 256), "VectorEstimator_L256");
  EXPECT_EQ(vectorEstimatorName("int8", 256), "VectorEstimator_L256_int8");
  // Only the plain estimator sits at the top level. Any precision or length moves the file under
  // VectorEstimatorVariants/.
  EXPECT_EQ(vectorEstimatorFileFor(std::nullopt, std::nullopt), "VectorEstimator.mlmodelc");
  EXPECT_EQ(vectorEstimatorFileFor("int8", std::nullopt), "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc");
  EXPECT_EQ(vectorEstimatorFileFor(std::nullopt, 128), "VectorEstimatorVariants/VectorEstimator_L128.mlmodelc");
  EXPECT_EQ(Supertonic3::requiredFiles().size(), 6u);
  EXPECT_EQ(Supertonic3::requiredFiles(std::nullopt), Supertonic3::requiredFiles());
}

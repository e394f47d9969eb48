#pragma once

#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsModelPlacement.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsPrecision.hpp"
#include "Sonavek/Unified/UnifiedEncoderPrecision.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek {

/// A set of model names: paths relative to a model folder. A name ending in
/// ".mlmodelc" or ".mlpackage" is a folder on disk, as are "constants_bin",
/// "VectorEstimatorVariants" and the step folders of LS-EEND; names ending in
/// ".json" or ".bin" are plain files.
using ModelNameSet = std::set<std::string>;

struct SortformerConfig;

/// The file names of every model set, one namespace per model family, and the
/// sets of names that must be present before a model folder counts as
/// complete. Stored sets are built once on first use (thread-safe) and shared;
/// the members documented as computed build a fresh value on every call.
namespace ModelNames {

// ---------------------------------------------------------------------------
// Recognition families

/// Parakeet TDT batch model sets (`parakeetV2`, `parakeetV3`, `parakeetTdtCtc110m`).
namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
/// Preprocessor, encoder, decoder and joint; neither the vocabulary nor the CTC head.
const ModelNameSet& requiredModels();
/// The model set whose encoder is fused into the preprocessor.
const ModelNameSet& requiredModelsFused();
/// Preprocessor, the precision's encoder, decoder and the v3 joint (computed).
ModelNameSet requiredModelsV3(ParakeetEncoderPrecision precision);
/// The vocabulary file of a repository: "parakeet_vocab.json" for every one.
std::string_view vocabulary(Repo repo);
}  // namespace ASR

/// Parakeet TDT Japanese (`parakeetJa`).
namespace TDTJa {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace TDTJa

/// Parakeet CTC models of keyword spotting (`parakeetCtc110m`, `parakeetCtc06b`).
namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
const ModelNameSet& requiredModels();
}  // namespace CTC

/// The end-of-utterance streaming recogniser (the three `parakeetEou…` cases).
namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace ParakeetEOU

/// The English Nemotron streaming recogniser (the three `nemotronStreaming…` cases).
namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
/// Names the 8-bit encoder inside the folder "encoder", not "encoder.mlmodelc".
const ModelNameSet& requiredModels();
}  // namespace NemotronStreaming

/// The multilingual Nemotron streaming recogniser (`nemotronMultilingual`).
/// It has no set of its own: `getRequiredModelNames` holds its required names.
namespace NemotronMultilingualStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
}  // namespace NemotronMultilingualStreaming

/// The Parakeet Unified recogniser (`parakeetUnified`).
namespace ParakeetUnified {
inline constexpr std::string_view streamingEncoderInt8File =
    "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr std::string_view streamingEncoderFp16File =
    "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile =
    "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";
/// "parakeet_unified_encoder_streaming_" + suffix + "_int8.mlmodelc" (int8) or ".mlmodelc" (fp16).
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision);
/// Decoder, joint, vocabulary and metadata; plus the offline encoder when the
/// variant begins with "offline" (the fp16 one when it also ends with "fp16").
/// The streaming encoder is never named: its context suffix is not in the variant.
ModelNameSet requiredModels(std::optional<std::string_view> variant);
}  // namespace ParakeetUnified

/// The SenseVoice Small recogniser (`senseVoiceSmall`).
namespace SenseVoice {
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view encoder = "SenseVoiceSmall";
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const ModelNameSet& requiredModels();
/// The preprocessor and the encoder of the precision: "int8" and "fp32"
/// exactly choose their builds; anything else, or none, the plain one.
ModelNameSet requiredModels(std::optional<std::string_view> precision);
}  // namespace SenseVoice

/// The Paraformer Chinese recogniser (`paraformerLargeZh`).
namespace ParaformerZh {
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view encoder = "ParaformerEncoder";
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
/// All six model files (both precisions of encoder and decoder).
const ModelNameSet& requiredModels();
}  // namespace ParaformerZh

/// The Cohere recogniser (`cohereTranscribeCoreml`).
namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile =
    "cohere_decoder_cache_external_v2.mlmodelc";
const ModelNameSet& requiredModels();
const ModelNameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

/// The voice activity detector (`vad`).
namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace VAD

// ---------------------------------------------------------------------------
// Diarization families

/// The online diarizer (`diarizer`).
namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace Diarizer

/// The offline diarizer (`diarizer` under the variant "offline").
namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
const ModelNameSet& requiredModels();
}  // namespace OfflineDiarizer

/// The Sortformer diarizer (`sortformer`, every variant in every precision).
namespace Sortformer {

enum class ModelPrecision { fp16, palettized };
const std::array<ModelPrecision, 2>& allModelPrecisions();
std::string_view rawValue(ModelPrecision precision);
/// Exact match of "fp16" or "palettized", otherwise none.
std::optional<ModelPrecision> modelPrecisionFromRawValue(std::string_view raw);
/// "v3/fp16" or "v3/palettized".
std::string_view subdirectory(ModelPrecision precision);

enum class Variant { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1, efficientV2_1 };
const std::array<Variant, 7>& allVariants();
std::string_view name(Variant variant);
/// subdirectory + "/" + name + ".mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
/// The settings the variant's model was built for (fp16).
SortformerConfig defaultConfiguration(Variant variant);
/// Whether `config` fits the variant's model: the same input frames per chunk,
/// the same FIFO length and a speaker cache of 188.
bool isCompatible(Variant variant, const SortformerConfig& config);

inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";
/// The seven fp16 bundles in declaration order (computed).
std::vector<std::string> requiredModels();

std::string bundle(Variant variant);
std::string bundle(Variant variant, ModelPrecision precision);
/// None when the configuration names no variant.
std::optional<std::string> bundle(const SortformerConfig& config);
std::string offlineBundle(ModelPrecision precision);

}  // namespace Sortformer

/// The LS-EEND diarizer (the four `lseend…` cases).
namespace LSEEND {

enum class Variant { ami, callhome, dihard2, dihard3 };
const std::array<Variant, 4>& allVariants();
/// "ls_eend_ami", "ls_eend_ch", "ls_eend_dih2", "ls_eend_dih3".
std::string_view name(Variant variant);
inline std::string_view description(Variant variant) { return name(variant); }
Repo repo(Variant variant);

/// Model step in units of 100 ms.
enum class StepSize { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
const std::array<StepSize, 5>& allStepSizes();
inline int rawValue(StepSize step) { return static_cast<int>(step); }
/// 1 to 5, anything else none.
std::optional<StepSize> stepSizeFromRawValue(int raw);
/// "100ms" … "500ms".
std::string description(StepSize step);

/// name + "_" + step, for example "ls_eend_ami_300ms".
std::string name(Variant variant, StepSize step);
/// step + "/" + name + "_" + step + ".mlmodelc", for example "300ms/ls_eend_ami_300ms.mlmodelc".
std::string fileName(Variant variant, StepSize step);
std::vector<std::string> bundle(Variant variant, StepSize step);

inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
std::vector<std::string> defaultBundle();
/// All 20 step models of all four variants, variants outer, steps inner (computed).
std::vector<std::string> requiredModels();

}  // namespace LSEEND

// ---------------------------------------------------------------------------
// Speech synthesis families

/// The Kokoro voice on the Neural Engine (`kokoroAne`, `kokoroAneZh`, `kokoroAneJa`).
namespace KokoroAne {
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
/// The seven stage models.
const ModelNameSet& requiredCoreMLModels();
/// The stages, the vocabulary and the English voice (computed).
ModelNameSet requiredModels();
/// The stages, the vocabulary, the Mandarin voice and its G2PW model (computed).
ModelNameSet requiredModelsZh();
/// The stages, the vocabulary and the Japanese voice (computed).
ModelNameSet requiredModelsJa();
}  // namespace KokoroAne

/// The English grapheme-to-phoneme models of the synthesis front end (`kokoro`).
namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const ModelNameSet& requiredModels();
}  // namespace G2P

/// The multilingual grapheme-to-phoneme model (`multilingualG2p`).
namespace MultilingualG2P {
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
const ModelNameSet& requiredModels();
}  // namespace MultilingualG2P

/// The PocketTTS voice (`pocketTts`).
namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condPrefill = "cond_prefill";
inline constexpr std::string_view condPrefillAne = "cond_prefill_ane";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowlmStepAne = "flowlm_step_ane";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
inline constexpr std::string_view pocketState = "pocket_state";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
inline constexpr std::string_view condPrefillAneFile = "cond_prefill_ane.mlmodelc";
inline constexpr std::string_view flowlmStepFile = "flowlm_step.mlmodelc";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr std::string_view pocketStateFile = "pocket_state.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
/// The folder of the voice's constant tensors and tokenizer.
inline constexpr std::string_view constantsBinDir = "constants_bin";
/// Function names inside the stateful model "pocket_state.mlmodelc".
namespace StateFunction {
inline constexpr std::string_view writeState = "write_state";
inline constexpr std::string_view prefill = "prefill";
inline constexpr std::string_view generate = "generate";
}  // namespace StateFunction
/// The flow-LM step file of a precision: "flowlm_step.mlmodelc" (fp16) or
/// "flowlm_stepv2.mlmodelc" (int8).
std::string_view flowlmStepFileForPrecision(PocketTtsPrecision precision);
/// The GPU placement in fp16.
const ModelNameSet& requiredModels();
ModelNameSet requiredModels(PocketTtsPrecision precision,
                            PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu);
}  // namespace PocketTTS

/// The StyleTTS2 voice (`styletts2`).
namespace StyleTTS2 {
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
// Token-length buckets.
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
/// The eight model files.
const ModelNameSet& requiredModels();
/// The eight model files and the six bucket files.
const ModelNameSet& allModels();
/// The two files of bucket 64, 128 or 256; empty for any other number.
ModelNameSet bucketModels(int t);
}  // namespace StyleTTS2

/// The Supertonic-3 voice (`supertonic3`).
namespace Supertonic3 {
inline constexpr std::string_view textEncoder = "TextEncoder";
inline constexpr std::string_view durationPredictor = "DurationPredictor";
inline constexpr std::string_view vectorEstimator = "VectorEstimator";
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view textEncoderFile = "TextEncoder.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor.mlmodelc";
inline constexpr std::string_view vectorEstimatorFile = "VectorEstimator.mlmodelc";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
inline constexpr std::array<int, 3> aneBuckets{128, 256, 512};
/// The four model files.
const ModelNameSet& requiredModels();
const ModelNameSet& sharedModelFiles();
const ModelNameSet& companionFiles();
/// The four model files and the two companion files.
const ModelNameSet& requiredFiles();
/// "VectorEstimator", then "_L" + bucket when given, then "_" + suffix when given.
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket);
/// The name + ".mlmodelc", inside "VectorEstimatorVariants/" unless both are absent.
std::string vectorEstimatorFileFor(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket);
/// The shared models and companion files plus the vector estimator(s) of the
/// variant: "dyn-X" one dynamic build, "ane-X" one build per Neural Engine
/// bucket, anything else (or none) the plain "VectorEstimator.mlmodelc".
ModelNameSet requiredFiles(std::optional<std::string_view> veVariant);
}  // namespace Supertonic3

// ---------------------------------------------------------------------------

/// The names that must be present in a repository's cache folder before its
/// model set counts as complete. `variant` is read only by the repositories
/// that have variants, and compared exactly (letter case matters).
ModelNameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant = std::nullopt);

}  // namespace ModelNames
}  // namespace sonavek

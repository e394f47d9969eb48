/*
 * Holds the catalogue of model file names for the diarizers, Sortformer, LSEEND and the
 * speech-synthesis families, and derives bundle paths from variant, precision and step size. Fixed
 * sets live in function-local statics, which are built once on the first call and returned by
 * reference. Sets that depend on arguments are rebuilt on each call and returned by value.
 * Sortformer facts come from one constant table read through row(). Both defaultConfiguration and
 * isCompatible read it, so they agree on each variant's chunk and FIFO sizes.
 */
#include "Sonavek/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"

#include <cstddef>
#include <initializer_list>

namespace sonavek::ModelNames {

namespace {
// Collects the listed names into a fresh set. Every family below builds its sets with this helper
// or with joined.
ModelNameSet setOfNames(std::initializer_list<std::string_view> names) {
  ModelNameSet out;
  for (std::string_view n : names) out.emplace(n);
  return out;
}

// Copies base and adds the extra names to the copy. Base is left unchanged, so a cached static set
// can serve as the base.
ModelNameSet joined(const ModelNameSet& base, std::initializer_list<std::string_view> more) {
  ModelNameSet out = base;
  for (std::string_view n : more) out.emplace(n);
  return out;
}
}  // namespace

// Diarizer, OfflineDiarizer -----------------------------------------------------

const ModelNameSet& Diarizer::requiredModels() {
  // Initialized once, on the first call, and shared by every later caller.
  static const ModelNameSet set = setOfNames({segmentationFile, embeddingFile});
  return set;
}

const ModelNameSet& OfflineDiarizer::requiredModels() {
  static const ModelNameSet set = setOfNames({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
  return set;
}

// Sortformer ------------------------------------------------------------------

namespace Sortformer {

namespace {
// One row per Sortformer variant: its bundle name and the sizes that model takes.
struct VariantRow {
  Variant variant;
  std::string_view name;
  int64_t chunkLen;
  int64_t chunkRightContext;
  int64_t fifoLen;
  int64_t spkcacheUpdatePeriod;
};

// clang-format off
constexpr VariantRow variantRows[] = {
  // variant                   name                          chunkLen  chunkRightContext  fifoLen  spkcacheUpdatePeriod
  {Variant::fastV2,          "Sortformer_v2",                    6,         7,            40,        31},
  {Variant::fastV2_1,        "Sortformer_v2.1",                  6,         7,            40,        31},
  {Variant::balancedV2,      "SortformerNvidiaLow_v2",           6,         7,           188,       144},
  {Variant::balancedV2_1,    "SortformerNvidiaLow_v2.1",         6,         7,           188,       144},
  {Variant::highContextV2,   "SortformerNvidiaHigh_v2",        340,        40,            40,       340},
  {Variant::highContextV2_1, "SortformerNvidiaHigh_v2.1",      340,        40,            40,       340},
  {Variant::efficientV2_1,   "SortformerEfficient_v2.1",        25,         7,            40,        31},
};
// clang-format on

constexpr int64_t defaultSubsamplingFactor = 8;
// Left context and speaker-cache length are the same for every variant, so they sit outside the
// table.
constexpr int64_t defaultChunkLeftContext = 1;
constexpr int64_t requiredSpkcacheLen = 188;

// Indexes the table by the enum's numeric value, so the rows must follow the order of the Variant
// enumerators. The rows are listed in the same order as allVariants.
const VariantRow& row(Variant v) { return variantRows[static_cast<size_t>(v)]; }
}  // namespace

const std::array<ModelPrecision, 2>& allModelPrecisions() {
  static constexpr std::array<ModelPrecision, 2> all{ModelPrecision::fp16, ModelPrecision::palettized};
  return all;
}

// Any precision other than palettized yields fp16.
std::string_view rawValue(ModelPrecision precision) {
  return precision == ModelPrecision::palettized ? "palettized" : "fp16";
}

// Inverse of rawValue, using an exact, case-sensitive comparison. An unknown string yields nothing
// rather than a default.
std::optional<ModelPrecision> modelPrecisionFromRawValue(std::string_view raw) {
  for (ModelPrecision p : allModelPrecisions()) {
    if (rawValue(p) == raw) return p;
  }
  return std::nullopt;
}

// Both precisions live under v3, so fp16 bundles resolve under v3/fp16.
std::string_view subdirectory(ModelPrecision precision) {
  return precision == ModelPrecision::palettized ? "v3/palettized" : "v3/fp16";
}

const std::array<Variant, 7>& allVariants() {
  static constexpr std::array<Variant, 7> all{Variant::fastV2,        Variant::fastV2_1,        Variant::balancedV2,
                                              Variant::balancedV2_1,  Variant::highContextV2,   Variant::highContextV2_1,
                                              Variant::efficientV2_1};
  return all;
}

std::string_view name(Variant variant) { return row(variant).name; }

// For example, balancedV2 with palettized gives v3/palettized/SortformerNvidiaLow_v2.mlmodelc.
std::string fileName(Variant variant, ModelPrecision precision) {
  std::string out(subdirectory(precision));
  out += '/';
  out += name(variant);
  out += ".mlmodelc";
  return out;
}

// Fills every field. Precision starts as fp16, chunkLen, chunkRightContext, fifoLen and the cache
// update period come from the variant's row, and the rest are the same for every variant.
SortformerConfig defaultConfiguration(Variant variant) {
  const VariantRow& r = row(variant);
  SortformerConfig c;
  c.modelVariant = variant;
  c.precision = ModelPrecision::fp16;
  c.numSpeakers = 4;
  c.preEncoderDims = 512;
  c.subsamplingFactor = defaultSubsamplingFactor;
  c.chunkLen = r.chunkLen;
  c.chunkLeftContext = defaultChunkLeftContext;
  c.chunkRightContext = r.chunkRightContext;
  c.fifoLen = r.fifoLen;
  c.spkcacheLen = requiredSpkcacheLen;
  c.spkcacheUpdatePeriod = r.spkcacheUpdatePeriod;
  c.spkcacheSilFramesPerSpk = 3;
  c.debugMode = false;
  c.sampleRate = 16000;
  c.melWindow = 400;
  c.melStride = 160;
  c.melFeatures = 128;
  c.silenceThreshold = 0.2f;
  c.predScoreThreshold = 0.25f;
  c.scoresBoostLatest = 0.05f;
  c.strongBoostRate = 0.75f;
  c.weakBoostRate = 1.5f;
  c.minPosScoresRate = 0.5f;
  c.maxIndex = 99999;
  return c;
}

// Compares total input frames rather than each context on its own. The sum of chunk, left and
// right context times the subsampling factor must equal the model's: 8 × (6 + 1 + 7) = 112 for
// fastV2, and 8 × (340 + 1 + 40) = 3048 for highContextV2. A config that splits 112 differently
// still passes. The FIFO length must match exactly, and the speaker cache must be 188.
bool isCompatible(Variant variant, const SortformerConfig& config) {
  const VariantRow& r = row(variant);
  const int64_t configFrames =
      (config.chunkLen + config.chunkLeftContext + config.chunkRightContext) * config.subsamplingFactor;
  const int64_t modelFrames =
      defaultSubsamplingFactor * (r.chunkLen + defaultChunkLeftContext + r.chunkRightContext);
  return configFrames == modelFrames && config.fifoLen == r.fifoLen && config.spkcacheLen == requiredSpkcacheLen;
}

// Lists the fp16 bundle of all seven variants, in allVariants order. Palettized bundles are not
// included.
std::vector<std::string> requiredModels() {
  std::vector<std::string> out;
  for (Variant v : allVariants()) out.push_back(fileName(v, ModelPrecision::fp16));
  return out;
}

// Without a precision, the fp16 bundle is chosen.
std::string bundle(Variant variant) { return fileName(variant, ModelPrecision::fp16); }
std::string bundle(Variant variant, ModelPrecision precision) { return fileName(variant, precision); }

// Returns nothing when the config names no variant. Otherwise the config's own precision picks the
// subdirectory.
std::optional<std::string> bundle(const SortformerConfig& config) {
  if (!config.modelVariant) return std::nullopt;
  return fileName(*config.modelVariant, config.precision);
}

// Same layout as fileName, but with the offline model name in place of a variant's name.
std::string offlineBundle(ModelPrecision precision) {
  std::string out(subdirectory(precision));
  out += '/';
  out += offlineModelName;
  out += ".mlmodelc";
  return out;
}

}  // namespace Sortformer

// LSEEND ----------------------------------------------------------------------

namespace LSEEND {

const std::array<Variant, 4>& allVariants() {
  static constexpr std::array<Variant, 4> all{Variant::ami, Variant::callhome, Variant::dihard2, Variant::dihard3};
  return all;
}

// Returns an empty name for a value outside the four enumerators.
std::string_view name(Variant variant) {
  switch (variant) {
    case Variant::ami: return "ls_eend_ami";
    case Variant::callhome: return "ls_eend_ch";
    case Variant::dihard2: return "ls_eend_dih2";
    case Variant::dihard3: return "ls_eend_dih3";
  }
  return {};
}

// A value outside the four enumerators falls back to lseendDihard3.
Repo repo(Variant variant) {
  switch (variant) {
    case Variant::ami: return Repo::lseendAmi;
    case Variant::callhome: return Repo::lseendCallHome;
    case Variant::dihard2: return Repo::lseendDihard2;
    case Variant::dihard3: return Repo::lseendDihard3;
  }
  return Repo::lseendDihard3;
}

const std::array<StepSize, 5>& allStepSizes() {
  static constexpr std::array<StepSize, 5> all{StepSize::step100ms, StepSize::step200ms, StepSize::step300ms,
                                               StepSize::step400ms, StepSize::step500ms};
  return all;
}

// Accepts 1 through 5 and casts directly, relying on the StepSize values being 1 to 5. A raw value
// of 0 or 6 yields nothing.
std::optional<StepSize> stepSizeFromRawValue(int raw) {
  if (raw < 1 || raw > 5) return std::nullopt;
  return static_cast<StepSize>(raw);
}

// A raw step of 3 gives 300ms.
std::string description(StepSize step) { return std::to_string(rawValue(step) * 100) + "ms"; }

std::string name(Variant variant, StepSize step) {
  return std::string(name(variant)) + "_" + description(step);
}

// For example, callhome at step 2 gives 200ms/ls_eend_ch_200ms.mlmodelc.
std::string fileName(Variant variant, StepSize step) {
  return description(step) + "/" + name(variant, step) + ".mlmodelc";
}

std::vector<std::string> bundle(Variant variant, StepSize step) { return {fileName(variant, step)}; }

std::vector<std::string> defaultBundle() { return bundle(defaultVariant, defaultStep); }

// Four variants times five steps gives 20 names, grouped by variant.
std::vector<std::string> requiredModels() {
  std::vector<std::string> out;
  for (Variant v : allVariants()) {
    for (StepSize s : allStepSizes()) out.push_back(fileName(v, s));
  }
  return out;
}

}  // namespace LSEEND

// KokoroAne, G2P, MultilingualG2P ------------------------------------------------

const ModelNameSet& KokoroAne::requiredCoreMLModels() {
  static const ModelNameSet set = setOfNames({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
  return set;
}

// Adds the vocabulary and default voice to the seven shared Core ML models. The result is built
// anew on each call.
ModelNameSet KokoroAne::requiredModels() { return joined(requiredCoreMLModels(), {vocab, defaultVoiceFile}); }

// The Chinese set also needs its own voice file and a g2pw model.
ModelNameSet KokoroAne::requiredModelsZh() {
  return joined(requiredCoreMLModels(), {vocab, defaultVoiceFileZh, g2pwModelZh});
}

ModelNameSet KokoroAne::requiredModelsJa() { return joined(requiredCoreMLModels(), {vocab, defaultVoiceFileJa}); }

const ModelNameSet& G2P::requiredModels() {
  static const ModelNameSet set = setOfNames({encoderFile, decoderFile, vocabularyFile});
  return set;
}

const ModelNameSet& MultilingualG2P::requiredModels() {
  static const ModelNameSet set = setOfNames({encoderFile, decoderFile});
  return set;
}

// PocketTTS -------------------------------------------------------------------

std::string_view PocketTTS::flowlmStepFileForPrecision(PocketTtsPrecision precision) {
  // Only int8 selects the V2 step file; every other precision uses the plain one.
  return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : flowlmStepFile;
}

const ModelNameSet& PocketTTS::requiredModels() {
  // The argument-free form caches the fp16 set for GPU placement.
  static const ModelNameSet set = requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
  return set;
}

// Precision matters only for GPU placement. The ane set names fixed ANE files, and aneState
// replaces the prefill, step and decoder models with one state file. A value outside the
// enumerators yields an empty set.
ModelNameSet PocketTTS::requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
  switch (placement) {
    case PocketTtsModelPlacement::gpu:
      return setOfNames({condPrefillFile, flowlmStepFileForPrecision(precision), flowDecoderFusedFile, mimiDecoderFile,
                    constantsBinDir});
    case PocketTtsModelPlacement::ane:
      return setOfNames({condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
    case PocketTtsModelPlacement::aneState:
      return setOfNames({pocketStateFile, mimiDecoderFile, constantsBinDir});
  }
  return {};
}

// StyleTTS2 -------------------------------------------------------------------

const ModelNameSet& StyleTTS2::requiredModels() {
  static const ModelNameSet set =
      setOfNames({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
             fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
  return set;
}

// Adds the bert and diffusion sampler files of the 64, 128 and 256 buckets to the required set.
const ModelNameSet& StyleTTS2::allModels() {
  static const ModelNameSet set =
      joined(requiredModels(), {bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                                fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File});
  return set;
}

// Only 64, 128 and 256 are buckets. Any other t gives an empty set, not the required set.
ModelNameSet StyleTTS2::bucketModels(int t) {
  switch (t) {
    case 64: return setOfNames({bertT64File, fusedDiffusionSamplerT64File});
    case 128: return setOfNames({bertT128File, fusedDiffusionSamplerT128File});
    case 256: return setOfNames({bertT256File, fusedDiffusionSamplerT256File});
    default: return {};
  }
}

// Supertonic3 -----------------------------------------------------------------

const ModelNameSet& Supertonic3::requiredModels() {
  static const ModelNameSet set = setOfNames({textEncoderFile, durationPredictorFile, vectorEstimatorFile, vocoderFile});
  return set;
}

// The vector estimator is left out here because requiredFiles chooses it per variant.
const ModelNameSet& Supertonic3::sharedModelFiles() {
  static const ModelNameSet set = setOfNames({textEncoderFile, durationPredictorFile, vocoderFile});
  return set;
}

const ModelNameSet& Supertonic3::companionFiles() {
  static const ModelNameSet set = setOfNames({configFile, unicodeIndexerFile});
  return set;
}

const ModelNameSet& Supertonic3::requiredFiles() {
  static const ModelNameSet set = joined(requiredModels(), {configFile, unicodeIndexerFile});
  return set;
}

// The bucket tag comes before the precision suffix, so bucket 128 with suffix q gives the base
// name followed by _L128_q.
std::string Supertonic3::vectorEstimatorName(std::optional<std::string_view> precisionSuffix,
                                             std::optional<int> bucket) {
  std::string out(vectorEstimator);
  if (bucket) out += "_L" + std::to_string(*bucket);
  if (precisionSuffix) {
    out += '_';
    out += *precisionSuffix;
  }
  return out;
}

// Only the plain estimator stays at the top level. Any suffix or bucket moves the file under
// variantsSubdir.
std::string Supertonic3::vectorEstimatorFileFor(std::optional<std::string_view> precisionSuffix,
                                                std::optional<int> bucket) {
  std::string out = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
  if (precisionSuffix || bucket) out = std::string(variantsSubdir) + "/" + out;
  return out;
}

// A dyn- variant adds one estimator named by the text after the prefix, with no bucket tag. An
// ane- variant adds one estimator per entry of aneBuckets with that suffix. Anything else,
// including an absent variant, adds the default estimator. substr on a string shorter than four
// characters yields the whole string, so short or unprefixed values fall to the default.
ModelNameSet Supertonic3::requiredFiles(std::optional<std::string_view> veVariant) {
  ModelNameSet out = sharedModelFiles();
  out.insert(companionFiles().begin(), companionFiles().end());
  const std::string variants = std::string(variantsSubdir) + "/";
  if (veVariant && veVariant->substr(0, 4) == "dyn-") {
    out.insert(variants + std::string(vectorEstimator) + "_" + std::string(veVariant->substr(4)) + ".mlmodelc");
  } else if (veVariant && veVariant->substr(0, 4) == "ane-") {
    const std::string_view suffix = veVariant->substr(4);
    for (int bucket : aneBuckets) out.insert(variants + vectorEstimatorName(suffix, bucket) + ".mlmodelc");
  } else {
    out.emplace(vectorEstimatorFile);
  }
  return out;
}

}  // namespace sonavek::ModelNames

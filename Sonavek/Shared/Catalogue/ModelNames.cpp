/*
 * Lists the files each speech-recognition and VAD family needs, and resolves a repository plus an
 * optional variant string to the set of names to fetch. Fixed sets are function-local statics
 * built once, while variant-dependent ones are rebuilt on each call. getRequiredModelNames returns
 * the chosen set by value, so callers own their result.
 */
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"

#include <initializer_list>

namespace sonavek::ModelNames {

namespace {
// Collects the given names into a new set.
ModelNameSet setOf(std::initializer_list<std::string_view> names) {
  ModelNameSet out;
  for (std::string_view n : names) out.emplace(n);
  return out;
}

// substr clamps to the string's length, so a string shorter than the prefix simply fails the
// comparison.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
// The size check comes first so that s.size() - suffix.size() cannot wrap around.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

// ASR ------------------------------------------------------------------------

const ModelNameSet& ASR::requiredModels() {
  static const ModelNameSet set = setOf({preprocessorFile, encoderFile, decoderFile, jointFile});
  return set;
}

// The fused form has no separate encoder file.
const ModelNameSet& ASR::requiredModelsFused() {
  static const ModelNameSet set = setOf({preprocessorFile, decoderFile, jointFile});
  return set;
}

// Uses the V3 joint and an encoder file chosen by precision.
ModelNameSet ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
  return setOf({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}

// Every repo shares one vocabulary file, so the argument is ignored.
std::string_view ASR::vocabulary(Repo) { return vocabularyFile; }

// Other recognition families -------------------------------------------------

const ModelNameSet& TDTJa::requiredModels() {
  static const ModelNameSet set = setOf({preprocessorFile, encoderFile, decoderFile, jointFile});
  return set;
}

const ModelNameSet& CTC::requiredModels() {
  static const ModelNameSet set = setOf({melSpectrogramPath, audioEncoderPath});
  return set;
}

const ModelNameSet& ParakeetEOU::requiredModels() {
  static const ModelNameSet set = setOf({encoderFile, decoderFile, jointFile, vocab});
  return set;
}

const ModelNameSet& NemotronStreaming::requiredModels() {
  static const ModelNameSet set =
      setOf({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
  return set;
}

// For example, int8 with suffix abc gives parakeet_unified_encoder_streaming_abc_int8.mlmodelc.
// Any other precision drops the _int8.
std::string ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision precision,
                                                  std::string_view contextSuffix) {
  std::string out = "parakeet_unified_encoder_streaming_";
  out += contextSuffix;
  out += precision == UnifiedEncoderPrecision::int8 ? "_int8.mlmodelc" : ".mlmodelc";
  return out;
}

std::string_view ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision precision) {
  return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}

// No encoder is listed unless the variant starts with offline. In that case a trailing fp16 picks
// the fp16 encoder, and anything else picks the int8 one.
ModelNameSet ParakeetUnified::requiredModels(std::optional<std::string_view> variant) {
  ModelNameSet out = setOf({decoderFile, jointDecisionFile, vocab, metadata});
  if (variant && startsWith(*variant, "offline")) {
    out.emplace(endsWith(*variant, "fp16") ? offlineEncoderFp16File : offlineEncoderInt8File);
  }
  return out;
}

const ModelNameSet& SenseVoice::requiredModels() {
  static const ModelNameSet set = setOf({preprocessorFile, encoderFile});
  return set;
}

// Comparing an empty optional with a string is false, so an absent or unknown precision keeps the
// default encoder.
ModelNameSet SenseVoice::requiredModels(std::optional<std::string_view> precision) {
  std::string_view encoder = encoderFile;
  if (precision == "int8") {
    encoder = encoderInt8File;
  } else if (precision == "fp32") {
    encoder = encoderFp32File;
  }
  return setOf({preprocessorFile, encoder});
}

// Lists both the full and the int8 files for the encoder and for the decoder.
const ModelNameSet& ParaformerZh::requiredModels() {
  static const ModelNameSet set = setOf(
      {preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
  return set;
}

const ModelNameSet& CohereTranscribe::requiredModels() {
  static const ModelNameSet set = setOf({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
  return set;
}

const ModelNameSet& CohereTranscribe::requiredModelsLegacy() {
  static const ModelNameSet set = setOf({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
  return set;
}

const ModelNameSet& VAD::requiredModels() {
  static const ModelNameSet set = setOf({sileroVadFile});
  return set;
}

// The look-up -----------------------------------------------------------------

namespace {
// Spelled out as literal names rather than through the family constants used elsewhere.
const ModelNameSet& nemotronMultilingualRequired() {
  static const ModelNameSet set =
      setOf({"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
             "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"});
  return set;
}

ModelNameSet fromList(const std::vector<std::string>& names) { return ModelNameSet(names.begin(), names.end()); }
}  // namespace

// Most repos ignore the variant. Where it is tested, comparing an absent variant with a string is
// false, so an absent variant takes the default branch.
ModelNameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> v) {
  switch (repo) {
    case Repo::vad:
      return VAD::requiredModels();
    case Repo::parakeetV3:
      // Only int4 selects the int4 encoder. Any other value, including an absent one, gives int8.
      return ASR::requiredModelsV3(v == "int4" ? ParakeetEncoderPrecision::int4 : ParakeetEncoderPrecision::int8);
    case Repo::parakeetV2:
      return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b:
      return CTC::requiredModels();
    case Repo::senseVoiceSmall:
      return SenseVoice::requiredModels(v);
    case Repo::paraformerLargeZh:
      return ParaformerZh::requiredModels();
    case Repo::parakeetJa:
      return TDTJa::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
    case Repo::parakeetEou1280:
      return ParakeetEOU::requiredModels();
    case Repo::nemotronStreaming2240:
    case Repo::nemotronStreaming1120:
    case Repo::nemotronStreaming560:
      return NemotronStreaming::requiredModels();
    case Repo::parakeetUnified:
      return ParakeetUnified::requiredModels(v);
    case Repo::nemotronMultilingual:
      return nemotronMultilingualRequired();
    case Repo::diarizer:
      return v == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro:
      // The plain kokoro repo maps to the G2P models.
      return G2P::requiredModels();
    case Repo::kokoroAne:
      return KokoroAne::requiredModels();
    case Repo::kokoroAneZh:
      return KokoroAne::requiredModelsZh();
    case Repo::kokoroAneJa:
      return KokoroAne::requiredModelsJa();
    case Repo::sortformer:
      // A given Sortformer variant is taken verbatim as the single name, whereas an LSEEND variant
      // below gets .mlmodelc appended.
      if (v) return ModelNameSet{std::string(*v)};
      return fromList(Sortformer::requiredModels());
    case Repo::lseendAmi:
    case Repo::lseendCallHome:
    case Repo::lseendDihard2:
    case Repo::lseendDihard3:
      if (v) return ModelNameSet{std::string(*v) + ".mlmodelc"};
      return fromList(LSEEND::requiredModels());
    case Repo::pocketTts:
      return PocketTTS::requiredModels();
    case Repo::multilingualG2p:
      return MultilingualG2P::requiredModels();
    case Repo::parakeetTdtCtc110m:
      return ASR::requiredModelsFused();
    case Repo::cohereTranscribeCoreml:
      return CohereTranscribe::requiredModels();
    case Repo::styletts2:
      if (v == "all") return StyleTTS2::allModels();
      if (v == "t64") return StyleTTS2::bucketModels(64);
      if (v == "t128") return StyleTTS2::bucketModels(128);
      if (v == "t256") return StyleTTS2::bucketModels(256);
      return StyleTTS2::requiredModels();
    case Repo::supertonic3:
      return Supertonic3::requiredFiles(v);
  }
  // Reached only for a value outside the enumerators.
  return {};
}

}  // namespace sonavek::ModelNames

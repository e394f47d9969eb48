/*
 * Loads the models of a streaming multilingual speech recogniser from one folder and warms them
 * up. loadModels reads and checks metadata.json first, then clears everything an earlier load
 * left, builds the mel extractors, and loads each model bundle through locateModelBundle, which
 * compiles a package once and caches the result beside it. Each model may take a compute-unit
 * override from an environment variable. Of the three fused decoder variants at most one is
 * loaded, in a fixed priority; the batched joint is loaded on its own. Tokenizer, states, forced
 * prefix, output backings, step buffers and warm-up then follow in a set order.
 */
#include "Sonavek/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <limits>

namespace sonavek {

namespace fs = std::filesystem;
using platform::ml::ArrayDataType;
using platform::ml::Model;
using platform::ml::ModelConfiguration;
using platform::ml::MultiArray;
using platform::ml::PredictionOptions;

namespace {

// A function-local static, so the mutex is built on first use whatever order static objects are
// initialised in.
std::mutex& nmlMoveMutex() {
  static std::mutex m;
  return m;
}
// Empty unless a test installs a hook; while it is empty, nmlMoveItem uses the file system.
StreamingNemotronMultilingualAsrManager::MoveItem& nmlMoveOverride() {
  static StreamingNemotronMultilingualAsrManager::MoveItem move;
  return move;
}

/// A rename, or (across file systems) a copy followed by removing the source.
void nmlMoveItem(const fs::path& from, const fs::path& to) {
  // The hook is copied under the lock and called outside it, so a long or re-entrant hook never
  // holds the mutex, and a concurrent setMoveItemForTesting cannot swap it mid-call.
  StreamingNemotronMultilingualAsrManager::MoveItem override;
  {
    std::lock_guard lock(nmlMoveMutex());
    override = nmlMoveOverride();
  }
  if (override) return override(from, to);
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  // Only a cross-device failure falls through to copy and remove; any other rename error is
  // thrown.
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("Could not move the item", from, to, ec);
  fs::copy(from, to, fs::copy_options::recursive);
  // A failure to remove the source lands in ec and is ignored, so a successful copy counts as a
  // move even if the source stays.
  fs::remove_all(from, ec);
}

// Saturates instead of wrapping: 5000000000 becomes 2147483647, and -5000000000 becomes INT32_MIN.
int32_t nmlNarrow32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

/// Removes the temporary folder a compile made (the parent of the compiled
/// model); the loaded model no longer needs its files.
void nmlRemoveTemporaryCopy(const fs::path& compiled) {
  // An empty path means no temporary copy was made; locateModelBundle clears it in that case.
  if (compiled.empty()) return;
  std::error_code ec;
  fs::remove_all(compiled.parent_path(), ec);
}

// A failed allocation becomes nullopt, so callers can treat every preallocated buffer as optional.
std::optional<MultiArray> nmlTryArray(const platform::ml::Shape& shape, ArrayDataType type) {
  try {
    return MultiArray(shape, type);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Installing an empty MoveItem restores the file-system behaviour.
void StreamingNemotronMultilingualAsrManager::setMoveItemForTesting(MoveItem move) {
  std::lock_guard lock(nmlMoveMutex());
  nmlMoveOverride() = std::move(move);
}

// makePredictionOptions skips outputs with these names, so they never get a preallocated backing.
const std::set<std::string>& StreamingNemotronMultilingualAsrManager::loopbackOutputNames() {
  static const std::set<std::string> names = {"h_out",          "c_out",         "cache_channel_out",
                                              "cache_time_out", "cache_len_out", "mel_cache_out"};
  return names;
}

// An unset variable returns base unchanged. A match is case-insensitive: "cpu_and_gpu" is
// uppercased to "CPU_AND_GPU" and selects cpuAndGPU. A match returns a fresh configuration with
// only computeUnits set, so no other field of base carries over. An unknown value logs a warning
// and returns base.
ModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(const std::string& name,
                                                                               const ModelConfiguration& base,
                                                                               const AppLogger& logger) {
  const std::optional<std::string> value = platform::env::get(name);
  if (!value) return base;
  const std::string upper = platform::text::uppercased(*value);
  struct Row {
    const char* value;
    platform::ml::ComputeUnits units;
  };
  static const Row table[] = {{"CPU", platform::ml::ComputeUnits::cpuOnly},
                              {"CPU_ONLY", platform::ml::ComputeUnits::cpuOnly},
                              {"CPU_AND_GPU", platform::ml::ComputeUnits::cpuAndGPU},
                              {"ALL", platform::ml::ComputeUnits::all},
                              {"CPU_AND_NE", platform::ml::ComputeUnits::cpuAndNeuralEngine}};
  for (const auto& row : table) {
    if (upper != row.value) continue;
    ModelConfiguration out;
    out.computeUnits = row.units;
    // The logged number is the enum's integer value, not its name.
    logger.info(name + "=" + upper + " \xE2\x86\x92 MLComputeUnits." + std::to_string(static_cast<int>(row.units)));
    return out;
  }
  logger.warning("Unknown value for " + name + ": " + upper + "; ignoring");
  return base;
}

// Preallocates a backing array for each multiArray output that is not a loopback name and whose
// shape is non-empty with every dimension at least 1; a shape such as {1, 0, 640} is skipped. A
// null model, or one with no output that qualifies, gives nullopt.
std::optional<PredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const std::shared_ptr<Model>& model) {
  if (!model) return std::nullopt;
  PredictionOptions options;
  for (const auto& output : model->modelDescription().outputs) {
    if (loopbackOutputNames().count(output.name) != 0) continue;
    if (output.type != platform::ml::FeatureType::multiArray) continue;
    if (output.shape.empty()) continue;
    if (std::any_of(output.shape.begin(), output.shape.end(), [](int64_t d) { return d < 1; })) continue;
    if (auto array = nmlTryArray(output.shape, output.dataType)) options.outputBackings.emplace(output.name, *array);
  }
  if (options.outputBackings.empty()) return std::nullopt;
  return options;
}

// Lookup order: the compiled bundle; then the package, which must exist or this throws; then a
// cached compile named after the package stem ("encoder.mlpackage" gives "encoder.mlmodelc"); and
// only then a fresh compile moved into that cache path.
fs::path StreamingNemotronMultilingualAsrManager::locateModelBundle(const fs::path& folder, const std::string& compiled,
                                                                   const std::string& uncompiled,
                                                                   fs::path& temporaryCopy) {
  // Cleared first, so it is non-empty only when the returned path is a temporary compile the
  // caller must remove after loading.
  temporaryCopy.clear();
  std::error_code ec;
  if (fs::exists(folder / compiled, ec)) return folder / compiled;
  const fs::path package = folder / uncompiled;
  if (!fs::exists(package, ec)) {
    throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " + folder.string());
  }
  const fs::path cacheUrl = folder / (fs::path(uncompiled).stem().string() + ".mlmodelc");
  if (fs::exists(cacheUrl, ec)) return cacheUrl;
  logger_.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
  const fs::path temp = platform::ml::compileModel(package);
  try {
    // A stale cache is removed first, so the move does not land on an existing directory.
    if (fs::exists(cacheUrl, ec)) fs::remove_all(cacheUrl);
    nmlMoveItem(temp, cacheUrl);
    // After a successful move the compiled bundle is gone, and this removes only the temporary
    // parent folder the compile left.
    nmlRemoveTemporaryCopy(temp);
    return cacheUrl;
  } catch (const std::exception& e) {
    const std::string detail = [&] {
      // File-system errors are reported by the message of their error code; any other exception by
      // what().
      if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) return fe->code().message();
      return std::string(e.what());
    }();
    logger_.warning("Could not cache compiled model next to .mlpackage (" + detail + "); using temp path.");
    // The caller loads from the temporary path and removes its parent folder afterwards.
    temporaryCopy = temp;
    return temp;
  }
}

// A failed allocation leaves encoderStepBuf_ and encoderProjStepBuf_ empty, while the two token
// buffers are assigned only on success. tokenLenBuf_ is preset to a length of 1.
void StreamingNemotronMultilingualAsrManager::makeStepBuffers() {
  encoderStepBuf_ = nmlTryArray({1, config_.encoderDim, 1}, ArrayDataType::float32);
  encoderProjStepBuf_ = nmlTryArray({1, 1, 640}, ArrayDataType::float32);
  if (auto token = nmlTryArray({1, 1}, ArrayDataType::int32)) tokenInputBuf_ = token;
  if (auto length = nmlTryArray({1}, ArrayDataType::int32)) {
    length->setValue(0, 1);
    tokenLenBuf_ = length;
  }
}

void StreamingNemotronMultilingualAsrManager::loadModels(const fs::path& folder) {
  // The whole load runs under actor_, so no session call can see a half-loaded manager.
  std::lock_guard lock(actor_);
  logger_.info("Loading Nemotron multilingual CoreML models from " + folder.string() + "...");
  const fs::path metadata = folder / "metadata.json";
  std::error_code ec;
  if (!fs::exists(metadata, ec)) {
    throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                     ". The multilingual variant requires it for prompt_dictionary and "
                                     "lang_tag_token_ids.");
  }
  // Metadata is parsed and its geometry checked before anything is cleared, so bad metadata throws
  // and leaves the earlier models in place.
  const NemotronMultilingualStreamingConfig loaded = NemotronMultilingualStreamingConfig::fromFile(metadata);
  loaded.checkGeometry();
  // Nothing of an earlier load survives, so a fused decoder of an old
  // variant can never run with this variant's encoder.
  clearModelsAndStates();
  config_ = loaded;
  // Decoding starts from the blank token.
  lastToken_ = nmlNarrow32(config_.blankIdx);
  // A language chosen before the load is looked up in the new prompt table.
  currentPromptId_ = nmlNarrow32(config_.promptId(currentLanguageCode_));
  logger_.info("Loaded multilingual config: " + std::to_string(config_.chunkMs) +
               "ms chunks, vocab=" + std::to_string(config_.vocabSize) + ", " + std::to_string(config_.numPrompts) +
               " prompts, default=" + std::to_string(config_.defaultPromptId));
  // Two independent extractors with the same feature count.
  melExtractor_.emplace(config_.melFeatures);
  prefetchMelExtractor_.emplace(config_.melFeatures);

  // The temporary compile, if there is one, is removed whether Model::load succeeds or throws; the
  // error is then rethrown.
  const auto loadOne = [&](const std::string& stem, const ModelConfiguration& configuration) {
    fs::path temporary;
    const fs::path url = locateModelBundle(folder, stem + ".mlmodelc", stem + ".mlpackage", temporary);
    try {
      auto model = Model::load(url, configuration);
      nmlRemoveTemporaryCopy(temporary);
      return model;
    } catch (...) {
      nmlRemoveTemporaryCopy(temporary);
      throw;
    }
  };
  // True if either bundle form exists; a file-system error counts as absent.
  const auto present = [&](const std::string& stem) {
    return fs::exists(folder / (stem + ".mlmodelc"), ec) || fs::exists(folder / (stem + ".mlpackage"), ec);
  };

  // The encoder is required: loadOne throws if neither bundle exists. A description that lists
  // states marks it as stateful, and such an encoder gets a state object.
  encoder_ = loadOne("encoder", computeUnitOverride("SONAVEK_ENCODER_CU", mlConfiguration_, logger_));
  if (!encoder_->modelDescription().states.empty()) {
    encoderState_ = encoder_->makeState();
    logger_.info("Loaded stateful encoder (MLState cache) \xE2\x80\x94 using ANE-resident cache path");
  }
  if (present("decoder")) decoder_ = loadOne("decoder", computeUnitOverride("SONAVEK_DECODER_CU", mlConfiguration_, logger_));
  if (present("joint")) joint_ = loadOne("joint", computeUnitOverride("SONAVEK_JOINT_CU", mlConfiguration_, logger_));
  // At most one fused decoder is loaded, in priority order: decoder_joint_argmax, then
  // decoder_joint_noencproj, then decoder_joint. The last two take mlConfiguration_ with no
  // environment override.
  if (present("decoder_joint_argmax")) {
    decoderJointArgmax_ =
        loadOne("decoder_joint_argmax", computeUnitOverride("SONAVEK_DECODERJOINT_CU", mlConfiguration_, logger_));
    logger_.info("Loaded decoder_joint_argmax \xE2\x80\x94 using triple-fusion inner-loop path");
  }
  if (!decoderJointArgmax_ && present("decoder_joint_noencproj")) {
    decoderJointNoEncProj_ = loadOne("decoder_joint_noencproj", mlConfiguration_);
    logger_.info("Loaded decoder_joint_noencproj \xE2\x80\x94 using B3+B1 inner-loop path");
  }
  if (!decoderJointArgmax_ && !decoderJointNoEncProj_ && present("decoder_joint")) {
    decoderJoint_ = loadOne("decoder_joint", mlConfiguration_);
    logger_.info("Loaded decoder_joint \xE2\x80\x94 using merged inner-loop path");
  }
  if (present("joint_noencproj_batched")) {
    jointNoEncProjBatched_ = loadOne("joint_noencproj_batched",
                                     computeUnitOverride("SONAVEK_JOINT_BATCHED_CU", mlConfiguration_, logger_));
    logger_.info("Loaded joint_noencproj_batched \xE2\x80\x94 smart speculative-blank path available");
  }
  // K is read from dimension 1 of the encoder_proj input: a shape {1, 4, 640} gives K = 4.
  // Otherwise K keeps the 8 set by clearModelsAndStates.
  if (jointNoEncProjBatched_) {
    const auto* input = jointNoEncProjBatched_->modelDescription().input("encoder_proj");
    if (input && input->type == platform::ml::FeatureType::multiArray && input->shape.size() >= 2 &&
        input->shape[1] >= 1) {
      jointNoEncProjBatchedK_ = input->shape[1];
      logger_.info("Smart-spec K = " + std::to_string(jointNoEncProjBatchedK_) +
                   " (from joint_noencproj_batched encoder_proj input shape)");
    }
  }

  // Only "0", "false" or "no" (in any case) count as disabled. This block only logs; a missing
  // asset is a warning when the variable is set, and info otherwise.
  const std::optional<std::string> smartSpec = platform::env::get("SONAVEK_ENABLE_SMART_SPECULATIVE");
  const std::string lowered = smartSpec ? platform::text::lowercased(*smartSpec) : "";
  if (smartSpec && (lowered == "0" || lowered == "false" || lowered == "no")) {
    logger_.info("Smart-spec: explicitly disabled via SONAVEK_ENABLE_SMART_SPECULATIVE=" + *smartSpec);
  } else if (!jointNoEncProjBatched_) {
    const std::string message =
        "Smart-spec: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner loop";
    if (smartSpec) {
      logger_.warning(message);
    } else {
      logger_.info(message);
    }
  } else {
    logger_.info("Smart-spec: enabled (default-on; assets present; K=" + std::to_string(jointNoEncProjBatchedK_) + ")");
  }

  tokenizer_ = std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", config_.langTagTokenIds);
  // Order matters: resetStates needs config_ and encoder_, and the forced-prefix seed needs the
  // tokenizer, the decoder and the fresh hState_ and cState_ that resetStates creates.
  resetStates();
  seedForcedPrefixAfterLoad();
  // Models that are absent get nullopt options.
  encoderPredictionOptions_ = makePredictionOptions(encoder_);
  decoderPredictionOptions_ = makePredictionOptions(decoder_);
  jointPredictionOptions_ = makePredictionOptions(joint_);
  decoderJointPredictionOptions_ = makePredictionOptions(decoderJoint_);
  decoderJointArgmaxPredictionOptions_ = makePredictionOptions(decoderJointArgmax_);
  decoderJointNoEncProjPredictionOptions_ = makePredictionOptions(decoderJointNoEncProj_);
  jointNoEncProjBatchedPredictionOptions_ = makePredictionOptions(jointNoEncProjBatched_);
  makeStepBuffers();
  // Runs last because warm-up returns early unless the caches and the h and c states exist.
  warmupModels();
  logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config_.chunkMs) + "ms chunks).");
}

// MARK: Warm-up

void StreamingNemotronMultilingualAsrManager::warmupModels() {
  // Every prediction failure is swallowed, so warm-up never fails a load. The encoder runs once on
  // an all-zero mel of totalMelFrames frames, with the current caches and prompt, and its outputs
  // are discarded.
  if (!encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_) return;
  using platform::ml::DictionaryFeatureProvider;
  try {
    MultiArray mel({1, config_.melFeatures, config_.totalMelFrames}, ArrayDataType::float32);
    mel.fill(0);
    MultiArray melLength({1}, ArrayDataType::int32);
    melLength.setValue(0, static_cast<double>(config_.totalMelFrames));
    MultiArray prompt({1}, ArrayDataType::int32);
    prompt.setValue(0, currentPromptId_);
    const auto input = DictionaryFeatureProvider::fromArrays({{"mel", mel},
                                                               {"mel_length", melLength},
                                                               {"cache_channel", *cacheChannel_},
                                                               {"cache_time", *cacheTime_},
                                                               {"cache_len", *cacheLen_},
                                                               {"prompt_id", prompt}});
    // A stateful encoder warms up on a state of its own: the stream's state
    // must not see the dummy chunk.
    if (!encoder_->modelDescription().states.empty()) {
      // A throwaway state, created and dropped here.
      auto scratch = encoder_->makeState();
      (void)encoder_->prediction(input, *scratch, PredictionOptions{});
    } else {
      (void)encoder_->prediction(input, PredictionOptions{});
    }
  } catch (const std::exception&) {
  }

  // All decoder inputs are allocated up front; if any allocation fails, the whole decoder warm-up
  // is skipped.
  std::optional<MultiArray> token, tokenLength, encoderFrame;
  try {
    token.emplace(platform::ml::Shape{1, 1}, ArrayDataType::int32);
    token->setValue(0, static_cast<double>(config_.blankIdx));
    tokenLength.emplace(platform::ml::Shape{1}, ArrayDataType::int32);
    tokenLength->setValue(0, 1);
    encoderFrame.emplace(platform::ml::Shape{1, config_.encoderDim, 1}, ArrayDataType::float32);
    encoderFrame->fill(0);
  } catch (const std::exception&) {
    return;
  }
  const auto tryPredict = [](const std::shared_ptr<Model>& model, const std::map<std::string, MultiArray>& arrays,
                             const PredictionOptions& options) {
    try {
      (void)model->prediction(DictionaryFeatureProvider::fromArrays(arrays), options);
    } catch (const std::exception&) {
    }
  };
  // The inputs use the live hState_ and cState_, but the outputs are discarded, so the stream's
  // state is unchanged.
  const std::map<std::string, MultiArray> fused = {
      {"token", *token}, {"token_length", *tokenLength}, {"h_in", *hState_}, {"c_in", *cState_}, {"encoder", *encoderFrame}};
  std::optional<MultiArray> decoderVector;
  try {
    decoderVector.emplace(platform::ml::Shape{1, 640, 1}, ArrayDataType::float32);
    decoderVector->fill(0);
  } catch (const std::exception&) {
  }
  // Warms the first one present of: the fused argmax, the merged decoder_joint, or a separate
  // decoder followed by a joint.
  if (decoderJointArgmax_) {
    tryPredict(decoderJointArgmax_, fused, {});
  } else if (decoderJoint_) {
    tryPredict(decoderJoint_, fused, {});
  } else if (decoder_ && joint_) {
    tryPredict(decoder_, {{"token", *token}, {"token_length", *tokenLength}, {"h_in", *hState_}, {"c_in", *cState_}},
               {});
    if (decoderVector) tryPredict(joint_, {{"encoder", *encoderFrame}, {"decoder", *decoderVector}}, {});
  }
  // Feeds a zero projection of K rows, and uses the model's preallocated output backings when they
  // exist.
  if (jointNoEncProjBatched_ && decoderVector) {
    try {
      MultiArray proj({1, jointNoEncProjBatchedK_, 640}, ArrayDataType::float32);
      proj.fill(0);
      tryPredict(jointNoEncProjBatched_, {{"encoder_proj", proj}, {"decoder", *decoderVector}},
                 jointNoEncProjBatchedPredictionOptions_ ? *jointNoEncProjBatchedPredictionOptions_
                                                         : PredictionOptions{});
    } catch (const std::exception&) {
    }
  }
  logger_.info("Model warm-up complete");
}

}  // namespace sonavek

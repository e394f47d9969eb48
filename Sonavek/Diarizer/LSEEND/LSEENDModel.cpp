/*
 * LSEENDInput owns the chunk's input tensors, the recurrent state and the probability tensor, and
 * binds the model's outputs to those same buffers, so one prediction writes the next state where
 * the following call reads it. LSEENDModel loads a compiled model and decodes its "config"
 * metadata, finding or downloading it under the models cache. Its predict runs one chunk under its
 * lock and copies out the rows past the warm-up.
 */
#include "Sonavek/Diarizer/LSEEND/LSEENDModel.hpp"

#include "Sonavek/Diarizer/LSEEND/LSEENDError.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/ANEMemoryUtils.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"

#include <algorithm>
#include <cstring>

namespace sonavek {

namespace {
namespace ml = platform::ml;

// Created on first use and shared by every call.
const AppLogger& lseendModelLogger() {
  static const AppLogger logger("LS-EEND Model");
  return logger;
}

// Formats strides for an error message, e.g. "[30, 3, 1]".
std::string lseendStrideList(const std::vector<int64_t>& strides) {
  std::string out = "[";
  for (size_t i = 0; i < strides.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(strides[i]);
  }
  return out + "]";
}

std::string lseendMismatch(size_t given, int64_t expected) {
  return "Input size mismatch: new=" + std::to_string(given) + " expected=" + std::to_string(expected);
}
}  // namespace

// LSEENDInput ----------------------------------------------------------------

LSEENDInput::LSEENDInput(const LSEENDMetadata& m, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(m)) {
  // Shapes follow the metadata: features [1, melFrames, nMels], mask [chunkSize], probabilities
  // [1, chunkSize, maxSpeakers].
  melFeatures_ = ml::MultiArray({1, m.melFrames(), m.nMels}, ml::ArrayDataType::float32);
  decoderMask_ = ml::MultiArray({m.chunkSize}, ml::ArrayDataType::float32);
  outputProbs_ = ANEMemoryUtils::createAlignedArray({1, m.chunkSize, m.maxSpeakers}, ml::ArrayDataType::float32, false);
  // Must run after state_ is built, since the output backings name its tensors.
  bindOutputs();
}

std::set<std::string> LSEENDInput::featureNames() const {
  return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

std::optional<ml::FeatureValue> LSEENDInput::featureValue(const std::string& name) const {
  if (name == "features") return ml::FeatureValue(melFeatures_);
  if (name == "enc_kv") return ml::FeatureValue(state_.encRetKv);
  if (name == "enc_scale") return ml::FeatureValue(state_.encRetScale);
  if (name == "enc_conv_cache") return ml::FeatureValue(state_.encConvCache);
  if (name == "cnn_window") return ml::FeatureValue(state_.cnnWindow);
  if (name == "dec_kv") return ml::FeatureValue(state_.decRetKv);
  if (name == "dec_scale") return ml::FeatureValue(state_.decRetScale);
  if (name == "valid_mask") return ml::FeatureValue(decoderMask_);
  // Names outside featureNames() give nullopt.
  return std::nullopt;
}

void LSEENDInput::setState(LSEENDState state) {
  state_ = std::move(state);
  // The backings were set from the previous state's tensors, so they are bound again.
  bindOutputs();
}

void LSEENDInput::bindOutputs() {
  // "probs" and the six "_new" outputs land in outputProbs_ and in the tensors featureValue hands
  // out as inputs, so the state advances without a copy.
  predictionOptions_.outputBackings = {
      {"probs", outputProbs_},
      {"enc_kv_new", state_.encRetKv},
      {"enc_scale_new", state_.encRetScale},
      {"enc_conv_cache_new", state_.encConvCache},
      {"cnn_window_new", state_.cnnWindow},
      {"dec_kv_new", state_.decRetKv},
      {"dec_scale_new", state_.decRetScale},
  };
}

void LSEENDInput::loadInputs(const std::vector<float>& melFeatures, const std::vector<float>& decoderMask,
                             std::optional<int64_t> warmupFrames) {
  if (static_cast<int64_t>(decoderMask.size()) != decoderMask_.count())
    throw LSEENDError::invalidInputSize(lseendMismatch(decoderMask.size(), decoderMask_.count()));
  decoderMask_.assign(decoderMask);
  if (static_cast<int64_t>(melFeatures.size()) != melFeatures_.count())
    throw LSEENDError::invalidInputSize(lseendMismatch(melFeatures.size(), melFeatures_.count()));
  melFeatures_.assign(melFeatures);
  // A mask starting with two zeros then ones gives warmupFrames 2.
  this->warmupFrames = warmupFrames ? *warmupFrames
                                    : static_cast<int64_t>(std::count(decoderMask.begin(), decoderMask.end(), 0.0f));
}

// LSEENDModel ----------------------------------------------------------------

LSEENDModel::LSEENDModel(const std::filesystem::path& modelURL, ml::ComputeUnits computeUnits) {
  ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  model_ = ml::Model::load(modelURL, configuration);
  const auto& metadata = model_->modelDescription().metadata;
  const auto it = metadata.find("config");
  if (it == metadata.end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
  // Decoding errors from a malformed or incomplete config propagate out of the constructor.
  metadata_ = LSEENDMetadata::decode(it->second);
}

std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              const std::optional<std::filesystem::path>& cacheDirectory,
                                                              ml::ComputeUnits computeUnits,
                                                              const ModelHub::ProgressHandler& progressHandler) {
  const std::filesystem::path models =
      cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
  // Creates the cache tree up front so a download has a destination.
  std::filesystem::create_directories(models);
  const Repo repo = ModelNames::LSEEND::repo(variant);
  const std::filesystem::path repoFolder = models / folderName(repo);
  const std::string file = ModelNames::LSEEND::fileName(variant, stepSize);
  const auto sub = subPath(repo);
  const std::string relative = sub ? *sub + "/" + file : file;
  const std::filesystem::path modelURL = repoFolder / relative;
  std::error_code ec;
  // With an error_code, exists reports a failure as false instead of throwing, so an unreadable
  // path leads to a download.
  if (std::filesystem::exists(modelURL, ec)) return std::make_shared<LSEENDModel>(modelURL, computeUnits);
  lseendModelLogger().info("Models not found in cache at " + modelURL.string() + "; downloading " + relative +
                           "\u2026");
  ModelHub::downloadSubdirectory(repo, relative, repoFolder, progressHandler);
  // A download that returns without the model file is an initialization failure naming the
  // expected relative path.
  if (!std::filesystem::exists(modelURL, ec))
    throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " + modelURL.string() +
                                            ". " + "Expected HF path: " + relative);
  return std::make_shared<LSEENDModel>(modelURL, computeUnits);
}

std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
  // Serialises predictions on this model; the input has no lock of its own.
  std::lock_guard<std::mutex> guard(lock_);
  model_->prediction(input, input.predictionOptions());
  // Negative warmup counts as zero: chunkSize 10, warmup 2 and 4 speakers give 8 rows and 32
  // floats, and a warmup covering the whole chunk returns empty.
  const int64_t warmup = std::max<int64_t>(0, input.warmupFrames);
  const int64_t n = metadata_.chunkSize - warmup;
  const int64_t speakers = metadata_.maxSpeakers;
  if (n < 1 || speakers < 1) return {};
  const auto& probs = input.outputProbs();
  const auto& strides = probs.strides();
  // Rows are copied with memcpy, so each row's speaker values must be contiguous.
  if (strides.empty() || strides.back() != 1)
    throw LSEENDError::inferenceFailed("Probs innermost stride must be 1. CoreML model produced strides: " +
                                       lseendStrideList(strides) + ".");
  // The frame stride comes from the second dimension and may exceed maxSpeakers for padded rows;
  // with one stride, rows count as packed.
  const int64_t frameStride = strides.size() > 1 ? strides[1] : speakers;
  std::vector<float> out(static_cast<size_t>(n * speakers));
  const float* base = probs.data<float>();
  for (int64_t r = 0; r < n; ++r)
    std::memcpy(out.data() + r * speakers, base + (warmup + r) * frameStride,
                static_cast<size_t>(speakers) * sizeof(float));
  return out;
}

}  // namespace sonavek

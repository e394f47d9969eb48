/*
 * Loads the combined Sortformer model from a local path or from a model hub, and picks compute
 * units from the variant, the precision and the host memory. It also reads the chunk settings from
 * the model's metadata. Construction preallocates aligned input arrays shaped by the config, and
 * each `runMainModel` call refills them, runs one prediction and extracts predictions, the chunk
 * length and embeddings. A process-wide memory override behind its own mutex lets tests steer the
 * compute-unit choice.
 */
#include "Sonavek/Diarizer/Sortformer/SortformerModels.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/System/Host.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>

namespace sonavek {

namespace {
namespace ml = platform::ml;

// A function-local static, created on first use and shared by every load.
const AppLogger& sortformerModelsLogger() {
  static const AppLogger logger("SortformerModels");
  return logger;
}

std::mutex& physicalMemoryLock() {
  static std::mutex lock;
  return lock;
}
// Set only through `setPhysicalMemoryForTesting`, and read and written under
// `physicalMemoryLock()`.
std::optional<uint64_t>& physicalMemoryOverride() {
  static std::optional<uint64_t> bytes;
  return bytes;
}

// An override set for tests wins over the host query. The lock is released before the host is
// asked.
uint64_t sortformerPhysicalMemory() {
  {
    std::lock_guard<std::mutex> guard(physicalMemoryLock());
    if (physicalMemoryOverride()) return *physicalMemoryOverride();
  }
  return platform::system::physicalMemoryBytes();
}

// Uses the steady clock, so wall-clock adjustments during a load do not distort the reported
// duration.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A decimal integer with an optional sign; anything else, or a value beyond
// 64 bits, is not one.
std::optional<int64_t> metadataInteger(const std::string& text) {
  std::string_view digits(text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Checking every character first rejects spaces, a second sign or trailing text. Example: after
  // "+" is stripped from "+-5", the remaining "-5" fails here.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // A negative value may reach 2^63 because int64 has one more negative value than positive. So
    // "-9223372036854775808" maps to the minimum.
    if (magnitude > maxPositive + 1) return std::nullopt;
    // The minimum is returned directly, since negating a cast of 2^63 would overflow.
    return magnitude == maxPositive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// A present output of the wrong element type counts as absent, so callers can fall back to another
// output name.
std::optional<ml::MultiArray> outputOfType(const ml::DictionaryFeatureProvider& output, const std::string& name,
                                           ml::ArrayDataType type) {
  auto array = output.multiArray(name);
  if (!array || array->dataType() != type) return std::nullopt;
  return array;
}

// The model takes 32-bit lengths. A value outside that range throws `invalidState` naming the
// input, instead of being truncated.
void storeLength(ml::MultiArray& array, int64_t value, const char* what) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw SortformerError::invalidState(std::string(what) + " does not fit in 32 bits: " + std::to_string(value));
  array.data<int32_t>()[0] = static_cast<int32_t>(value);
}

// Callers pass only the two large variants, so any variant other than `highContextV2` is reported
// as `highContextV2_1`.
const char* highContextCaseName(ModelNames::Sortformer::Variant variant) {
  return variant == ModelNames::Sortformer::Variant::highContextV2 ? "highContextV2" : "highContextV2_1";
}
}  // namespace

// The six input arrays are allocated once here and reused by every `runMainModel` call. Their
// shapes come from this config, so a config with other sizes needs a new instance. The chunk array
// is {1, chunkMelFrames, melFeatures} and the FIFO and cache arrays are {1, length,
// preEncoderDims}.
SortformerModels::SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::ml::Model> main,
                                   double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  chunkArray_ =
      memoryOptimizer_->createAlignedArray({1, config.chunkMelFrames(), config.melFeatures}, ml::ArrayDataType::float32);
  fifoArray_ =
      memoryOptimizer_->createAlignedArray({1, config.fifoLen, config.preEncoderDims}, ml::ArrayDataType::float32);
  spkcacheArray_ =
      memoryOptimizer_->createAlignedArray({1, config.spkcacheLen, config.preEncoderDims}, ml::ArrayDataType::float32);
  chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, ml::ArrayDataType::int32);
  fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, ml::ArrayDataType::int32);
  spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, ml::ArrayDataType::int32);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                        std::optional<platform::ml::ComputeUnits> computeUnits) {
  const AppLogger& log = sortformerModelsLogger();
  log.info("Loading Sortformer models from local paths (combined pipeline mode)");
  const auto start = std::chrono::steady_clock::now();
  log.info("Compiling main model...");
  const std::filesystem::path compiled = ml::compileModel(mainModelPath);
  ml::ModelConfiguration configuration;
  // Explicitly passed compute units take precedence over the memory-based recommendation.
  configuration.computeUnits = computeUnits ? *computeUnits : recommendedComputeUnits(config);
  auto main = ml::Model::load(compiled, configuration);
  // The loaded model keeps what it needs in memory: the compiled copy is
  // a temporary of this load.
  std::error_code ec;
  // Removes the whole parent directory of the compiled copy. The `error_code` overload means a
  // failed removal is ignored and does not fail the load.
  std::filesystem::remove_all(compiled.parent_path(), ec);
  log.info("Loaded main Sortformer model (computeUnits=" +
           std::to_string(static_cast<int>(configuration.computeUnits)) + ")");
  const double elapsed = secondsSince(start);
  log.info("Models loaded in " + platform::numtext::fixed(elapsed, 2) + "s");
  // The recorded duration covers compiling and loading together.
  return SortformerModels(config, std::move(main), elapsed);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<std::filesystem::path>& cacheDirectory,
                                                       std::optional<platform::ml::ComputeUnits> computeUnits,
                                                       const ModelHub::ProgressHandler& progressHandler,
                                                       std::stop_token stop) {
  const AppLogger& log = sortformerModelsLogger();
  log.info("Loading Sortformer models from HuggingFace...");
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path directory = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
  // Without a variant there is no bundle name to request, so the load fails before any download.
  if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
  const std::string bundle = ModelNames::Sortformer::fileName(*config.modelVariant, config.precision);
  log.info("Downloading Sortformer models from HuggingFace from bundle: " + bundle + "...");
  const ml::ComputeUnits units = computeUnits ? *computeUnits : recommendedComputeUnits(config);
  // The bundle name is both the single requested model and the key looked up in the result. A
  // missing or null entry becomes `modelLoadFailed`.
  auto models = ModelHub::loadModels(Repo::sortformer, {bundle}, directory, units, bundle, progressHandler, stop);
  const auto found = models.find(bundle);
  if (found == models.end() || !found->second)
    throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
  const double elapsed = secondsSince(start);
  log.info("Sortformer models loaded from HuggingFace in " + platform::numtext::fixed(elapsed, 2) + "s");
  return SortformerModels(config, found->second, elapsed);
}

platform::ml::ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
  using ModelNames::Sortformer::Variant;
  // The CPU-only path is taken only for a large variant at fp16 on a host with under 8 GiB. Every
  // other case returns `all`.
  if (!config.modelVariant) return ml::ComputeUnits::all;
  const Variant variant = *config.modelVariant;
  const bool large = variant == Variant::highContextV2 || variant == Variant::highContextV2_1;
  if (!large || config.precision != ModelNames::Sortformer::ModelPrecision::fp16) return ml::ComputeUnits::all;
  // Example: 6442450944 bytes divided by 1073741824 is 6.0 GiB, which is below 8, so the choice is
  // `cpuOnly`. Exactly 8 GiB keeps `all`.
  const double gib = static_cast<double>(sortformerPhysicalMemory()) / 1073741824.0;
  if (gib >= 8) return ml::ComputeUnits::all;
  sortformerModelsLogger().warning(
      std::string("Loading large fp16 ") + highContextCaseName(variant) + " head on a " + platform::numtext::fixed(gib, 1) +
      "GB device with .cpuOnly to avoid the multi-minute ANE compile hang (issue #726). Use "
      "SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass computeUnits explicitly "
      "to override.");
  return ml::ComputeUnits::cpuOnly;
}

platform::ml::ModelConfiguration SortformerModels::defaultConfiguration() {
  ml::ModelConfiguration configuration;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  // Only the presence of `CI` matters, not its value. When it is set, the GPU is left out of the
  // compute units.
  configuration.computeUnits =
      platform::env::get("CI").has_value() ? ml::ComputeUnits::cpuAndNeuralEngine : ml::ComputeUnits::all;
  return configuration;
}

// Affects later `recommendedComputeUnits` calls process-wide. Passing `nullopt` restores the host
// query.
void SortformerModels::setPhysicalMemoryForTesting(std::optional<uint64_t> bytes) {
  std::lock_guard<std::mutex> guard(physicalMemoryLock());
  physicalMemoryOverride() = bytes;
}

std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
  if (!mainModel_) return std::nullopt;
  const auto& metadata = mainModel_->modelDescription().metadata;
  // A key that is missing or not a plain decimal integer reads as absent. All five keys must read
  // for a config to be returned.
  auto read = [&](const char* key) -> std::optional<int64_t> {
    const auto it = metadata.find(key);
    if (it == metadata.end()) return std::nullopt;
    return metadataInteger(it->second);
  };
  const auto chunkLen = read("chunk_len");
  const auto left = read("chunk_left_context");
  const auto right = read("chunk_right_context");
  const auto fifo = read("fifo_len");
  const auto cache = read("spkcache_len");
  if (!chunkLen || !left || !right || !fifo || !cache) return std::nullopt;
  return EmbeddedConfig{*chunkLen, *left, *right, *fifo, *cache};
}

SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 int64_t spkcacheLength, std::span<const float> fifo,
                                                                 int64_t fifoLength, const SortformerConfig&) {
  // Stale values of an earlier chunk must never reach the model: each array
  // takes its sequence from the start and zeros after it.
  memoryOptimizer_->optimizedCopy(chunk, chunkArray_, 0, true);
  // The FIFO and the speaker cache get the same zero-filled copy as the chunk, so shorter
  // sequences leave zeros and not stale data behind them.
  memoryOptimizer_->optimizedCopy(fifo, fifoArray_, 0, true);
  memoryOptimizer_->optimizedCopy(spkcache, spkcacheArray_, 0, true);
  // The lengths are written after the copies. If one is out of range the call throws before any
  // prediction, with the arrays already refilled.
  storeLength(chunkLengthArray_, chunkLength, "chunk_lengths");
  storeLength(fifoLengthArray_, fifoLength, "fifo_lengths");
  storeLength(spkcacheLengthArray_, spkcacheLength, "spkcache_lengths");

  const auto input = ml::DictionaryFeatureProvider::fromArrays({
      {"chunk", chunkArray_},
      {"chunk_lengths", chunkLengthArray_},
      {"fifo", fifoArray_},
      {"fifo_lengths", fifoLengthArray_},
      {"spkcache", spkcacheArray_},
      {"spkcache_lengths", spkcacheLengthArray_},
  });
  const auto output = mainModel_->prediction(input);

  MainModelOutput result;
  // The `_out` name is preferred and the plain name is the fallback. Both must be float32.
  auto preds = outputOfType(output, "speaker_preds_out", ml::ArrayDataType::float32);
  if (!preds) preds = outputOfType(output, "speaker_preds", ml::ArrayDataType::float32);
  if (!preds) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
  result.predictions = preds->toFloats();

  auto lengths = outputOfType(output, "chunk_pre_encoder_lengths_out", ml::ArrayDataType::int32);
  // The lengths output must hold at least one element, and only the first is read as the chunk's
  // pre-encoder length.
  if (!lengths || lengths->count() < 1) lengths = outputOfType(output, "chunk_pre_encoder_lengths", ml::ArrayDataType::int32);
  if (!lengths || lengths->count() < 1)
    throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
  result.chunkLength = static_cast<int64_t>(lengths->value(0));

  auto embeddings = outputOfType(output, "chunk_pre_encoder_embs_out", ml::ArrayDataType::float32);
  if (!embeddings) embeddings = outputOfType(output, "chunk_pre_encoder_embs", ml::ArrayDataType::float32);
  // A float16 embedding is accepted only under the `_out` name. `toFloats()` hands back float
  // values either way.
  if (!embeddings) embeddings = outputOfType(output, "chunk_pre_encoder_embs_out", ml::ArrayDataType::float16);
  if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
  result.chunkEmbeddings = embeddings->toFloats();
  return result;
}

}  // namespace sonavek

// Loading the voice activity model and running it chunk by chunk.
#include "Sonavek/VAD/VadManager.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>

namespace sonavek {

namespace fs = std::filesystem;
using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

namespace {

// Width of the hidden and cell state arrays, both the ones fed to the model and the ones required
// back from it.
constexpr int kVadHiddenSize = 128;
// 64 context samples followed by 4096 chunk samples, a window of 4160.
constexpr int kVadWindow = VadState::contextLength + VadManager::chunkSize;

/// An error as text: the diagnostic form of our errors, else `what()`.
std::string vadRenderedFailure(const std::exception_ptr& error) {
  // Rethrowing is the only way to reach the object inside an exception_ptr; platform errors give
  // their diagnostic description, other exceptions `what()`.
  try {
    std::rethrow_exception(error);
  } catch (const platform::Error& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

/// An error's user-facing description.
std::string vadLocalizedFailure(const std::exception_ptr& error) {
  // Same dispatch as above, but platform errors give their user-facing message instead.
  try {
    std::rethrow_exception(error);
  } catch (const platform::Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string vadLowercased(std::string s) {
  // Each byte goes through unsigned char because `std::tolower` on a negative char value is
  // undefined.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  // Measured on the monotonic clock, so changes to the wall clock do not distort timings.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

VadManager::VadManager(VadConfig config, ProgressHandler progressHandler) : config_(config) {
  // Any load failure leaves the constructor by exception, so no detector exists without its model.
  loadTimed(std::nullopt, progressHandler);
}

VadManager::VadManager(VadConfig config, const fs::path& modelDirectory, ProgressHandler progressHandler)
    : config_(config) {
  loadTimed(modelDirectory, progressHandler);
}

VadManager::VadManager(VadConfig config, std::shared_ptr<platform::ml::Model> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
  // Nothing is loaded or timed here; a null model leaves `isAvailable()` false and makes
  // `processChunk` throw.
  logger_.info("VAD initialized with provided model");
}

void VadManager::loadTimed(const std::optional<fs::path>& baseDirectory, const ProgressHandler& progressHandler) {
  const auto start = std::chrono::steady_clock::now();
  loadUnifiedModel(baseDirectory, progressHandler);
  // Logs the whole load time, downloads included, with two decimals.
  logger_.info("VAD system initialized in " + platform::numtext::format("%.2f", secondsSince(start)) + "s");
}

fs::path VadManager::getDefaultBaseDirectory() { return platform::paths::applicationSupport() / "Sonavek"; }

void VadManager::loadUnifiedModel(const std::optional<fs::path>& baseDirectory,
                                  const ProgressHandler& progressHandler) {
  const fs::path base = baseDirectory ? *baseDirectory : getDefaultBaseDirectory();
  const fs::path modelsDirectory = base / "Models";
  const auto& required = ModelNames::VAD::requiredModels();
  const std::vector<std::string> names(required.begin(), required.end());
  // The hub makes one attempt, and after a failure that is neither offline
  // nor a cancellation fetches the set afresh and tries once more.
  auto models = ModelHub::loadModels(Repo::vad, names, modelsDirectory, config_.computeUnits, std::nullopt,
                                     progressHandler);
  // Only the Silero file is used from the loaded set; a missing entry and a null entry are treated
  // alike.
  const auto found = models.find(std::string(ModelNames::VAD::sileroVadFile));
  if (found == models.end() || !found->second) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  vadModel_ = found->second;
  logger_.info("VAD model loaded successfully");
}

std::vector<VadResult> VadManager::process(const fs::path& file) {
  // Conversion to 16 kHz mono happens before chunking, so chunk boundaries fall on converted
  // samples.
  const auto samples = audioConverter_.resampleAudioFile(file);
  return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const platform::audio::PCMBuffer& buffer) {
  const auto samples = audioConverter_.resampleBuffer(buffer);
  return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) { return processAudioSamples(samples); }

// Example: 10000 samples reserve (10000 + 4095) / 4096 = 3 results, for chunks of 4096, 4096 and
// 1808 samples; each chunk receives the state produced by the one before, starting from
// `VadState::initial()`.
std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
  std::vector<VadResult> results;
  if (samples.empty()) return results;
  results.reserve((samples.size() + chunkSize - 1) / chunkSize);
  VadState state = VadState::initial();
  for (size_t start = 0; start < samples.size(); start += chunkSize) {
    const size_t length = std::min<size_t>(chunkSize, samples.size() - start);
    VadResult result = processChunk(samples.subspan(start, length), state);
    // Chaining is what lets the recurrent model see the audio as one stream; without it every
    // chunk would start from zeros.
    state = result.outputState;
    results.push_back(std::move(result));
  }
  return results;
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
  if (!vadModel_) throw VadError::notInitialized();
  const auto start = std::chrono::steady_clock::now();
  // With no state supplied the chunk is scored as the start of a stream.
  const VadState& state = inputState ? *inputState : VadState::initial();

  // Exactly 4096 samples: longer chunks are cut, shorter ones held at their
  // last sample (an empty chunk is silence).
  std::vector<float> extended;
  std::span<const float> samples = chunk;
  if (chunk.size() != static_cast<size_t>(chunkSize)) {
    if (chunk.size() > static_cast<size_t>(chunkSize)) {
      samples = chunk.first(chunkSize);
    } else {
      extended.assign(chunk.begin(), chunk.end());
      extended.resize(chunkSize, chunk.empty() ? 0.0f : chunk.back());
      samples = extended;
    }
  }
  // `samples` is always 4096 long here, so taking the last 64 is in range; for an extended chunk
  // this context consists of copies of the last real sample.
  std::vector<float> nextContext(samples.end() - VadState::contextLength, samples.end());

  ModelOutput output = processUnifiedModel(samples, state, *vadModel_);
  VadResult result;
  result.probability = output.probability;
  // The comparison is inclusive, so a probability exactly equal to the threshold counts as voice.
  result.isVoiceActive = output.probability >= config_.defaultThreshold;
  result.processingTime = secondsSince(start);
  result.outputState = VadState(std::move(output.hiddenState), std::move(output.cellState), std::move(nextContext));
  return result;
}

VadManager::ModelOutput VadManager::processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                                        const platform::ml::Model& model) {
  // Held across filling the pooled arrays and the prediction, since any concurrent call would
  // overwrite the same three buffers.
  std::lock_guard lock(modelCallLock_);
  try {
    MultiArray audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, kVadWindow}, ArrayDataType::float32);
    MultiArray hidden =
        memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, kVadHiddenSize}, ArrayDataType::float32);
    MultiArray cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, kVadHiddenSize}, ArrayDataType::float32);

    // Pooled arrays keep whatever the previous call left in them, so each one is cleared before it
    // is written.
    audio.fill(0.0);
    // The context fills positions 0 to 63; a shorter context leaves zeros at the end of that
    // region, and the chunk always starts at offset 64.
    const size_t contextCount =
        std::min({inputState.context.size(), static_cast<size_t>(audio.count()), size_t{VadState::contextLength}});
    memoryOptimizer_.optimizedCopy(std::span<const float>(inputState.context).first(contextCount), audio, 0, false);
    const size_t chunkCount = std::min({chunk.size(), static_cast<size_t>(audio.count()) - VadState::contextLength,
                                        size_t{chunkSize}});
    memoryOptimizer_.optimizedCopy(chunk.first(chunkCount), audio, VadState::contextLength, false);

    // States shorter than 128 values are zero-padded and longer ones are cut to 128.
    const auto fillState = [&](MultiArray& array, const std::vector<float>& values) {
      array.fill(0.0);
      const size_t n = std::min({values.size(), static_cast<size_t>(array.count()), size_t{kVadHiddenSize}});
      memoryOptimizer_.optimizedCopy(std::span<const float>(values).first(n), array, 0, false);
    };
    fillState(hidden, inputState.hiddenState);
    fillState(cell, inputState.cellState);

    const platform::ml::DictionaryFeatureProvider inputs(
        {{"audio_input", platform::ml::FeatureValue(audio)},
         {"hidden_state", platform::ml::FeatureValue(hidden)},
         {"cell_state", platform::ml::FeatureValue(cell)}});
    // Input names are fixed; if the model uses different ones, the call throws and the catch below
    // converts that into a processing error.
    const auto outputs = model.prediction(inputs);

    struct Wanted {
      const char* name;
      const char* logged;
      const char* carried;
      int64_t needed;
    };
    // For each output: the exact name to look up, the log text, the error text and the minimum
    // element count.
    static const Wanted wanted[] = {
        {"vad_output", "No vad output found", "No VAD output", 1},
        {"new_hidden_state", "No new hidden state output found", "No new hidden state output", kVadHiddenSize},
        {"new_cell_state", "No new cell state output found", "No new cell state output", kVadHiddenSize},
    };
    std::vector<float> values[3];
    for (int i = 0; i < 3; ++i) {
      // Lookup falls back to a case-insensitive substring match when the exact name is absent.
      const auto array = featureValue(outputs, {wanted[i].name});
      if (!array) {
        logger_.error(wanted[i].logged);
        throw VadError::modelProcessingFailed(wanted[i].carried);
      }
      // Fewer values than the contract holds would be read past their end.
      if (array->count() < wanted[i].needed) {
        const std::string text = std::string(wanted[i].name) + " output holds " + std::to_string(array->count()) +
                                 " values, expected at least " + std::to_string(wanted[i].needed);
        logger_.error(text);
        throw VadError::modelProcessingFailed(text);
      }
      values[i] = array->toFloats();
      // Extra values are dropped, so the probability is element 0 and each state is exactly 128
      // values.
      values[i].resize(static_cast<size_t>(wanted[i].needed));
    }
    return ModelOutput{values[0][0], std::move(values[1]), std::move(values[2])};
  } catch (...) {
    const auto error = std::current_exception();
    logger_.error("Model processing failed: " + vadRenderedFailure(error));
    throw VadError::modelProcessingFailed(vadLocalizedFailure(error));
  }
}

std::optional<MultiArray> VadManager::featureValue(const platform::ml::FeatureProvider& features,
                                                   const std::vector<std::string>& names) {
  // The exact-name pass tries the names in list order and ignores features that are not
  // multi-arrays.
  for (const auto& name : names) {
    if (const auto value = features.featureValue(name)) {
      if (auto array = value->multiArrayValue()) return array;
    }
  }
  // Example: "vad_output" matches a feature named "Final_VAD_Output" because both are lower-cased
  // before the substring test.
  const auto available = features.featureNames();
  for (const auto& name : names) {
    const std::string sought = vadLowercased(name);
    for (const auto& candidate : available) {
      if (vadLowercased(candidate).find(sought) == std::string::npos) continue;
      if (const auto value = features.featureValue(candidate)) {
        if (auto array = value->multiArrayValue()) return array;
      }
      break;  // only the first containing name is tried for this name
    }
  }
  return std::nullopt;
}

}  // namespace sonavek

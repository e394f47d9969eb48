/*
 * Turns one flow-LM transformer output into a frame of audio. flowDecode draws noise from the
 * seeded generator through makeNoise, runs the flow decoder on the flattened transformer output
 * and that noise, and reads back a latentDim-float latent. runMimiDecoder feeds that latent plus
 * each Mimi state tensor named in the key mapping, returns samplesPerFrame samples and replaces
 * each state tensor with the model's matching output. Calls must therefore run in frame order on
 * one MimiState. loadMimiInitialState builds the starting state from per-tensor binary files, and
 * readFloatArray widens 16-bit outputs or copies 32-bit ones.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Decoding.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/DSP/Float16.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace sonavek::PocketTtsSynthesizer {

namespace {
namespace decoding {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

// A uniform integer in [0, 2^24].
constexpr std::uint32_t noiseBound = (1u << 24) + 1;

std::optional<MultiArray> outputArray(const platform::ml::FeatureProvider& output, const std::string& name) {
  auto value = output.featureValue(name);
  if (!value) return std::nullopt;
  return value->multiArrayValue();
}

// Copies at most the tensor's element count; a shorter vector fills only the leading elements.
MultiArray floatTensor(platform::ml::Shape shape, const std::vector<float>& values) {
  MultiArray a(std::move(shape), ArrayDataType::float32);
  const std::size_t n = std::min(values.size(), static_cast<std::size_t>(a.count()));
  if (n) std::memcpy(a.dataPointer(), values.data(), n * sizeof(float));
  return a;
}

}  // namespace decoding
}  // namespace

std::vector<float> makeNoise(float temperature, SeededRNG& rng) {
  std::vector<float> noise(static_cast<std::size_t>(PocketTtsConstants::latentDim));
  // A variance of temperature means scaling standard normals by its square root, so a temperature
  // of 0 yields all zeros.
  const float scale = std::sqrt(temperature);
  const float twoPi = 6.283185f;
  const float smallest = std::numeric_limits<float>::denorm_min();  // 2^-149: u1 is never 0
  for (auto& value : noise) {
    // Each draw lies in [0, 2^24], and dividing by 2^24 maps it onto [0, 1]. The values depend
    // only on the generator's state, so the same seed gives the same noise.
    const std::uint32_t r1 = rng.nextBounded(decoding::noiseBound);
    const std::uint32_t r2 = rng.nextBounded(decoding::noiseBound);
    // Adding the smallest denormal keeps log away from 0. At r1 = 2^24, u1 is 1 and the value
    // comes out 0.
    const float u1 = static_cast<float>(r1) / 16777216.0f + smallest;
    const float u2 = static_cast<float>(r2) / 16777216.0f;
    // Only the cosine term of the Box-Muller pair is kept, so each value costs two draws: 32
    // values take 64.
    value = scale * (std::sqrt(-2.0f * std::log(u1)) * std::cos(twoPi * u2));
  }
  return noise;
}

std::vector<float> readFloatArray(const platform::ml::MultiArray& tensor, std::int64_t count) {
  // A non-positive count returns an empty vector without looking at the tensor.
  if (count <= 0) return {};
  if (tensor.count() < count) {
    throw PocketTTSError::processingFailed("tensor holds " + std::to_string(tensor.count()) + " values, expected " +
                                           std::to_string(count));
  }
  std::vector<float> out(static_cast<std::size_t>(count));
  switch (tensor.dataType()) {
    case decoding::ArrayDataType::float16:
      for (std::int64_t i = 0; i < count; ++i) {
        std::uint16_t bits;
        std::memcpy(&bits, static_cast<const char*>(tensor.dataPointer()) + tensor.offsetOf(i) * 2, 2);
        platform::dsp::convertHalfToFloat(&bits, &out[static_cast<std::size_t>(i)], 1);
      }
      return out;
    case decoding::ArrayDataType::float32:
      // A dense float32 tensor is copied in one block; any other layout goes element by element
      // through value(i).
      if (tensor.isContiguous()) {
        std::memcpy(out.data(), tensor.dataPointer(), out.size() * sizeof(float));
      } else {
        for (std::int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = static_cast<float>(tensor.value(i));
      }
      return out;
    default:
      throw PocketTTSError::processingFailed("tensor of " + platform::ml::name(tensor.dataType()) +
                                             " values where float32 or float16 was expected");
  }
}

platform::ml::MultiArray reshapeToFlat(const platform::ml::MultiArray& tensor, std::int64_t dim) {
  // Only the first dim values are kept, whatever the source's shape, and too few throw.
  return decoding::floatTensor({1, dim}, readFloatArray(tensor, dim));
}

std::vector<float> flowDecode(const platform::ml::MultiArray& transformerOut, float temperature,
                              const platform::ml::Model& model, SeededRNG& rng) {
  const auto noise = makeNoise(temperature, rng);
  platform::ml::DictionaryFeatureProvider inputs;
  inputs.set("transformer_out", reshapeToFlat(transformerOut, PocketTtsConstants::transformerDim));
  inputs.set("latent_init", decoding::floatTensor({1, PocketTtsConstants::latentDim}, noise));
  const auto output = model.prediction(inputs);
  auto latent = decoding::outputArray(output, "latent_final");
  if (!latent) {
    // A one-output decoder may name its output otherwise: take the first
    // name in the provider's (sorted) order.
    const auto names = output.featureNames();
    if (!names.empty()) latent = decoding::outputArray(output, *names.begin());
  }
  if (!latent) throw PocketTTSError::processingFailed("Missing fused flow decoder latent_final output");
  return readFloatArray(*latent, PocketTtsConstants::latentDim);
}

std::vector<float> runMimiDecoder(const std::vector<float>& latent, MimiState& state, const platform::ml::Model& model,
                                  const PocketTtsMimiKeys& mimiKeys) {
  platform::ml::DictionaryFeatureProvider inputs;
  inputs.set("latent", decoding::floatTensor({1, PocketTtsConstants::latentDim}, latent));
  for (const auto& pair : mimiKeys.stateMapping) {
    // A state lacking a mapped input is a processing failure before the model runs.
    auto it = state.tensors.find(pair.input);
    if (it == state.tensors.end()) {
      throw PocketTTSError::processingFailed("Mimi state missing tensor '" + pair.input + "'");
    }
    inputs.set(pair.input, it->second);
  }
  const auto output = model.prediction(inputs);
  auto audio = decoding::outputArray(output, mimiKeys.audioOutput);
  if (!audio) throw PocketTTSError::processingFailed("Missing Mimi audio output");
  // Exactly samplesPerFrame samples are taken, even if the output holds more.
  auto samples = readFloatArray(*audio, PocketTtsConstants::samplesPerFrame);
  for (const auto& pair : mimiKeys.stateMapping) {
    auto next = decoding::outputArray(output, pair.output);
    if (!next) {
      throw PocketTTSError::processingFailed("Missing Mimi state output: " + pair.output + " (for " + pair.input +
                                             ")");
    }
    // The next state is stored under the input's name, so the next frame's call feeds it back in.
    state.tensors[pair.input] = *next;
  }
  return samples;
}

MimiState loadMimiInitialState(const std::filesystem::path& packFolder, const PocketTtsMimiKeys& mimiKeys) {
  const auto folder = packFolder / "constants_bin" / "mimi_init_state";
  MimiState state;
  for (const auto& [name, shape] : mimiKeys.stateShapes) {
    platform::ml::MultiArray tensor(shape, decoding::ArrayDataType::float32);
    // A shape with no elements skips the file and keeps its empty tensor.
    const std::int64_t count = tensor.count();
    if (count > 0) {
      const auto file = folder / (name + ".bin");
      std::error_code ec;
      const auto size = std::filesystem::file_size(file, ec);
      // A file of any other length is not this tensor: it stays zero.
      if (!ec && size == static_cast<std::uintmax_t>(count) * sizeof(float)) {
        try {
          const auto bytes = platform::files::readRegularBytes(file, static_cast<std::size_t>(size));
          // A read that returns fewer bytes than checked leaves the tensor untouched.
          if (bytes.size() == size) std::memcpy(tensor.dataPointer(), bytes.data(), bytes.size());
        } catch (const platform::SystemError&) {
          // Unreadable, or no longer a regular file of that length: stays zero.
        }
      }
    }
    // Every shape entry gets a tensor, whether or not its file was read.
    state.tensors[name] = tensor;
  }
  return state;
}

}  // namespace sonavek::PocketTtsSynthesizer

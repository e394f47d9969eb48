/*
 * Drives a stateful model whose per-layer key and value caches live in a platform::ml::State made
 * from the generate function and shared with the prefill function. prefill feeds conditioning
 * vectors in fixed-size chunks and generateFrame runs one step; both pass the current position as
 * an input and then advance position_, the only field the mutex guards. reset, resetToZero and
 * captureSnapshot move whole 16-bit cache tensors in and out through writeStateBuffer and
 * readStateBuffer. Those copy in one block when a tensor is dense row-major, and element by
 * element through its strides otherwise. fp16Snapshot converts a voice's float cache into that
 * snapshot form.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsStateEngine.hpp"

#include "Platform/DSP/Float16.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/State.hpp"
#include <optional>
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <algorithm>
#include <cstring>

namespace sonavek {

namespace {
namespace stateengine {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

// Values per cache row and per conditioning vector: the last dimension of the prefill tensor, and
// the row width that fp16Snapshot multiplies cacheSeqLen by.
constexpr std::int64_t rowValues = PocketTtsConstants::transformerDim;

// True only for dense row-major strides, checked from the last dimension back: each stride must
// equal the product of the extents after it. For shape {1, 512, 16, 64} that means strides
// {524288, 1024, 64, 1}. A rank mismatch between shape and strides is never contiguous.
bool isContiguous(const platform::ml::Shape& shape, const platform::ml::Strides& strides) {
  if (strides.size() != shape.size()) return false;
  std::int64_t running = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    if (strides[i] != running) return false;
    running *= shape[i];
  }
  return true;
}

// Checks the element type and count of a lent state tensor.
void validateBuffer(const MultiArray& array, const std::string& name, std::int64_t expectedCount) {
  // Only 16-bit floats are accepted, because both buffer copies move raw uint16_t patterns.
  if (array.dataType() != ArrayDataType::float16) throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
  // The count must match exactly. For writes the expected count is the source vector's size, so a
  // buffer of the wrong length is refused before anything is written.
  if (array.count() != expectedCount) {
    throw PocketTtsStateEngine::StateError::stateBufferMismatch(name, expectedCount, array.count());
  }
  // A strided tensor is accepted only at rank 4, the one rank forEachStrided can walk; a
  // contiguous tensor of any rank is copied as one block.
  if (!isContiguous(array.shape(), array.strides()) && (array.shape().size() != 4 || array.strides().size() != 4)) {
    throw PocketTtsStateEngine::StateError::unsupportedStateLayout(name);
  }
}

// Calls `visit(k, elementOffset)` for the k-th element in row-major order of
// a rank-4 strided tensor.
template <typename Visit>
void forEachStrided(const MultiArray& array, Visit&& visit) {
  // k counts elements in row-major order of the shape, while the offset follows the strides, so
  // element k of a dense buffer lands at its strided place. Offsets are in elements, not bytes.
  const auto& s = array.shape();
  const auto& st = array.strides();
  std::size_t k = 0;
  for (std::int64_t i0 = 0; i0 < s[0]; ++i0)
    for (std::int64_t i1 = 0; i1 < s[1]; ++i1)
      for (std::int64_t i2 = 0; i2 < s[2]; ++i2)
        for (std::int64_t i3 = 0; i3 < s[3]; ++i3) visit(k++, i0 * st[0] + i1 * st[1] + i2 * st[2] + i3 * st[3]);
}

// Copies at most the tensor's element count, so a longer source is cut off and a shorter one fills
// only the leading elements.
MultiArray floatTensor(platform::ml::Shape shape, const float* values, std::size_t available) {
  MultiArray a(std::move(shape), ArrayDataType::float32);
  const std::size_t n = std::min(available, static_cast<std::size_t>(a.count()));
  if (n) std::memcpy(a.dataPointer(), values, n * sizeof(float));
  return a;
}

MultiArray scalarTensor(float value) { return floatTensor({1}, &value, 1); }

std::optional<MultiArray> outputArray(const platform::ml::FeatureProvider& output, const std::string& name) {
  auto value = output.featureValue(name);
  if (!value) return std::nullopt;
  return value->multiArrayValue();
}

// The first `count` values of an output as floats: 16-bit values widened one
// by one, 32-bit ones copied; any other element type is refused.
std::vector<float> readFloats(const MultiArray& array, std::int64_t count, const std::string& name) {
  if (array.count() < count) {
    throw PocketTTSError::processingFailed("output " + name + " holds " + std::to_string(array.count()) +
                                           " values, expected " + std::to_string(count));
  }
  std::vector<float> out(static_cast<std::size_t>(count));
  if (array.dataType() == ArrayDataType::float16) {
    for (std::int64_t i = 0; i < count; ++i) {
      std::uint16_t bits;
      // offsetOf gives index i's element offset, doubled to bytes, so strided 16-bit outputs come
      // out in index order; memcpy avoids an unaligned uint16_t read.
      std::memcpy(&bits, static_cast<const char*>(array.dataPointer()) + array.offsetOf(i) * 2, 2);
      platform::dsp::convertHalfToFloat(&bits, &out[static_cast<std::size_t>(i)], 1);
    }
  } else if (array.dataType() == ArrayDataType::float32) {
    for (std::int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = static_cast<float>(array.value(i));
  } else {
    throw PocketTTSError::processingFailed("output " + name + " holds " + platform::ml::name(array.dataType()) +
                                           " values, expected float16 or float32");
  }
  return out;
}

}  // namespace stateengine
}  // namespace

// The case name serves as the error's identifier and, with the payload, builds its described
// message; kind_ lets callers switch on the case.
PocketTtsStateEngine::StateError::StateError(Kind kind, std::string caseName, std::vector<std::string> payload)
    : platform::Error(caseName, platform::diag::describe(caseName, payload), payload), kind_(kind) {}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::stateBufferMismatch(const std::string& name,
                                                                                       std::int64_t expected,
                                                                                       std::int64_t actual) {
  return StateError(Kind::stateBufferMismatch, "stateBufferMismatch",
                    {platform::diag::quoted(name), platform::diag::value(static_cast<long long>(expected)),
                     platform::diag::value(static_cast<long long>(actual))});
}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::unsupportedStateLayout(const std::string& name) {
  return StateError(Kind::unsupportedStateLayout, "unsupportedStateLayout", {platform::diag::quoted(name)});
}

PocketTtsStateEngine::StateError PocketTtsStateEngine::StateError::missingOutput(const std::string& name) {
  return StateError(Kind::missingOutput, "missingOutput", {platform::diag::quoted(name)});
}

// The state is created from generate only, and prefill runs against the same object, so the two
// functions must share its layout. Members initialise in declaration order, so models_ is moved in
// before state_ reads models_.generate.
PocketTtsStateEngine::PocketTtsStateEngine(PocketTtsStateModels models, int layers)
    : models_(std::move(models)), state_(models_.generate->makeState()), layers_(layers) {}

PocketTtsStateEngine::~PocketTtsStateEngine() = default;

// Locked because prefill, generateFrame and both resets write position_.
float PocketTtsStateEngine::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

void PocketTtsStateEngine::writeStateBuffer(const std::vector<std::uint16_t>& values, const std::string& name) {
  // withMultiArray lends the named state tensor for the callback's duration, so all access to it
  // stays inside the lambda.
  state_->withMultiArray(name, [&](platform::ml::MultiArray& array) {
    stateengine::validateBuffer(array, name, static_cast<std::int64_t>(values.size()));
    auto* data = static_cast<std::uint16_t*>(array.dataPointer());
    if (stateengine::isContiguous(array.shape(), array.strides())) {
      // validateBuffer has already matched the counts, so an empty vector only ever meets an empty
      // tensor, and memcpy is skipped.
      if (!values.empty()) std::memcpy(data, values.data(), values.size() * 2);
      return;
    }
    // For a non-contiguous rank-4 tensor, each source value k goes to its strided offset.
    stateengine::forEachStrided(array, [&](std::size_t k, std::int64_t offset) { data[offset] = values[k]; });
  });
}

std::vector<std::uint16_t> PocketTtsStateEngine::readStateBuffer(const std::string& name) {
  std::vector<std::uint16_t> values;
  state_->withMultiArray(name, [&](platform::ml::MultiArray& array) {
    // Passing the tensor's own count means only the type and layout are checked here.
    stateengine::validateBuffer(array, name, array.count());
    values.assign(static_cast<std::size_t>(array.count()), 0);
    const auto* data = static_cast<const std::uint16_t*>(array.dataPointer());
    if (stateengine::isContiguous(array.shape(), array.strides())) {
      if (!values.empty()) std::memcpy(values.data(), data, values.size() * 2);
      return;
    }
    stateengine::forEachStrided(array, [&](std::size_t k, std::int64_t offset) { values[k] = data[offset]; });
  });
  return values;
}

void PocketTtsStateEngine::reset(const Fp16Snapshot& snapshot) {
  // A negative layer count is treated as zero: no tensors are written and only the position is
  // taken.
  const auto layers = static_cast<std::size_t>(std::max(layers_, 0));
  // Extra snapshot layers beyond the model's are ignored, and too few fail before anything is
  // written. For example, 5 k and 6 v buffers against 6 layers reports 5.
  if (snapshot.kBuffers.size() < layers || snapshot.vBuffers.size() < layers) {
    throw PocketTTSError::processingFailed("state snapshot holds " +
                                           std::to_string(std::min(snapshot.kBuffers.size(), snapshot.vBuffers.size())) +
                                           " layers, the model has " + std::to_string(layers));
  }
  for (std::size_t i = 0; i < layers; ++i) {
    writeStateBuffer(snapshot.kBuffers[i], "k_cache" + std::to_string(i));
    writeStateBuffer(snapshot.vBuffers[i], "v_cache" + std::to_string(i));
  }
  // The position changes only after every tensor was written, so a throw keeps the old position.
  std::lock_guard lock(mutex_);
  position_ = snapshot.position;
}

void PocketTtsStateEngine::resetToZero() {
  // One zero buffer of stateElements serves every tensor; a tensor of any other count throws
  // stateBufferMismatch.
  const std::vector<std::uint16_t> zeros(static_cast<std::size_t>(stateElements), 0);
  for (int i = 0; i < layers_; ++i) {
    writeStateBuffer(zeros, "k_cache" + std::to_string(i));
    writeStateBuffer(zeros, "v_cache" + std::to_string(i));
  }
  std::lock_guard lock(mutex_);
  position_ = 0;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::captureSnapshot() {
  Fp16Snapshot snapshot;
  for (int i = 0; i < layers_; ++i) {
    snapshot.kBuffers.push_back(readStateBuffer("k_cache" + std::to_string(i)));
    snapshot.vBuffers.push_back(readStateBuffer("v_cache" + std::to_string(i)));
  }
  // Read through position() so the lock is taken; the buffers themselves are read without the
  // mutex.
  snapshot.position = position();
  return snapshot;
}

void PocketTtsStateEngine::prefill(const std::vector<float>& flatConditioning, int tokenCount) {
  // Zero or negative counts do nothing and leave the position untouched.
  if (tokenCount < 1) return;
  const int capacity = PocketTtsConstants::condPrefillMaxTokens;
  const std::size_t dim = static_cast<std::size_t>(stateengine::rowValues);
  for (int offset = 0; offset < tokenCount;) {
    // Each call carries at most capacity tokens: with a capacity of 256, 600 tokens go as 256, 256
    // and 88.
    const int n = std::min(tokenCount - offset, capacity);
    // The input always has capacity rows; valid_len tells the model how many leading rows are
    // real.
    platform::ml::MultiArray conditioning({1, capacity, stateengine::rowValues}, stateengine::ArrayDataType::float32);
    const std::size_t start = static_cast<std::size_t>(offset) * dim;
    // A source shorter than tokenCount x rowValues copies what remains, and a chunk starting past
    // its end copies nothing.
    if (start < flatConditioning.size()) {
      const std::size_t count = std::min(static_cast<std::size_t>(n) * dim, flatConditioning.size() - start);
      std::memcpy(conditioning.dataPointer(), flatConditioning.data() + start, count * sizeof(float));
    }
    platform::ml::DictionaryFeatureProvider inputs;
    inputs.set("conditioning", conditioning);
    inputs.set("valid_len", stateengine::scalarTensor(static_cast<float>(n)));
    // The position is read before each call, so every chunk starts where the previous one left
    // off.
    inputs.set("position", stateengine::scalarTensor(position()));
    const auto output = models_.prefill->prediction(inputs, *state_);
    auto newPosition = stateengine::outputArray(output, "new_position");
    {
      std::lock_guard lock(mutex_);
      // A new_position output wins. Without one, the position advances by the chunk's token count,
      // e.g. 100 + 88 = 188.
      if (newPosition && newPosition->count() > 0) {
        position_ = stateengine::readFloats(*newPosition, 1, "new_position")[0];
      } else {
        position_ += static_cast<float>(n);
      }
    }
    offset += n;
  }
}

PocketTtsStateEngine::Frame PocketTtsStateEngine::generateFrame(const std::vector<float>& sequence,
                                                                const std::vector<float>& noise) {
  platform::ml::DictionaryFeatureProvider inputs;
  // Inputs are cut to 32 floats, and shorter vectors fill only their leading elements.
  inputs.set("sequence", stateengine::floatTensor({1, 1, 32}, sequence.data(), std::min<std::size_t>(sequence.size(), 32)));
  inputs.set("latent_init", stateengine::floatTensor({1, 32}, noise.data(), std::min<std::size_t>(noise.size(), 32)));
  inputs.set("position", stateengine::scalarTensor(position()));
  const auto output = models_.generate->prediction(inputs, *state_);
  auto latent = stateengine::outputArray(output, "latent_final");
  // Both outputs are checked before the position moves.
  if (!latent) throw StateError::missingOutput("latent_final");
  auto eos = stateengine::outputArray(output, "is_eos");
  if (!eos) throw StateError::missingOutput("is_eos");
  Frame frame;
  // readFloats throws if latent_final holds fewer than latentDim values.
  frame.latent = stateengine::readFloats(*latent, PocketTtsConstants::latentDim, "latent_final");
  frame.eosLogit = stateengine::readFloats(*eos, 1, "is_eos")[0];
  std::lock_guard lock(mutex_);
  position_ += 1;
  return frame;
}

PocketTtsStateEngine::Fp16Snapshot PocketTtsStateEngine::fp16Snapshot(const PocketTtsVoiceCacheSnapshot& from,
                                                                       int layers) {
  // Layer counts must match exactly here, unlike reset, which accepts extra layers.
  if (from.layers.size() != static_cast<std::size_t>(std::max(layers, 0))) {
    throw PocketTTSError::processingFailed("voice snapshot layer count " + std::to_string(from.layers.size()) +
                                           " != model layer count " + std::to_string(layers));
  }
  const std::int64_t rows = from.cacheSeqLen;
  if (rows > PocketTtsConstants::kvCacheMaxLen) {
    throw PocketTTSError::processingFailed("voice snapshot seqLen " + std::to_string(rows) + " exceeds capacity " +
                                           std::to_string(PocketTtsConstants::kvCacheMaxLen));
  }
  // Each layer's cache is keys then values, with rows x rowValues floats each. For example, 100
  // rows of 1024 give half = 102,400 and a cache of 204,800 floats.
  const std::size_t half = static_cast<std::size_t>(std::max<std::int64_t>(rows, 0) * stateengine::rowValues);
  Fp16Snapshot snapshot;
  for (std::size_t i = 0; i < from.layers.size(); ++i) {
    const auto& cache = from.layers[i].cache;
    if (cache.size() != half * 2) {
      throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                             std::to_string(cache.size()) + " floats, expected " +
                                             std::to_string(half * 2));
    }
    // Buffers take the full state-tensor size and stay zero past the converted rows, so reset sees
    // the exact count it checks for.
    std::vector<std::uint16_t> keys(static_cast<std::size_t>(stateElements), 0);
    std::vector<std::uint16_t> values(static_cast<std::size_t>(stateElements), 0);
    platform::dsp::convertFloatToHalf(cache.data(), keys.data(), half);
    platform::dsp::convertFloatToHalf(cache.data() + half, values.data(), half);
    snapshot.kBuffers.push_back(std::move(keys));
    snapshot.vBuffers.push_back(std::move(values));
  }
  // The position comes from the first layer's offset. An empty layer list, which passes the check
  // only when layers is zero or negative, gives 0.
  snapshot.position = from.layers.empty() ? 0.0f : static_cast<float>(from.layers.front().offset);
  return snapshot;
}

}  // namespace sonavek

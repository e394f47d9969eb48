/*
 * Chooses readings for polyphonic characters with an ML model. `disambiguate` holds the mutex,
 * encodes the sentence once with the BERT tokenizer, and for each valid target runs one prediction
 * with that character's token position. It then takes the catalogue candidate with the highest
 * score and maps it to its bopomofo label. `runOne` packs the encoded arrays through
 * `makeInt32Array` and turns the logits into floats with `flatten`.
 */
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace sonavek {

namespace {

// Example: {1, 128} gives "[1, 128]".
std::string bracketedShape(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::missingOutput(const std::string& name) {
  return InferenceError("missingOutput", "g2pW model output '" + name + "' is missing", {platform::diag::quoted(name)});
}

MandarinG2pwModel::InferenceError MandarinG2pwModel::InferenceError::shapeMismatch(const std::string& detail) {
  return InferenceError("shapeMismatch", "g2pW shape mismatch: " + detail, {platform::diag::quoted(detail)});
}

MandarinG2pwModel::MandarinG2pwModel(std::shared_ptr<platform::ml::Model> model, MandarinBertTokenizer tokenizer,
                                     MandarinPolyphoneCatalog catalog, int maxLength)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), catalog_(std::move(catalog)), maxLength_(maxLength) {}

std::map<int, std::string> MandarinG2pwModel::disambiguate(const std::vector<std::string>& chars,
                                                           const std::vector<int>& targets) {
  // The lock covers the whole call, including every prediction.
  std::lock_guard lock(mutex_);
  std::map<int, std::string> chosen;
  if (targets.empty()) return chosen;
  const auto encoded = tokenizer_.encode(chars, maxLength_);
  for (int p : targets) {
    // Skips positions outside the text and characters the tokenizer's window did not reach.
    if (p < 0 || static_cast<size_t>(p) >= chars.size() ||
        static_cast<size_t>(p) >= encoded.tokenPositionForChar.size())
      continue;
    const auto candidates = catalog_.candidates(chars[static_cast<size_t>(p)]);
    if (!candidates || candidates->empty()) continue;
    const auto scores = runOne(encoded.inputIds, encoded.attentionMask, encoded.tokenTypeIds,
                               static_cast<int32_t>(encoded.tokenPositionForChar[static_cast<size_t>(p)]));
    // Starts from the first candidate, so it stays the choice when every candidate's score is out
    // of range or NaN.
    int best = candidates->front();
    float bestScore = -std::numeric_limits<float>::infinity();
    for (int k : *candidates) {
      if (k < 0 || static_cast<size_t>(k) >= scores.size()) continue;
      const float score = scores[static_cast<size_t>(k)];
      if (score > bestScore) {  // NaN is never greater: never taken
        bestScore = score;
        best = k;
      }
    }
    // A label the catalogue cannot name leaves the position out of the result.
    if (const auto label = catalog_.bopomofo(best)) chosen[p] = *label;
  }
  return chosen;
}

std::vector<float> MandarinG2pwModel::runOne(const std::vector<int32_t>& inputIds,
                                             const std::vector<int32_t>& attentionMask,
                                             const std::vector<int32_t>& tokenTypeIds, int32_t targetPosition) {
  const int64_t length = static_cast<int64_t>(inputIds.size());
  // Each sequence input has shape [1, length], and the target position is a one-element array.
  const auto output = model_->prediction(platform::ml::DictionaryFeatureProvider::fromArrays(
      {{"input_ids", makeInt32Array(inputIds, {1, length})},
       {"attention_mask", makeInt32Array(attentionMask, {1, length})},
       {"token_type_ids", makeInt32Array(tokenTypeIds, {1, length})},
       {"target_position", makeInt32Array({targetPosition}, {1})}}));
  const auto logits = output.multiArray("logits");
  // Any other prediction failure propagates from `prediction` and ends `disambiguate`.
  if (!logits) throw InferenceError::missingOutput("logits");
  return flatten(*logits);
}

platform::ml::MultiArray MandarinG2pwModel::makeInt32Array(const std::vector<int32_t>& values,
                                                           const std::vector<int64_t>& shape) {
  platform::ml::MultiArray array(shape, platform::ml::ArrayDataType::int32);
  // Example: shape {1, 5} needs exactly 5 values; any other count throws before the copy.
  int64_t product = 1;
  for (int64_t d : shape) product *= d;
  if (product != static_cast<int64_t>(values.size()))
    throw InferenceError::shapeMismatch("expected " + std::to_string(product) + " elements for shape " +
                                        bracketedShape(shape) + ", got " + std::to_string(values.size()));
  std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(int32_t));
  return array;
}

// Converts float32, float64, float16 and int32 elements to float in storage order.
std::vector<float> MandarinG2pwModel::flatten(const platform::ml::MultiArray& array) {
  using T = platform::ml::ArrayDataType;
  const T type = array.dataType();
  const size_t elementBytes = type == T::float16 ? 2 : (type == T::float64 ? 8 : 4);
  // Storage order, read as contiguous; never past the storage.
  const size_t n = std::min(static_cast<size_t>(std::max<int64_t>(array.count(), 0)),
                            array.storageBytes() / elementBytes);
  std::vector<float> out(n);
  const auto* bytes = static_cast<const unsigned char*>(array.dataPointer());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char* at = bytes + i * elementBytes;
    switch (type) {
      case T::float32: std::memcpy(&out[i], at, 4); break;
      case T::float64: {
        double d;
        std::memcpy(&d, at, 8);
        out[i] = static_cast<float>(d);
        break;
      }
      case T::float16: {
        _Float16 h;
        std::memcpy(&h, at, 2);
        out[i] = static_cast<float>(h);
        break;
      }
      case T::int32: {
        int32_t v;
        std::memcpy(&v, at, 4);
        out[i] = static_cast<float>(v);
        break;
      }
    }
  }
  return out;
}

}  // namespace sonavek

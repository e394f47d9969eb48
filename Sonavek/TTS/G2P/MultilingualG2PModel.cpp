/*
 * Turns one word into its pronunciation characters. The encoder model runs once over the word's
 * bytes, then the decoder runs greedily, one call per output token, until the end token or the
 * step limit. Both models are loaded together by loadLocked under the instance's mutex.
 * ensureModelsAvailable and phonemize both call it, so a caller may preload, or let the first
 * phonemize load. Decoded ids become bytes again, are checked as UTF-8 and are split into
 * characters, with blank ones dropped. Each error factory pairs a Kind with a case name and a
 * fixed message.
 */
#include "Sonavek/TTS/G2P/MultilingualG2PModel.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "Sonavek/TTS/Shared/TtsCacheDirectory.hpp"

#include <limits>

namespace sonavek {

namespace {

const AppLogger& multilingualLogger() {
  static const AppLogger logger("com.sonavek.tts", "MultilingualG2PModel");
  return logger;
}

/// Ill-formed UTF-8 decodes to replacement characters, so it does not
/// survive a round trip.
bool validUtf8(const std::string& bytes) { return platform::text::encode(platform::text::decode(bytes)) == bytes; }

/// A character that trims to nothing (a space, a tab).
bool blankCharacter(const std::string& cluster) {
  // An empty cluster decodes to nothing, so it also counts as blank.
  for (char32_t c : platform::text::decode(cluster))
    if (!platform::text::isWhitespace(c)) return false;
  return true;
}

}  // namespace

MultilingualG2PError::MultilingualG2PError(Kind kind, std::string caseName, std::string message,
                                           std::vector<std::string> payload)
    : platform::Error(std::move(caseName), std::move(message), std::move(payload)), kind_(kind) {}

MultilingualG2PError MultilingualG2PError::modelLoadFailed(const std::string& detail) {
  return MultilingualG2PError(Kind::modelLoadFailed, "modelLoadFailed",
                              "Failed to load multilingual G2P CoreML model: " + detail, {platform::diag::quoted(detail)});
}

MultilingualG2PError MultilingualG2PError::encoderPredictionFailed() {
  return MultilingualG2PError(Kind::encoderPredictionFailed, "encoderPredictionFailed",
                              "Multilingual G2P encoder prediction failed.", {});
}

MultilingualG2PError MultilingualG2PError::decoderPredictionFailed() {
  return MultilingualG2PError(Kind::decoderPredictionFailed, "decoderPredictionFailed",
                              "Multilingual G2P decoder prediction failed.", {});
}

// Function-local static, built once on first use; with the constructor private, this is the only
// instance.
MultilingualG2PModel& MultilingualG2PModel::shared() {
  static MultilingualG2PModel instance;
  return instance;
}

// Waits for any running phonemize, which holds the same lock for its whole run; the next call
// loads again.
void MultilingualG2PModel::resetForTesting() {
  std::lock_guard lock(mutex_);
  encoder_.reset();
  decoder_.reset();
}

void MultilingualG2PModel::ensureModelsAvailable() {
  std::lock_guard lock(mutex_);
  loadLocked();
}

void MultilingualG2PModel::loadLocked() {
  // Both set means an earlier load finished; if decoder loading threw after encoder_ was set, the
  // next call reloads both.
  if (encoder_ && decoder_) return;
  const auto folder = TtsCacheDirectory::ensure() / "Models" / "kokoro";
  std::error_code ec;
  // Both bundles are checked before either is loaded, so a missing one fails naming its path;
  // exists with an error code returns false on error, so an unreadable path also counts as
  // missing.
  for (const char* name : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}) {
    if (!std::filesystem::exists(folder / name, ec))
      throw MultilingualG2PError::modelLoadFailed(std::string(name) + " not found at " + (folder / name).string());
  }
  platform::ml::ModelConfiguration configuration;
  configuration.computeUnits = platform::ml::ComputeUnits::cpuOnly;
  encoder_ = platform::ml::Model::load(folder / "MultilingualG2PEncoder.mlmodelc", configuration);
  decoder_ = platform::ml::Model::load(folder / "MultilingualG2PDecoder.mlmodelc", configuration);
  multilingualLogger().info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(const std::string& word,
                                                                        MultilingualG2PLanguage language) {
  std::lock_guard lock(mutex_);
  try {
    loadLocked();
  } catch (const std::exception&) {
    // Any load failure becomes an absent result only when CI is reported set; otherwise the
    // original exception is rethrown unchanged.
    if (platform::env::get("CI")) {
      multilingualLogger().warning("Multilingual G2P unavailable in CI, returning nil for word: " + word);
      return std::nullopt;
    }
    throw;
  }
  if (!encoder_ || !decoder_) return std::nullopt;

  namespace A = KokoroAneArrays;
  const std::string input = prefix(language) + word;
  std::vector<int32_t> ids;
  // One token per byte, not per character: "<eng-us>: hi" gives 12 ids, and 'h' (byte 104) becomes
  // 107.
  for (unsigned char b : input) ids.push_back(static_cast<int32_t>(b) + byteOffset);
  const auto n = static_cast<int64_t>(ids.size());
  const auto inputIds = A::int32Array({1, n}, ids);
  // A batch of one unpadded sequence, so every position is attended.
  const auto mask = A::int32Array({1, n}, std::vector<int32_t>(ids.size(), 1));
  platform::ml::MultiArray hidden;
  try {
    const auto out = encoder_->prediction(
        platform::ml::DictionaryFeatureProvider::fromArrays({{"input_ids", inputIds}, {"attention_mask", mask}}));
    const auto h = out.multiArray("last_hidden_state");
    if (!h) throw MultilingualG2PError::encoderPredictionFailed();
    hidden = *h;
  } catch (const std::exception&) {
    throw MultilingualG2PError::encoderPredictionFailed();
  }

  std::vector<int32_t> decoderInput{padTokenId};
  std::vector<int32_t> generated;
  // Greedy decoding with no cache: step k feeds all k+1 tokens again. After 128 steps without the
  // end token, what was generated is kept.
  for (int64_t step = 0; step < maxDecodeSteps; ++step) {
    const auto t = static_cast<int64_t>(decoderInput.size());
    std::vector<float> logits;
    int64_t vocabularySize = 0;
    try {
      const auto out = decoder_->prediction(platform::ml::DictionaryFeatureProvider::fromArrays(
          {{"decoder_input_ids", A::int32Array({1, t}, decoderInput)},
           {"encoder_hidden_states", hidden},
           {"encoder_attention_mask", mask}}));
      const auto l = out.multiArray("logits");
      if (!l || l->shape().empty()) throw MultilingualG2PError::decoderPredictionFailed();
      vocabularySize = l->shape().back();
      logits = A::readFloats(*l);
    } catch (const std::exception&) {
      throw MultilingualG2PError::decoderPredictionFailed();
    }
    // The last row must be present; with a last dimension of 0 the argmax loop is skipped and best
    // stays 0, which is appended and later dropped by the byte filter.
    if (vocabularySize > 0 && static_cast<int64_t>(logits.size()) < t * vocabularySize)
      throw MultilingualG2PError::decoderPredictionFailed();
    int64_t best = 0;
    float bestValue = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < vocabularySize; ++i) {
      // Only the last row counts: with t = 3 and 259 logits per row it starts at index 518. Strict
      // ">" keeps the first of equal maxima.
      const float v = logits[static_cast<size_t>((t - 1) * vocabularySize + i)];
      if (v > bestValue) {
        bestValue = v;
        best = i;
      }
    }
    if (best == eosTokenId) break;
    if (best > std::numeric_limits<int32_t>::max()) throw MultilingualG2PError::decoderPredictionFailed();
    generated.push_back(static_cast<int32_t>(best));
    decoderInput.push_back(static_cast<int32_t>(best));
  }

  std::string bytes;
  for (int32_t id : generated)
    if (id >= byteOffset && id <= byteOffset + 255) bytes.push_back(static_cast<char>(id - byteOffset));
  if (bytes.empty() || !validUtf8(bytes)) return std::nullopt;
  std::vector<std::string> symbols;
  // Splitting by grapheme keeps combining marks with their base character.
  for (const auto& c : platform::text::graphemes(bytes)) {
    if (blankCharacter(c)) continue;
    symbols.push_back(c);
  }
  return symbols;
}

}  // namespace sonavek

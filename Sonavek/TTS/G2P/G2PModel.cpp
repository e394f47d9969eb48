/*
 * Converts an English word to phoneme symbols with an encoder-decoder model pair and a vocabulary
 * file, all held by one locked process-wide instance. loadIfNeeded records the requested folder
 * and loads, and phonemize loads lazily as well. phonemize then maps graphemes to ids, runs the
 * encoder once, runs the decoder greedily one id per step, and maps the resulting ids to phoneme
 * strings. Loading is skipped while everything is present and was loaded for the same request;
 * otherwise unloadLocked clears the state first. A load that stops part way is retried from
 * scratch on the next call.
 */
#include "Sonavek/TTS/G2P/G2PModel.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "Sonavek/TTS/Shared/TtsCacheDirectory.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace sonavek {

namespace {

const AppLogger& g2pLogger() {
  static const AppLogger logger("com.sonavek.tts", "G2PModel");
  return logger;
}

using Error = G2PModel::G2PModelError;

// Rejects ids outside int32. The `what` text names the entry in the message, as in "id 5000000000
// of 'a' does not fit in 32 bits".
int32_t checkedId(int64_t id, const std::string& what) {
  if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max())
    throw Error::vocabLoadFailed("id " + std::to_string(id) + " of " + what + " does not fit in 32 bits");
  return static_cast<int32_t>(id);
}

/// An integer id of the vocabulary file (JSON integers only).
std::optional<int64_t> jsonInteger(const platform::Json& v) {
  // Unsigned values above the int64 maximum are clamped to that maximum, which checkedId then
  // rejects. Floats, strings and other types give none.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

/// A decimal integer key: optional sign, digits only, within 64 bits.
std::optional<int64_t> decimalKey(const std::string& key) {
  // The sign is optional, but a lone sign or an empty key leaves no digits and gives none. "+12"
  // gives 12 and "-3" gives -3; "1a" and "" give none.
  size_t i = (!key.empty() && (key[0] == '+' || key[0] == '-')) ? 1 : 0;
  if (i == key.size()) return std::nullopt;
  for (size_t k = i; k < key.size(); ++k)
    if (key[k] < '0' || key[k] > '9') return std::nullopt;
  // errno is cleared first, so an ERANGE afterwards can only come from this conversion, such as
  // for a twenty-digit key.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(key.c_str(), &end, 10);
  if (errno == ERANGE || end != key.c_str() + key.size()) return std::nullopt;
  return v;
}

}  // namespace

G2PModel::G2PModelError::G2PModelError(Kind kind, std::string caseName, std::string message,
                                       std::vector<std::string> payload)
    : platform::Error(std::move(caseName), std::move(message), std::move(payload)), kind_(kind) {}

G2PModel::G2PModelError G2PModel::G2PModelError::vocabLoadFailed(const std::string& text) {
  return G2PModelError(Kind::vocabLoadFailed, "vocabLoadFailed", "Failed to load G2P g2p_vocab.json: " + text,
                       {platform::diag::quoted(text)});
}

G2PModel::G2PModelError G2PModel::G2PModelError::modelLoadFailed(const std::string& text) {
  return G2PModelError(Kind::modelLoadFailed, "modelLoadFailed", "Failed to load G2P CoreML model: " + text,
                       {platform::diag::quoted(text)});
}

G2PModel::G2PModelError G2PModel::G2PModelError::encoderPredictionFailed() {
  return G2PModelError(Kind::encoderPredictionFailed, "encoderPredictionFailed", "G2P encoder prediction failed.", {});
}

G2PModel::G2PModelError G2PModel::G2PModelError::decoderPredictionFailed() {
  return G2PModelError(Kind::decoderPredictionFailed, "decoderPredictionFailed", "G2P decoder prediction failed.", {});
}

G2PModel& G2PModel::shared() {
  // A function-local static, created on first use.
  static G2PModel instance;
  return instance;
}

void G2PModel::resetForTesting() {
  std::lock_guard lock(mutex_);
  // The request is cleared as well, so the next load without a root uses the default cache folder.
  requestedFolder_.reset();
  unloadLocked();
}

void G2PModel::unloadLocked() {
  loadedFolder_.reset();
  graphemeToId_.reset();
  idToPhoneme_.reset();
  // Restores the default special ids 1, 2 and 3. A reload from a file that lacks them then does
  // not keep the previous file's values.
  bosTokenId_ = 1;
  eosTokenId_ = 2;
  unkTokenId_ = 3;
  encoder_.reset();
  decoder_.reset();
}

void G2PModel::loadIfNeeded(const std::optional<std::filesystem::path>& modelsRoot) {
  std::lock_guard lock(mutex_);
  // The "kokoro" subfolder of the given root, or absent for the default location, which loadLocked
  // resolves.
  requestedFolder_ = modelsRoot ? std::optional(*modelsRoot / "kokoro") : std::nullopt;
  loadLocked();
}

void G2PModel::loadLocked() {
  // Nothing is reloaded while the vocabulary and both models are present and came from the same
  // request. A changed root, or a previous load that stopped part way, clears and reloads
  // everything.
  if (graphemeToId_ && encoder_ && decoder_ && loadedFolder_ == requestedFolder_) return;
  unloadLocked();
  const auto folder = requestedFolder_ ? *requestedFolder_ : TtsCacheDirectory::ensure() / "Models" / "kokoro";
  const auto vocabFile = folder / "g2p_vocab.json";
  std::error_code ec;
  // The error-code overload keeps exists from throwing; a path that cannot be checked counts as
  // absent.
  if (!std::filesystem::exists(vocabFile, ec))
    throw Error::vocabLoadFailed("g2p_vocab.json not found at " + vocabFile.string());
  const platform::json::Limits limits;
  // The text is read under the parser's byte limit and parsed under the same limits.
  const auto document = platform::json::parse(platform::files::readRegularText(vocabFile, limits.maxBytes), limits);
  const auto invalid = [] { return Error::vocabLoadFailed("invalid JSON structure"); };
  if (!document.is_object()) throw invalid();
  const auto graphemes = document.find("grapheme_to_id");
  const auto phonemes = document.find("id_to_phoneme");
  if (graphemes == document.end() || !graphemes->is_object() || phonemes == document.end() || !phonemes->is_object())
    throw invalid();
  std::map<std::string, int32_t> g2i;
  // A non-integer id anywhere fails the whole file, whereas keys that are not exactly one grapheme
  // are skipped. Kept keys are stored NFC-normalised.
  for (const auto& [key, value] : graphemes->items()) {
    const auto id = jsonInteger(value);
    if (!id) throw invalid();
    if (platform::text::graphemeCount(key) != 1) continue;
    g2i[platform::text::nfc(key)] = checkedId(*id, "'" + key + "'");
  }
  std::map<int32_t, std::string> i2p;
  // The rule is reversed from the grapheme table: a non-string value fails the file, while a key
  // that is not a decimal integer is skipped.
  for (const auto& [key, value] : phonemes->items()) {
    if (!value.is_string()) throw invalid();
    const auto id = decimalKey(key);
    if (!id) continue;
    i2p[checkedId(*id, "phoneme key " + key)] = value.get<std::string>();
  }
  // The tables are set before the model files are checked, so a missing model leaves them loaded
  // with no encoder. The next load sees the missing encoder and starts over.
  graphemeToId_ = std::move(g2i);
  idToPhoneme_ = std::move(i2p);
  // For each special id, an absent key keeps the default from unloadLocked and a non-integer value
  // is ignored. An integer outside 32 bits fails the load.
  for (const auto& [key, field] :
       {std::pair{"bos_token_id", &bosTokenId_}, std::pair{"eos_token_id", &eosTokenId_},
        std::pair{"unk_token_id", &unkTokenId_}}) {
    const auto it = document.find(key);
    if (it == document.end()) continue;
    if (const auto id = jsonInteger(*it)) *field = checkedId(*id, key);
  }
  g2pLogger().info("Loaded G2P vocab (" + std::to_string(graphemeToId_->size()) + " graphemes, " +
                   std::to_string(idToPhoneme_->size()) + " phonemes)");
  // Both model folders are checked before either is loaded, so a missing decoder throws before the
  // encoder is loaded.
  for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"}) {
    if (!std::filesystem::exists(folder / name, ec))
      throw Error::modelLoadFailed(std::string(name) + " not found at " + (folder / name).string());
  }
  platform::ml::ModelConfiguration configuration;
  configuration.computeUnits = platform::ml::ComputeUnits::cpuOnly;
  encoder_ = platform::ml::Model::load(folder / "G2PEncoder.mlmodelc", configuration);
  decoder_ = platform::ml::Model::load(folder / "G2PDecoder.mlmodelc", configuration);
  // Set last, so loadedFolder_ matches requestedFolder_ only after a complete load.
  loadedFolder_ = requestedFolder_;
  g2pLogger().info("Loaded G2P CoreML models");
}

std::optional<std::vector<std::string>> G2PModel::phonemize(const std::string& word) {
  std::lock_guard lock(mutex_);
  try {
    // Load errors reach the caller unless the environment variable CI is set; in that case the
    // word gets no result.
    loadLocked();
  } catch (const std::exception&) {
    // Test machines without the model files let callers skip the word; the
    // variable is read at every failure, never cached.
    if (platform::env::get("CI")) {
      g2pLogger().warning("G2P unavailable in CI, returning nil for word: " + word);
      return std::nullopt;
    }
    throw;
  }
  if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

  namespace A = KokoroAneArrays;
  // The encoder input is bos, one id per grapheme, then eos. With default ids and all graphemes
  // known, "cat" gives five ids, starting with 1 and ending with 2.
  std::vector<int32_t> ids{bosTokenId_};
  for (const auto& c : platform::text::graphemes(word)) {
    auto it = graphemeToId_->find(c);
    // A grapheme is tried as written first, then NFC-normalised to match the stored keys. If
    // neither matches, it gets the unknown id.
    if (it == graphemeToId_->end()) it = graphemeToId_->find(platform::text::nfc(c));
    ids.push_back(it == graphemeToId_->end() ? unkTokenId_ : it->second);
  }
  ids.push_back(eosTokenId_);
  platform::ml::MultiArray hidden;
  try {
    // Any exception from prediction, like a missing output, is reported as
    // encoderPredictionFailed.
    const auto out = encoder_->prediction(platform::ml::DictionaryFeatureProvider::fromArrays(
        {{"input_ids", A::int32Array({1, static_cast<int64_t>(ids.size())}, ids)}}));
    const auto h = out.multiArray("encoder_hidden_states");
    if (!h) throw Error::encoderPredictionFailed();
    hidden = *h;
  } catch (const std::exception&) {
    throw Error::encoderPredictionFailed();
  }

  // Greedy decoding from bos: each step reruns the decoder on the whole sequence so far and
  // appends the highest-scoring id.
  std::vector<int32_t> sequence{bosTokenId_};
  for (int step = 0; step < maxDecodeSteps; ++step) {
    const auto n = static_cast<int64_t>(sequence.size());
    std::vector<int32_t> positions(sequence.size());
    // Position ids start at 2, so a three-id sequence gets 2, 3 and 4.
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int32_t>(i) + 2;
    std::vector<float> mask(static_cast<size_t>(n * n), 0.0f);
    // Fills the upper triangle of the mask. For n = 3, row 0 blocks columns 1 and 2 and row 1
    // blocks column 2, so each position sees only itself and earlier ids.
    for (int64_t r = 0; r < n; ++r)
      for (int64_t c = r + 1; c < n; ++c) mask[static_cast<size_t>(r * n + c)] = -10000.0f;
    std::vector<float> logits;
    int64_t vocabularySize = 0;
    try {
      const auto out = decoder_->prediction(platform::ml::DictionaryFeatureProvider::fromArrays(
          {{"decoder_input_ids", A::int32Array({1, n}, sequence)},
           {"encoder_hidden_states", hidden},
           {"position_ids", A::int32Array({1, n}, positions)},
           {"causal_mask", A::float32Array({1, n, n}, mask)}}));
      const auto l = out.multiArray("logits");
      if (!l || l->shape().empty()) throw Error::decoderPredictionFailed();
      // The last dimension is taken as the vocabulary size, and the flat logits hold one row of
      // that size per position.
      vocabularySize = l->shape().back();
      logits = A::readFloats(*l);
    } catch (const std::exception&) {
      throw Error::decoderPredictionFailed();
    }
    // The last position's row; a shape too small for it is a failed prediction.
    if (vocabularySize > 0 && static_cast<int64_t>(logits.size()) < n * vocabularySize)
      throw Error::decoderPredictionFailed();
    int64_t best = 0;
    float bestValue = -std::numeric_limits<float>::infinity();
    // Scans only row n - 1. Ties keep the lower id, since only a strictly greater value replaces
    // best. With vocabularySize 0, best stays 0 and id 0 is appended, which the symbol loop later
    // drops.
    for (int64_t j = 0; j < vocabularySize; ++j) {
      const float v = logits[static_cast<size_t>((n - 1) * vocabularySize + j)];
      if (v > bestValue) {
        bestValue = v;
        best = j;
      }
    }
    // eos ends decoding and is not appended. Without it, the loop stops after maxDecodeSteps
    // appended ids.
    if (best == eosTokenId_) break;
    if (best > std::numeric_limits<int32_t>::max()) throw Error::decoderPredictionFailed();
    sequence.push_back(static_cast<int32_t>(best));
  }

  std::vector<std::string> symbols;
  for (int32_t id : sequence) {
    // Id 0 and the special ids are dropped, as are ids with no phoneme entry. A sequence that
    // yields no symbol gives none rather than an empty list.
    if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
    auto it = idToPhoneme_->find(id);
    if (it != idToPhoneme_->end()) symbols.push_back(it->second);
  }
  if (symbols.empty()) return std::nullopt;
  return symbols;
}

}  // namespace sonavek

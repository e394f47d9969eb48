/*
 * Reads a model folder's metadata.json into the English or the multilingual streaming
 * configuration, using each key's default when the key is absent or not an integral number. For
 * the multilingual model it also validates the geometry and maps a language to a prompt id.
 * fromFile only parses; checkGeometry is a separate call that rejects values the streaming loop
 * cannot handle.
 */
#include "Sonavek/Streaming/Nemotron/NemotronStreamingConfig.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>

namespace sonavek {

namespace {

/// A JSON number with an integral value within 64 bits. Booleans are no
/// numbers here, and neither are fractions.
std::optional<int64_t> nemotronInteger(const platform::Json& v) {
  // Unsigned values above INT64_MAX are refused instead of wrapping; 2^64 − 1 would otherwise read
  // as −1.
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return v.get<int64_t>();
  }
  // A float such as 112.0 reads as 112; 112.5, NaN and infinities give none.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 itself does not fit.
    if (std::isfinite(d) && d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
  }
  return std::nullopt;
}

std::optional<std::vector<int64_t>> nemotronIntegers(const platform::Json& v) {
  // A non-array, or any element that is not integral, rejects the whole list instead of skipping
  // that element, so a shape is never read with a dimension missing.
  if (!v.is_array()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& e : v) {
    const auto n = nemotronInteger(e);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

/// The top-level object of a "metadata.json".
platform::Json nemotronMetadata(const std::filesystem::path& url, const char* invalidText) {
  // The read is capped at the JSON limits' maximum size; read and parse errors are not caught
  // here, and only a parsed document whose top level is not an object becomes processingFailed
  // with the caller's text.
  platform::Json object = platform::json::parse(platform::files::readRegularText(url, platform::json::Limits{}.maxBytes));
  if (!object.is_object()) throw ASRError::processingFailed(invalidText);
  return object;
}

int64_t nemotronScalar(const platform::Json& object, const char* key, int64_t fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  // A key whose value is present but malformed, such as the string "16000" or 1.5, also gets the
  // fallback, so a bad entry is never an error.
  return nemotronInteger(*it).value_or(fallback);
}

std::vector<int64_t> nemotronShape(const platform::Json& object, const char* key, std::vector<int64_t> fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  auto values = nemotronIntegers(*it);
  // One bad element anywhere gives the whole default shape, never a partly read one.
  return values ? *values : fallback;
}

}  // namespace

NemotronStreamingConfig NemotronStreamingConfig::fromFile(const std::filesystem::path& url) {
  const platform::Json o = nemotronMetadata(url, "Invalid metadata.json format");
  NemotronStreamingConfig c;
  c.sampleRate = nemotronScalar(o, "sample_rate", 16000);
  c.melFeatures = nemotronScalar(o, "mel_features", 128);
  c.chunkMelFrames = nemotronScalar(o, "chunk_mel_frames", 112);
  c.chunkMs = nemotronScalar(o, "chunk_ms", 1120);
  c.preEncodeCache = nemotronScalar(o, "pre_encode_cache", 9);
  c.totalMelFrames = nemotronScalar(o, "total_mel_frames", 121);
  c.vocabSize = nemotronScalar(o, "vocab_size", 1024);
  // Unlike the multilingual loader, blank_idx does not follow the file's vocab_size: a file with
  // vocab_size 2048 and no blank_idx still gets 1024.
  c.blankIdx = nemotronScalar(o, "blank_idx", 1024);
  c.encoderDim = nemotronScalar(o, "encoder_dim", 1024);
  c.decoderHidden = nemotronScalar(o, "decoder_hidden", 640);
  c.decoderLayers = nemotronScalar(o, "decoder_layers", 2);
  c.cacheChannelShape = nemotronShape(o, "cache_channel_shape", {1, 24, 70, 1024});
  c.cacheTimeShape = nemotronShape(o, "cache_time_shape", {1, 24, 1024, 8});
  return c;
}

NemotronMultilingualStreamingConfig NemotronMultilingualStreamingConfig::fromFile(const std::filesystem::path& url) {
  const platform::Json o = nemotronMetadata(url, "Invalid multilingual metadata.json format");
  NemotronMultilingualStreamingConfig c;
  c.sampleRate = nemotronScalar(o, "sample_rate", 16000);
  c.melFeatures = nemotronScalar(o, "mel_features", 128);
  // Read first: the defaults of chunk_ms and total_mel_frames follow it.
  c.chunkMelFrames = nemotronScalar(o, "chunk_mel_frames", 112);
  // A hostile chunk size must not overflow the defaults derived from it;
  // the geometry check refuses such a size once everything is read.
  int64_t chunkMsDefault = 0, totalDefault = 0;
  // With the default 112 frames, chunk_ms defaults to 1120 and total_mel_frames to 121; on
  // overflow the default stops at INT64_MAX.
  if (__builtin_mul_overflow(c.chunkMelFrames, int64_t{10}, &chunkMsDefault)) chunkMsDefault = INT64_MAX;
  if (__builtin_add_overflow(c.chunkMelFrames, int64_t{9}, &totalDefault)) totalDefault = INT64_MAX;
  c.chunkMs = nemotronScalar(o, "chunk_ms", chunkMsDefault);
  c.preEncodeCache = nemotronScalar(o, "pre_encode_cache", 9);
  c.totalMelFrames = nemotronScalar(o, "total_mel_frames", totalDefault);
  c.vocabSize = nemotronScalar(o, "vocab_size", 13087);
  // blank_idx defaults to the file's vocab_size, which itself defaults to 13087, so a file with
  // vocab_size 256 and no blank_idx gets blank 256.
  c.blankIdx = nemotronScalar(o, "blank_idx", nemotronScalar(o, "vocab_size", 13087));
  c.encoderDim = nemotronScalar(o, "encoder_dim", 1024);
  c.decoderHidden = nemotronScalar(o, "decoder_hidden", 640);
  c.decoderLayers = nemotronScalar(o, "decoder_layers", 2);
  c.cacheChannelShape = nemotronShape(o, "cache_channel_shape", {1, 24, 56, 1024});
  c.cacheTimeShape = nemotronShape(o, "cache_time_shape", {1, 24, 1024, 8});
  c.numPrompts = nemotronScalar(o, "num_prompts", 128);
  c.defaultPromptId = nemotronScalar(o, "default_prompt_id", 101);
  // A prompt_dictionary that is absent or not an object leaves promptDictionary as the struct
  // initialises it.
  if (const auto it = o.find("prompt_dictionary"); it != o.end() && it->is_object()) {
    std::map<std::string, int64_t> table;
    bool usable = true;
    for (const auto& [key, value] : it->items()) {
      const auto n = nemotronInteger(value);
      // One value that is not integral discards the whole table, so lookups never see a partial
      // map.
      if (!n) {
        usable = false;
        break;
      }
      table[key] = *n;
    }
    if (usable) c.promptDictionary = std::move(table);
  }
  if (const auto it = o.find("lang_tag_token_ids"); it != o.end()) {
    // Duplicate ids merge in the set; a non-array, or a list with any entry that is not integral,
    // leaves langTagTokenIds untouched.
    if (const auto ids = nemotronIntegers(*it)) c.langTagTokenIds = std::set<int64_t>(ids->begin(), ids->end());
  }
  return c;
}

void NemotronMultilingualStreamingConfig::checkGeometry() const {
  // Each refusal throws, so the first check that fails ends the call, with a message such as
  // "metadata.json encoder_dim 0 is below 1".
  const auto refuse = [](const std::string& key, const std::string& value, const std::string& why) {
    throw ASRError::processingFailed("metadata.json " + key + " " + value + " " + why);
  };
  // The loop steps through the audio by chunkSamples() and keeps up to 16
  // chunks buffered; both counts must fit in 64 bits.
  constexpr int64_t maxChunkMelFrames = std::numeric_limits<int64_t>::max() / (160 * 16);
  // 160 × 16 = 2560, so the upper bound is INT64_MAX / 2560 = 3602879701896396 frames.
  if (chunkMelFrames < 1 || chunkMelFrames > maxChunkMelFrames) {
    refuse("chunk_mel_frames", std::to_string(chunkMelFrames),
           "is outside 1..." + std::to_string(maxChunkMelFrames));
  }
  // The limit matches the int that NemotronMelExtractor casts mel_features to when it builds its
  // engine.
  if (melFeatures < 1 || melFeatures > std::numeric_limits<int32_t>::max()) {
    refuse("mel_features", std::to_string(melFeatures), "is outside 1..." +
                                                            std::to_string(std::numeric_limits<int32_t>::max()));
  }
  if (preEncodeCache < 0) refuse("pre_encode_cache", std::to_string(preEncodeCache), "is negative");
  // Equality is refused too: pre_encode_cache 9 needs at least 10 total frames, which the defaults
  // of 9 and 121 meet.
  if (totalMelFrames <= preEncodeCache) {
    refuse("total_mel_frames", std::to_string(totalMelFrames),
           "leaves no room after pre_encode_cache " + std::to_string(preEncodeCache));
  }
  if (encoderDim < 1) refuse("encoder_dim", std::to_string(encoderDim), "is below 1");
  if (decoderLayers < 1) refuse("decoder_layers", std::to_string(decoderLayers), "is below 1");
  if (decoderHidden < 1) refuse("decoder_hidden", std::to_string(decoderHidden), "is below 1");
  // Both cache shapes get the same checks; the text is built first so that each refusal shows the
  // whole shape, for example "[1, 24, 0, 1024]".
  for (const auto& [key, shape] : {std::pair<const char*, const std::vector<int64_t>*>{"cache_channel_shape",
                                                                                     &cacheChannelShape},
                                   {"cache_time_shape", &cacheTimeShape}}) {
    std::string text = "[";
    for (size_t i = 0; i < shape->size(); ++i) text += (i ? ", " : "") + std::to_string((*shape)[i]);
    text += "]";
    // An empty shape has to be caught here because the dimension loop below would accept it.
    if (shape->empty()) refuse(key, text, "is empty");
    for (const int64_t d : *shape) {
      if (d < 1) refuse(key, text, "has a dimension below 1");
    }
  }
}

int64_t NemotronMultilingualStreamingConfig::promptId(const std::optional<std::string>& language) const {
  // The default id is used for an absent, empty or unmatched language; it is not checked against
  // the dictionary or numPrompts.
  return matchedPromptId(language).value_or(defaultPromptId);
}

std::optional<int64_t> NemotronMultilingualStreamingConfig::matchedPromptId(
    const std::optional<std::string>& language) const {
  if (!language || language->empty()) return std::nullopt;
  const auto lookup = [&](const std::string& key) -> std::optional<int64_t> {
    const auto it = promptDictionary.find(key);
    return it == promptDictionary.end() ? std::nullopt : std::optional<int64_t>(it->second);
  };
  // Lookups go from exact to looser: the language as given, then with dashes for underscores, then
  // language-REGION casing, then the lowercased language alone; "EN_us" tries "EN_us", "EN-us",
  // "en-US" and "en".
  if (const auto id = lookup(*language)) return *id;
  std::string dashed = *language;
  for (char& ch : dashed)
    if (ch == '_') ch = '-';
  if (const auto id = lookup(dashed)) return *id;
  // At most one split at "-", empty parts dropped.
  std::vector<std::string> parts;
  // Leading dashes are skipped and the second part keeps any later dashes: "-zh-Hant-TW" gives
  // "zh" and "Hant-TW", and "en-" gives only "en".
  size_t at = dashed.find_first_not_of('-');
  if (at != std::string::npos) {
    const size_t dash = dashed.find('-', at);
    parts.push_back(dashed.substr(at, dash == std::string::npos ? std::string::npos : dash - at));
    if (dash != std::string::npos && dash + 1 < dashed.size()) parts.push_back(dashed.substr(dash + 1));
  }
  const auto lower = [](const std::string& s) { return platform::text::lowercased(s); };
  const auto upper = [](const std::string& s) { return platform::text::uppercased(s); };
  // The cased language-region form is tried only when there are two parts; a single part goes
  // straight to the lowercase lookup.
  if (parts.size() == 2) {
    if (const auto id = lookup(lower(parts[0]) + "-" + upper(parts[1]))) return *id;
  }
  if (!parts.empty()) {
    if (const auto id = lookup(lower(parts[0]))) return *id;
  }
  return std::nullopt;
}

}  // namespace sonavek

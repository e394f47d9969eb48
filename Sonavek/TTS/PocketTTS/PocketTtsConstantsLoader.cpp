/*
 * Loads a PocketTTS language pack from its `constants_bin` folder: the BOS latent, the text
 * embedding table, the SentencePiece tokenizer, an optional BOS row used before cloned voices, and
 * per-voice key-value cache snapshots. Each file is first checked for presence with
 * `symlink_status`. It is then read under a per-kind byte cap, and its size is compared with the
 * expected dimensions before floats are taken from it. Voice files are safetensors:
 * `parseSafetensors` checks the 8-byte header length and every tensor span against the file, and
 * `loadVoiceSnapshot` pairs per-layer cache and offset tensors by layer index. Every failure
 * raised here is a `LoadError` of one of four kinds.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstants.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

namespace sonavek::PocketTtsConstantsLoader {

namespace {
namespace packdata {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
// Upper bound for safetensors lengths and offsets, so they convert to int64 and size_t without
// wrapping.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
// Bounds on the pack's files, far above what a real pack holds: a single
// embedding row is 4 KB, the text table 16 MB, the tokenizer under 1 MB and a
// voice's cache snapshot a few MB.
constexpr std::size_t maxRowFileBytes = std::size_t{1} << 20;
constexpr std::size_t maxTableFileBytes = std::size_t{256} << 20;
constexpr std::size_t maxTokenizerFileBytes = std::size_t{64} << 20;
constexpr std::size_t maxVoiceFileBytes = std::size_t{256} << 20;

const AppLogger& logger() {
  static const AppLogger log("PocketTtsConstantsLoader");
  return log;
}

// These names become the `platform::Error` case name. The fallback is reached only for a value
// outside the enum.
std::string_view caseNameOf(LoadError::Kind kind) {
  switch (kind) {
    case LoadError::Kind::fileNotFound: return "fileNotFound";
    case LoadError::Kind::invalidSize: return "invalidSize";
    case LoadError::Kind::malformed: return "malformed";
    case LoadError::Kind::tokenizerLoadFailed: return "tokenizerLoadFailed";
  }
  return "malformed";
}

/// The little-endian 32-bit floats of `bytes`, a remainder of 1-3 bytes ignored.
std::vector<float> floatsOf(const std::uint8_t* bytes, std::size_t byteCount) {
  // Takes byteCount / 4 floats and copies their bytes unchanged. For example, 10 bytes give 2
  // floats and the last 2 bytes are dropped.
  std::vector<float> values(byteCount / 4);
  std::memcpy(values.data(), bytes, values.size() * sizeof(float));
  return values;
}

// `byteOffset` counts from the start of the file (data section start plus the entry's begin
// offset), and `byteCount` is end − begin.
struct SafetensorsTensor {
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::size_t byteOffset = 0;
  std::size_t byteCount = 0;
};

/// A JSON number as an integer (a fraction cut toward zero), or nothing.
std::optional<std::int64_t> integerOf(const nlohmann::json& value) {
  // Unsigned values above int64 max are refused rather than wrapped to negatives.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(int64Max)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The ±9.2e18 bound keeps the double-to-int64 cast inside int64's range, which ends near
    // 9.22e18.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

// For example, {2, 1, 16} becomes "[2, 1, 16]".
std::string listText(const std::vector<std::int64_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

std::map<std::string, SafetensorsTensor> parseSafetensors(const Bytes& bytes, const std::string& label) {
  const std::string prefix = label + ".safetensors: ";
  const auto size = static_cast<std::int64_t>(bytes.size());
  // Fewer than 8 bytes cannot hold the length prefix.
  if (bytes.size() < 8) throw LoadError::invalidSize(prefix + "too small", 8, size);
  std::uint64_t headerLength = 0;
  // The header length is the first 8 bytes read as a little-endian uint64, built from byte 7 down
  // to byte 0. For example, leading bytes 10 01 00 00 00 00 00 00 give 0x0110 = 272.
  for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | bytes[static_cast<std::size_t>(i)];
  // Checked before the length is converted to int64 or size_t.
  if (headerLength > static_cast<std::uint64_t>(int64Max)) {
    throw LoadError::invalidSize(prefix + "header length " + std::to_string(headerLength) + " exceeds Int.max", int64Max,
                                 size);
  }
  // Compares against `bytes.size() - 8`, which cannot underflow after the size check, instead of
  // adding 8 to a length that could overflow.
  if (headerLength > bytes.size() - 8) {
    throw LoadError::invalidSize(prefix + "header overflow", size, static_cast<std::int64_t>(headerLength));
  }
  const std::size_t dataStart = 8 + static_cast<std::size_t>(headerLength);
  nlohmann::json header;
  try {
    // Parses exactly the header bytes; tensor data after them is never handed to the JSON parser.
    header = nlohmann::json::parse(bytes.begin() + 8, bytes.begin() + static_cast<std::ptrdiff_t>(dataStart));
  } catch (const nlohmann::json::exception& error) {
    throw LoadError::malformed(prefix + "header JSON parse failed: " + error.what());
  }
  if (!header.is_object()) throw LoadError::malformed(prefix + "header is not a JSON object");
  std::map<std::string, SafetensorsTensor> tensors;
  for (const auto& [name, value] : header.items()) {
    // The `__metadata__` entry and any non-object value are skipped. Every other entry must have a
    // string dtype, an array shape and exactly two data offsets.
    if (name == "__metadata__" || !value.is_object()) continue;
    const auto dtype = value.find("dtype");
    const auto shape = value.find("shape");
    const auto offsets = value.find("data_offsets");
    if (dtype == value.end() || !dtype->is_string() || shape == value.end() || !shape->is_array() ||
        offsets == value.end() || !offsets->is_array() || offsets->size() != 2) {
      throw LoadError::malformed(prefix + "malformed entry '" + name + "'");
    }
    SafetensorsTensor tensor;
    tensor.dtype = dtype->get<std::string>();
    for (const auto& dimension : *shape) {
      const auto n = integerOf(dimension);
      if (!n) throw LoadError::malformed(prefix + "bad shape for '" + name + "'");
      tensor.shape.push_back(*n);
    }
    const auto begin = integerOf((*offsets)[0]);
    const auto end = integerOf((*offsets)[1]);
    // A begin below zero would place the tensor before the data section.
    if (!begin || !end || *begin < 0) throw LoadError::malformed(prefix + "bad offsets for '" + name + "'");
    // An end before begin is reported with begin as the expected value and end as the actual one.
    if (*end < *begin) throw LoadError::invalidSize(prefix + "negative span for '" + name + "'", *begin, *end);
    // `room` is the size of the data section, and an end beyond it runs past the file. The
    // reported reach saturates at int64 max so the message itself cannot overflow.
    const auto room = static_cast<std::int64_t>(bytes.size() - dataStart);
    if (*end > room) {
      const std::int64_t reached = *end > int64Max - static_cast<std::int64_t>(dataStart)
                                       ? int64Max
                                       : static_cast<std::int64_t>(dataStart) + *end;
      throw LoadError::invalidSize(prefix + "tensor '" + name + "' overflows file", size, reached);
    }
    tensor.byteOffset = dataStart + static_cast<std::size_t>(*begin);
    tensor.byteCount = static_cast<std::size_t>(*end - *begin);
    tensors[name] = std::move(tensor);
  }
  return tensors;
}

/// The layer index of "transformer.layers.<i><suffix>", for the one suffix.
std::optional<std::int64_t> layerIndex(std::string_view name, std::string_view suffix) {
  // Example: "transformer.layers.3.self_attn/cache" with suffix ".self_attn/cache" gives 3.
  // Everything from the first dot after the index must equal the suffix exactly.
  constexpr std::string_view layersPrefix = "transformer.layers.";
  if (!name.starts_with(layersPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(layersPrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || rest.substr(dot) != suffix) return std::nullopt;
  std::string_view digits = rest.substr(0, dot);
  // One leading '+' is dropped. A second '+', or no digits, is refused. `from_chars` must use
  // every remaining character, so "1a" fails, while "-1" parses to -1 and is later refused by the
  // contiguity check.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t index = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return index;
}

PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const fs::path& file, const std::string& voiceName) {
  const std::string prefix = voiceName + ".safetensors: ";
  const Bytes bytes = platform::files::readRegularBytes(file, maxVoiceFileBytes);
  const auto tensors = parseSafetensors(bytes, voiceName);
  std::map<std::int64_t, const SafetensorsTensor*> caches;
  std::map<std::int64_t, const SafetensorsTensor*> offsets;
  for (const auto& [name, tensor] : tensors) {
    // Each tensor name is tested against both suffixes and can match at most one, landing in
    // either the cache map or the offset map.
    for (auto [suffix, target] : {std::pair{".self_attn/cache", &caches}, std::pair{".self_attn/offset", &offsets}}) {
      if (const auto index = layerIndex(name, suffix)) {
        // "01" and "+1" name layer 1 too: two tensors for one layer are refused.
        if (!target->emplace(*index, &tensor).second) {
          throw LoadError::malformed(prefix + "duplicate layer index " + std::to_string(*index));
        }
      }
    }
  }
  // A voice file with no cache layers at all is reported as invalidSize, expecting 1 and finding
  // 0.
  if (caches.empty()) {
    throw LoadError::invalidSize(prefix + "no transformer.layers.*.self_attn/cache entries", 1, 0);
  }
  std::vector<std::int64_t> cacheIndices;
  std::vector<std::int64_t> offsetIndices;
  for (const auto& entry : caches) cacheIndices.push_back(entry.first);
  for (const auto& entry : offsets) offsetIndices.push_back(entry.first);
  // Both maps must hold exactly the same set of layer indices.
  if (cacheIndices != offsetIndices) {
    throw LoadError::malformed(prefix + "cache/offset layer indices differ (caches: " + listText(cacheIndices) +
                               ", offsets: " + listText(offsetIndices) + ")");
  }
  // The maps are sorted, so the indices must be exactly 0..n−1. For example, {0, 1, 3} fails at k
  // = 2, expecting 2 and finding 3.
  for (std::size_t k = 0; k < cacheIndices.size(); ++k) {
    if (cacheIndices[k] != static_cast<std::int64_t>(k)) {
      throw LoadError::invalidSize(prefix + "layer indices not contiguous (gap at " + std::to_string(k) + ")",
                                   static_cast<std::int64_t>(k), cacheIndices[k]);
    }
  }
  // Layer 0's shape is the reference and must be [2, 1, seq, 16, 64]; its third dimension becomes
  // `cacheSeqLen`.
  const std::vector<std::int64_t>& shape = caches.at(0)->shape;
  if (shape.size() != 5 || shape[0] != 2 || shape[1] != 1 || shape[3] != 16 || shape[4] != 64) {
    throw LoadError::malformed(prefix + "unexpected cache shape " + listText(shape));
  }
  PocketTtsVoiceCacheSnapshot snapshot;
  snapshot.cacheSeqLen = shape[2];
  for (const auto& [index, cache] : caches) {
    const std::string layer = std::to_string(index);
    // Every layer must match layer 0 exactly, including its sequence length.
    if (cache->shape != shape) {
      throw LoadError::malformed(prefix + "cache shape mismatch at layer " + layer + " (" + listText(cache->shape) +
                                 " vs " + listText(shape) + ")");
    }
    if (cache->dtype != "F32") {
      throw LoadError::malformed(prefix + "layer " + layer + " cache dtype " + cache->dtype + " (want F32)");
    }
    const SafetensorsTensor& offset = *offsets.at(index);
    if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1}) {
      throw LoadError::malformed(prefix + "layer " + layer + " offset shape/dtype unexpected (" +
                                 listText(offset.shape) + ", " + offset.dtype + ")");
    }
    // An I64 offset needs 8 bytes; only the first 8 are read even if the span is longer.
    if (offset.byteCount < 8) {
      throw LoadError::malformed(prefix + "layer " + layer + " offset holds " + std::to_string(offset.byteCount) +
                                 " bytes (want 8)");
    }
    PocketTtsVoiceCacheSnapshot::LayerCache layerCache;
    // The maps iterate in ascending index order, so `snapshot.layers[i]` is layer i.
    layerCache.cache = floatsOf(bytes.data() + cache->byteOffset, cache->byteCount);
    std::uint64_t raw = 0;
    // The offset is read as a little-endian int64, the same way as the header length.
    for (int i = 7; i >= 0; --i) raw = (raw << 8) | bytes[offset.byteOffset + static_cast<std::size_t>(i)];
    layerCache.offset = static_cast<std::int64_t>(raw);
    snapshot.layers.push_back(std::move(layerCache));
  }
  return snapshot;
}

}  // namespace packdata
}  // namespace

// The message is a fixed sentence with the kind's integer value. The diagnostics hold the quoted
// text, plus the expected and actual values only for invalidSize.
LoadError::LoadError(Kind kind, std::string text, std::int64_t expected, std::int64_t actual)
    : platform::Error(std::string(packdata::caseNameOf(kind)),
                      "The operation couldn\u2019t be completed. (PocketTtsConstantsLoader.LoadError error " +
                          std::to_string(static_cast<int>(kind)) + ".)",
                      kind == Kind::invalidSize
                          ? std::vector<std::string>{platform::diag::quoted(text), platform::diag::value(static_cast<long long>(expected)),
                                                     platform::diag::value(static_cast<long long>(actual))}
                          : std::vector<std::string>{platform::diag::quoted(text)}),
      kind_(kind),
      text_(std::move(text)),
      expected_(expected),
      actual_(actual) {}

LoadError LoadError::fileNotFound(const std::string& text) { return LoadError(Kind::fileNotFound, text); }
LoadError LoadError::invalidSize(const std::string& text, std::int64_t expected, std::int64_t actual) {
  return LoadError(Kind::invalidSize, text, expected, actual);
}
LoadError LoadError::malformed(const std::string& text) { return LoadError(Kind::malformed, text); }
LoadError LoadError::tokenizerLoadFailed(const std::string& text) { return LoadError(Kind::tokenizerLoadFailed, text); }

// A missing file returns nullopt after a debug log. A present file must give exactly 1024 floats,
// that is 4096 bytes; up to 3 more bytes are tolerated because the count is size / 4.
std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsFolder) {
  using namespace packdata;
  const fs::path file = constantsFolder / "bos_before_voice.bin";
  std::error_code ec;
  // `symlink_status` tests the link itself, not its target. If the status cannot be read, the
  // error code is kept and the file counts as absent.
  if (!fs::exists(fs::symlink_status(file, ec))) {
    logger().debug(
        "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail until the "
        "language pack is updated");
    return std::nullopt;
  }
  const Bytes bytes = platform::files::readRegularBytes(file, maxRowFileBytes);
  const auto count = static_cast<std::int64_t>(bytes.size() / 4);
  if (count != PocketTtsConstants::embeddingDim) {
    throw LoadError::invalidSize("bos_before_voice", PocketTtsConstants::embeddingDim, count);
  }
  return floatsOf(bytes.data(), bytes.size());
}

// Reads the BOS latent, the table, the tokenizer and then `bos_before_voice.bin`; the first
// failure throws and nothing is returned.
PocketTtsConstantsBundle load(const std::filesystem::path& languageRoot) {
  using namespace packdata;
  const fs::path folder = languageRoot / "constants_bin";
  const auto present = [](const fs::path& file) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(file, ec));
  };
  const fs::path bosFile = folder / "bos_emb.bin";
  if (!present(bosFile)) throw LoadError::fileNotFound("bos_emb");
  const Bytes bos = platform::files::readRegularBytes(bosFile, maxRowFileBytes);
  // The BOS file must give exactly 32 floats (128 bytes, with up to 3 more bytes tolerated).
  if (bos.size() / 4 != static_cast<std::size_t>(PocketTtsConstants::latentDim)) {
    throw LoadError::invalidSize("bos_emb", PocketTtsConstants::latentDim, static_cast<std::int64_t>(bos.size() / 4));
  }
  const fs::path tableFile = folder / "text_embed_table.bin";
  if (!present(tableFile)) throw LoadError::fileNotFound("text_embed_table");
  const Bytes table = platform::files::readRegularBytes(tableFile, maxTableFileBytes);
  // The table needs a float count that is a nonzero multiple of 1024. For example, 4001 × 1024
  // floats passes, and any table under 4096 bytes fails.
  if (table.size() < 4 || (table.size() / 4) % static_cast<std::size_t>(PocketTtsConstants::embeddingDim) != 0) {
    throw LoadError::invalidSize("text_embed_table", PocketTtsConstants::embeddingDim,
                                 static_cast<std::int64_t>(table.size() / 4));
  }
  const fs::path tokenizerFile = folder / "tokenizer.model";
  if (!present(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
  const Bytes model = platform::files::readRegularBytes(tokenizerFile, maxTokenizerFileBytes);
  // Held in an optional so it can be built inside the try and moved out afterwards. Only the
  // tokenizer's `ParseError` becomes `tokenizerLoadFailed`; other exceptions pass through.
  std::optional<SentencePieceTokenizer> tokenizer;
  try {
    tokenizer.emplace(model);
  } catch (const SentencePieceProto::ParseError& error) {
    throw LoadError::tokenizerLoadFailed(error.message());
  }
  // `loadBosBeforeVoiceIfPresent` runs last, so a wrongly sized BOS-before-voice file fails the
  // whole load.
  PocketTtsConstantsBundle bundle{floatsOf(bos.data(), bos.size()), floatsOf(table.data(), table.size()),
                                  std::move(*tokenizer), loadBosBeforeVoiceIfPresent(folder)};
  logger().info("Loaded PocketTTS constants from " + languageRoot.filename().string());
  return bundle;
}

PocketTtsVoiceData loadVoice(std::string_view voiceName, const std::filesystem::path& languageRoot) {
  using namespace packdata;
  std::string kept;
  // Keeps only letter, number and underscore grapheme clusters, so dots and slashes are dropped.
  // For example, "../narrator" becomes "narrator", and the cleaned name is used both for the path
  // and in messages.
  for (const std::string& c : platform::text::graphemes(voiceName)) {
    if (c == "_" || platform::text::isLetterCluster(c) || platform::text::isNumberCluster(c)) kept += c;
  }
  // A name with nothing left after filtering is refused as fileNotFound, quoting the name as
  // given.
  if (kept.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(voiceName));
  const fs::path file = languageRoot / "constants_bin" / (kept + ".safetensors");
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) throw LoadError::fileNotFound(kept + ".safetensors");
  PocketTtsVoiceCacheSnapshot snapshot = loadVoiceSnapshot(file, kept);
  logger().info("Loaded PocketTTS voice '" + kept + "' from safetensors (" + std::to_string(snapshot.layers.size()) +
                " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
  // Only the cache snapshot is filled; the first two members are left empty and zero.
  return PocketTtsVoiceData{{}, 0, std::move(snapshot)};
}

}  // namespace sonavek::PocketTtsConstantsLoader

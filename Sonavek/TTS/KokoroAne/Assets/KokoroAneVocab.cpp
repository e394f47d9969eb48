/*
 * Holds the table from phoneme symbols to ids, read from a JSON object, and turns a phoneme string
 * into the id sequence the model takes. Keys are kept in composed (NFC) form, both when built from
 * a map and when loaded. encode splits its input into grapheme clusters and looks each one up,
 * retrying in composed form.
 */
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneVocab.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace sonavek {

KokoroAneVocab::KokoroAneVocab(const std::map<std::string, int32_t>& symbols) {
  // When two keys compose to the same string, the one later in map order overwrites the earlier
  // one.
  for (const auto& [key, id] : symbols) map[platform::text::nfc(key)] = id;
}

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& url) {
  std::error_code ec;
  if (!std::filesystem::exists(url, ec)) throw KokoroAneError::vocabMissing(url);
  const platform::json::Limits limits;
  const std::string text = platform::files::readRegularText(url, limits.maxBytes);
  const platform::Json document = platform::json::parse(text, limits);
  if (!document.is_object()) throw KokoroAneError::vocabParseFailed(url, "expected top-level JSON object");
  KokoroAneVocab vocab;
  for (const auto& [key, value] : document.items()) {
    // Multi-character keys and the empty key are skipped, not rejected.
    if (platform::text::graphemeCount(key) != 1) continue;
    int64_t id = 0;
    // Unsigned is tested first because nlohmann also reports an unsigned number as an integer;
    // 3000000000 arrives here and is skipped for exceeding the int32 range.
    if (value.is_number_unsigned()) {
      const auto u = value.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) continue;
      id = static_cast<int64_t>(u);
    } else if (value.is_number_integer()) {
      id = value.get<int64_t>();
      if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) continue;
    } else {
      // Floats, strings, booleans and nulls are skipped, so a value of 2.0 gives no symbol.
      continue;
    }
    vocab.map[platform::text::nfc(key)] = static_cast<int32_t>(id);
  }
  return vocab;
}

std::vector<int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
  const auto characters = platform::text::graphemes(phonemes);
  // The limit counts phoneme characters before the two boundary ids are added.
  if (characters.size() > static_cast<size_t>(KokoroAneConstants::maxPhonemeLength))
    throw KokoroAneError::phonemeSequenceTooLong(static_cast<long long>(characters.size()));
  std::vector<int32_t> ids;
  ids.reserve(characters.size() + 2);
  ids.push_back(KokoroAneConstants::bosTokenId);
  for (const auto& c : characters) {
    auto it = map.find(c);
    // A decomposed cluster from the input still matches a key stored in composed form.
    if (it == map.end()) it = map.find(platform::text::nfc(c));
    // Characters with no id are dropped silently: "ab" with only "a" known gives boundary, id of
    // a, boundary.
    if (it != map.end()) ids.push_back(it->second);
  }
  ids.push_back(KokoroAneConstants::eosTokenId);
  return ids;
}

}  // namespace sonavek

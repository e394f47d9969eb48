// The Cohere vocabulary file and SentencePiece pieces to text, with byte
// pieces gathered and decoded as UTF-8 together.
#include "Sonavek/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <string_view>

namespace sonavek {

namespace {

// A function-local static, built once on first use.
const AppLogger& cohereVocabularyLogger() {
  static const AppLogger logger("CoherePipeline");
  return logger;
}

/// A decimal integer with an optional sign, digits only, within 64 bits.
std::optional<int64_t> parseTokenKey(std::string_view key) {
  bool negative = false;
  if (!key.empty() && (key[0] == '+' || key[0] == '-')) {
    negative = key[0] == '-';
    key.remove_prefix(1);
  }
  // A bare sign or an empty key is not a number.
  if (key.empty()) return std::nullopt;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative value fits.
  std::string text = negative ? "-" + std::string(key) : std::string(key);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` reports values beyond 64 bits as an error, so such keys are skipped rather than
  // wrapped.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The read is capped at the JSON limit's byte count, and malformed JSON makes `parse` throw. The
// first pass rejects the whole file if any value is not a string, even one under a key that will
// be skipped. Keys that parse to the same id (such as "7" and "07") overwrite each other, and the
// later one in iteration order stays.
CoherePipeline::Vocabulary CoherePipeline::loadVocabulary(const std::filesystem::path& vocabDir) {
  const std::string text = platform::files::readRegularText(vocabDir / "vocab.json", platform::json::Limits{}.maxBytes);
  const auto json = nlohmann::json::parse(text);
  if (!json.is_object()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
  for (const auto& [key, value] : json.items()) {
    if (!value.is_string()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
  }
  Vocabulary vocabulary;
  for (const auto& [key, value] : json.items()) {
    if (const auto id = parseTokenKey(key)) vocabulary[*id] = value.get<std::string>();
  }
  cohereVocabularyLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
  return vocabulary;
}

std::optional<uint8_t> CoherePipeline::parseByteFallback(const std::string& piece) {
  // Accepts exactly six characters, upper or lower case hex, for example "<0x41>" → 65.
  if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return std::nullopt;
  const int high = hexDigit(piece[3]), low = hexDigit(piece[4]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<uint8_t>(high * 16 + low);
}

// Drops ids at or below the start token, ids not in the vocabulary, empty pieces and pieces
// beginning with "<|". Consecutive byte pieces collect in `pending` and are sanitised as UTF-8
// together, so a character spread over several byte pieces decodes whole. The run is flushed
// before each ordinary piece and at the end.
std::string CoherePipeline::convertTokensToText(const std::vector<int>& ids, const Vocabulary& vocabulary) {
  if (ids.empty()) return "";
  std::string text;
  std::string pending;
  const auto flush = [&] {
    if (pending.empty()) return;
    text += platform::text::sanitizedUtf8(pending);
    pending.clear();
  };
  for (int id : ids) {
    if (id <= CohereAsrConfig::SpecialTokens::startToken || vocabulary.empty()) continue;
    const auto found = vocabulary.find(id);
    if (found == vocabulary.end()) continue;
    const std::string& piece = found->second;
    if (piece.empty() || piece.rfind("<|", 0) == 0) continue;
    if (const auto byte = parseByteFallback(piece)) {
      pending.push_back(static_cast<char>(*byte));
      continue;
    }
    flush();
    text += piece;
  }
  flush();
  std::string spaced;
  spaced.reserve(text.size());
  // Each occurrence of this three-byte mark becomes one space, and the result is trimmed of blanks
  // at both ends.
  const std::string_view mark = "\xE2\x96\x81";
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, mark.size(), mark) == 0) {
      spaced.push_back(' ');
      i += mark.size();
    } else {
      spaced.push_back(text[i++]);
    }
  }
  return platform::text::trimmedBlanks(spaced);
}

}  // namespace sonavek

/*
 * Reads a JSON object of id-to-piece pairs into a lookup table and turns id sequences back into
 * text. The constructor checks every value before filling the id table. decode joins the known
 * pieces, turns each word-boundary mark into a blank and trims both ends.
 */
#include "Sonavek/Streaming/Tokenizer.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

namespace sonavek {

namespace {

constexpr std::string_view kWordBoundaryMark = "\xE2\x96\x81";  // U+2581

platform::Error vocabularyFormatError(const std::filesystem::path& path, const std::string& detail) {
  return platform::Error("invalidVocabulary", "The vocabulary file " + path.string() + " " + detail,
                         {platform::diag::quoted(path.string()), platform::diag::quoted(detail)});
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) {
  const platform::Json json = platform::json::parseFile(vocabPath.string());
  // An array at the top level gets the vocabulary-specific error; any other non-object falls
  // through to the generic JSON error below.
  if (json.is_array()) throw vocabularyFormatError(vocabPath, "holds an array, not an object of pieces");
  if (!json.is_object()) {
    // The system reader accepts only an object or an array at top level.
    throw platform::Error("invalidJSON", "The data couldn't be read because it isn't in the correct format.",
                          {platform::diag::quoted("a top level that is neither an object nor an array")});
  }
  // This first pass rejects the file if any value is not a string, so the second pass can read
  // every value as a string without a check.
  for (const auto& [name, value] : json.items()) {
    if (!value.is_string()) throw vocabularyFormatError(vocabPath, "has a piece that is not a string: " + name);
    vocab_[name] = value.get<std::string>();
  }
  for (const auto& [name, value] : json.items()) {
    // Names that do not parse as integers are stored only in vocab_, so piece and decode never see
    // them.
    const std::optional<int64_t> id = platform::numtext::parseInteger(name);
    if (!id) continue;
    idToToken_[*id] = value.get<std::string>();
  }
}

std::optional<std::string> Tokenizer::piece(int64_t id) const {
  const auto it = idToToken_.find(id);
  if (it == idToToken_.end()) return std::nullopt;
  return it->second;
}

std::string Tokenizer::decode(const std::vector<int64_t>& ids) const {
  std::string joined;
  for (const int64_t id : ids) {
    const auto it = idToToken_.find(id);
    // Ids missing from the table add nothing and raise no error.
    if (it != idToToken_.end()) joined += it->second;
  }
  std::string replaced;
  replaced.reserve(joined.size());
  // Scans byte by byte and replaces each three-byte mark with one blank. Pieces "▁he" and "llo"
  // join to "▁hello", become " hello", and trim to "hello".
  for (size_t i = 0; i < joined.size();) {
    if (joined.compare(i, kWordBoundaryMark.size(), kWordBoundaryMark) == 0) {
      replaced.push_back(' ');
      i += kWordBoundaryMark.size();
    } else {
      replaced.push_back(joined[i++]);
    }
  }
  return platform::text::trimmedBlanks(replaced);
}

}  // namespace sonavek

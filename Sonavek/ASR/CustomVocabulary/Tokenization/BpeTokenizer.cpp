/*
 * Loads a byte-pair-encoding vocabulary from tokenizer.json and encodes text with it. `load`
 * checks the JSON structure and gathers the vocab, the merge pairs and the added tokens. The
 * constructor stores every dictionary key in NFC and builds the pair-to-rank map. `encode`
 * normalises and marks the text, repeatedly merges the lowest-ranked adjacent pair of symbols,
 * then maps each symbol to an id through `idOf`. All state is fixed at construction, so encoding
 * only reads it.
 */
#include "Sonavek/ASR/CustomVocabulary/Tokenization/BpeTokenizer.hpp"

#include "Platform/Core/Json.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

#include <climits>
#include <cmath>
#include <limits>
#include <system_error>

namespace sonavek {

using platform::Json;
namespace text = platform::text;

namespace {

// The piece U+2581 that marks a word start; encode puts it where each blank was and, on request,
// at the very front.
const std::string wordBoundary = "\u2581";

bool isAscii(const std::string& s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

/// The form dictionary keys and symbols are kept in.
std::string canonical(const std::string& s) { return isAscii(s) ? s : text::nfc(s); }

// The length prefix keeps the split point in the key: ("ab", "c") gives "2:abc" and ("a", "bc")
// gives "1:abc", where plain concatenation would make both "abc".
std::string pairKey(const std::string& left, const std::string& right) {
  return std::to_string(left.size()) + ":" + left + right;
}

/// A JSON integer (or a float with an integral value) that fits an int.
std::optional<int> intValue(const Json& value) {
  // Unsigned JSON numbers are checked on their own, so values above INT_MAX are refused instead of
  // wrapping.
  if (value.is_number_unsigned()) {
    const auto v = value.get<unsigned long long>();
    if (v > static_cast<unsigned long long>(INT_MAX)) return std::nullopt;
    return static_cast<int>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<long long>();
    if (v < INT_MIN || v > INT_MAX) return std::nullopt;
    return static_cast<int>(v);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 3.0 gives 3; 3.5, NaN, the infinities and 1e12 give no value.
    if (!std::isfinite(d) || std::floor(d) != d || d < INT_MIN || d > INT_MAX) return std::nullopt;
    return static_cast<int>(d);
  }
  return std::nullopt;
}

/// "left right": blanks before the first piece are skipped; the second piece
/// is everything after the blank that ends the first, blanks included.
std::optional<std::pair<std::string, std::string>> splitMerge(const std::string& merge) {
  std::size_t start = 0;
  while (start < merge.size() && merge[start] == ' ') ++start;
  const std::size_t blank = merge.find(' ', start);
  if (blank == std::string::npos || blank == start) return std::nullopt;
  std::string right = merge.substr(blank + 1);
  if (right.empty()) return std::nullopt;
  // Example: "  ab c d" gives ("ab", "c d"); "ab" (no blank) and "ab " (nothing after the blank)
  // give no pair.
  return std::make_pair(merge.substr(start, blank - start), std::move(right));
}

}  // namespace

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const std::filesystem::path& path) {
  return Error("fileNotFound", "tokenizer.json not found at " + path.string(), {platform::diag::quoted(path.string())});
}

BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(const std::string& detail) {
  return Error("invalidJSON", "Invalid JSON: " + detail, {platform::diag::quoted(detail)});
}

BpeTokenizer::Error BpeTokenizer::Error::missingField(const std::string& name) {
  return Error("missingField", "Missing required field: " + name, {platform::diag::quoted(name)});
}

BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(const std::string& type) {
  return Error("unsupportedTokenizerType", "Unsupported tokenizer type: " + type + ". Only 'BPE' is supported.",
               {platform::diag::quoted(type)});
}

BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, int> vocab,
                           std::vector<std::pair<std::string, std::string>> merges,
                           std::unordered_map<std::string, int> addedTokens)
    : merges_(std::move(merges)) {
  // Keys are stored in NFC so that the NFC symbols built by encode find them, however the file
  // spelled them.
  for (auto& [piece, id] : vocab) vocab_.insert_or_assign(canonical(piece), id);
  for (auto& [content, id] : addedTokens) addedTokens_.insert_or_assign(canonical(content), id);
  // A pair's rank is its index in merges_, the kept merge list; a lower rank is merged earlier.
  // Both halves are canonicalised to match the symbols encode builds.
  for (std::size_t rank = 0; rank < merges_.size(); ++rank) {
    // The first listing of a pair keeps its rank.
    rankByPair_.try_emplace(pairKey(canonical(merges_[rank].first), canonical(merges_[rank].second)),
                            static_cast<int>(rank));
  }
}

std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "tokenizer.json";
  std::error_code ec;
  // The error_code overload does not throw; a failed check counts as the file being absent.
  if (!std::filesystem::exists(file, ec)) throw Error::fileNotFound(file);
  const Json root = platform::json::parseFile(file.string());

  if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");
  const auto model = root.find("model");
  if (model == root.end() || !model->is_object()) throw Error::missingField("model");
  const auto type = model->find("type");
  if (type == model->end() || !type->is_string()) throw Error::missingField("model.type");
  if (type->get<std::string>() != "BPE") throw Error::unsupportedTokenizerType(type->get<std::string>());

  const auto vocabJson = model->find("vocab");
  if (vocabJson == model->end() || !vocabJson->is_object()) throw Error::missingField("model.vocab");
  std::unordered_map<std::string, int> vocab;
  for (const auto& [piece, value] : vocabJson->items()) {
    const auto id = intValue(value);
    // A single id that is not an integer fitting an int fails the whole load as a missing
    // "model.vocab".
    if (!id) throw Error::missingField("model.vocab");
    vocab.insert_or_assign(piece, *id);
  }

  const auto mergesJson = model->find("merges");
  if (mergesJson == model->end() || !mergesJson->is_array()) throw Error::missingField("model.merges");
  std::vector<std::pair<std::string, std::string>> merges;
  // Every entry is checked to be a string before any is split, so a non-string fails the load;
  // strings that splitMerge rejects are then dropped silently, and the ranks of later rules count
  // only the kept ones.
  for (const Json& entry : *mergesJson) {
    if (!entry.is_string()) throw Error::missingField("model.merges");
  }
  for (const Json& entry : *mergesJson) {
    if (auto pair = splitMerge(entry.get<std::string>())) merges.push_back(std::move(*pair));
  }

  std::unordered_map<std::string, int> added;
  // "added_tokens" is optional; entries without a string content or an int-fitting id are skipped
  // instead of failing the load.
  if (const auto addedJson = root.find("added_tokens"); addedJson != root.end() && addedJson->is_array()) {
    for (const Json& entry : *addedJson) {
      if (!entry.is_object()) continue;
      const auto content = entry.find("content");
      const auto id = entry.find("id");
      if (content == entry.end() || !content->is_string() || id == entry.end()) continue;
      const auto value = intValue(*id);
      if (!value) continue;
      added.insert_or_assign(content->get<std::string>(), *value);  // a later entry wins
    }
  }
  return std::make_shared<const BpeTokenizer>(std::move(vocab), std::move(merges), std::move(added));
}

std::optional<int> BpeTokenizer::rankOf(const std::string& left, const std::string& right) const {
  const auto it = rankByPair_.find(pairKey(left, right));
  if (it == rankByPair_.end()) return std::nullopt;
  return it->second;
}

std::optional<int> BpeTokenizer::idOf(const std::string& piece) const {
  // An added token's id takes precedence over the same piece in vocab.
  if (const auto it = addedTokens_.find(piece); it != addedTokens_.end()) return it->second;
  if (const auto it = vocab_.find(piece); it != vocab_.end()) return it->second;
  return std::nullopt;
}

std::vector<int> BpeTokenizer::encode(const std::string& input, bool /*addSpecialTokens*/,
                                      bool prependWordBoundary) const {
  // Lower-casing runs before NFKC; NFKC output is also in composed form, so the grapheme symbols
  // meet the NFC keys.
  const std::string normalised = text::nfkc(text::lowercased(input));
  std::string marked = prependWordBoundary ? wordBoundary : std::string();
  // Scanning bytes is enough because a blank byte never occurs inside a multibyte UTF-8 character.
  // Example: "New York" with the boundary flag becomes "▁new▁york".
  for (const char c : normalised) {
    if (c == ' ') {
      marked += wordBoundary;
    } else {
      marked.push_back(c);
    }
  }

  std::vector<std::string> symbols = text::graphemes(marked);
  // Each round finds the lowest-ranked adjacent pair, the leftmost on a tie since only a strictly
  // lower rank replaces it, and stops once no adjacent pair has a rank.
  while (symbols.size() >= 2) {
    std::optional<int> bestRank;
    std::size_t bestAt = 0;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      const auto rank = rankOf(symbols[i], symbols[i + 1]);
      if (rank && (!bestRank || *rank < *bestRank)) {
        bestRank = rank;
        bestAt = i;
      }
    }
    if (!bestRank) break;
    const std::string left = symbols[bestAt];
    const std::string right = symbols[bestAt + 1];
    // Merge every occurrence, leftmost first, never overlapping.
    std::vector<std::string> next;
    next.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
        // The joined piece is canonicalised again so it stays comparable with the NFC keys in
        // later rounds and in idOf.
        next.push_back(canonical(left + right));
        ++i;
      } else {
        next.push_back(std::move(symbols[i]));
      }
    }
    symbols = std::move(next);
  }

  // The unknown id is looked up in the same order as idOf: added tokens, then vocab.
  const std::optional<int> unknown = [&]() -> std::optional<int> {
    if (const auto it = addedTokens_.find("<unk>"); it != addedTokens_.end()) return it->second;
    if (const auto it = vocab_.find("<unk>"); it != vocab_.end()) return it->second;
    return std::nullopt;
  }();
  std::vector<int> ids;
  ids.reserve(symbols.size());
  // With "<unk>" in neither map, every unknown piece becomes id 0.
  for (const std::string& symbol : symbols) ids.push_back(idOf(symbol).value_or(unknown.value_or(0)));
  return ids;
}

}  // namespace sonavek

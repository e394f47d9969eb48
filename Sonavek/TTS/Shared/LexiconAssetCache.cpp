/*
 * Loads the JSON lexicon under the cache's mutex. Both maps are decoded and their symbol lists are
 * cut down to the allowed set before either is moved into the members, so a half-read file is
 * never visible. Read and decoding errors are caught, the cache is emptied and a processing error
 * is raised. lexicons hands out copies of both maps under the same lock.
 */
#include "Sonavek/TTS/Shared/LexiconAssetCache.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/Shared/TTSError.hpp"

#include <nlohmann/json.hpp>

namespace sonavek {

namespace {

const AppLogger& lexiconLogger() {
  static const AppLogger logger("LexiconAssetCache");
  return logger;
}

/// One of the two maps: an object of arrays of strings, or a decoding error.
LexiconAssetCache::Lexicon decodeLexicon(const platform::Json& document, const char* key) {
  const auto it = document.find(key);
  if (it == document.end())
    throw platform::Error("keyNotFound", std::string("No value associated with key \"") + key + "\".");
  if (!it->is_object())
    throw platform::Error("typeMismatch", std::string("Expected to decode a dictionary for key \"") + key + "\".");
  LexiconAssetCache::Lexicon out;
  for (const auto& [word, symbols] : it->items()) {
    if (!symbols.is_array())
      throw platform::Error("typeMismatch", "Expected to decode an array for \"" + word + "\".");
    std::vector<std::string> list;
    for (const auto& s : symbols) {
      if (!s.is_string()) throw platform::Error("typeMismatch", "Expected to decode a string in \"" + word + "\".");
      list.push_back(s.get<std::string>());
    }
    out.emplace(word, std::move(list));
  }
  return out;
}

// Keeps every word even when none of its symbols survive, leaving an empty list, and keeps the
// surviving symbols in order: ["a", "X", "b"] with {a, b} allowed gives ["a", "b"].
LexiconAssetCache::Lexicon filtered(const LexiconAssetCache::Lexicon& lexicon, const std::set<std::string>& allowed) {
  LexiconAssetCache::Lexicon out;
  for (const auto& [word, symbols] : lexicon) {
    std::vector<std::string> kept;
    for (const auto& s : symbols)
      if (allowed.count(s)) kept.push_back(s);
    out.emplace(word, std::move(kept));
  }
  return out;
}

}  // namespace

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::set<std::string>& allowedTokens) {
  std::lock_guard lock(mutex_);
  // A load is skipped only when an earlier one succeeded and left a non-empty case-sensitive map,
  // so a file whose caseSensitive object has no words is read again on every call.
  if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
  const auto file = kokoroDirectory / "us_lexicon_cache.json";
  std::error_code ec;
  // The error_code overload keeps a failing check from throwing; such a failure counts as a
  // missing file.
  if (!std::filesystem::exists(file, ec))
    throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
  Lexicon lower, caseSensitive;
  try {
    // The lexicon is a large file from the hub: a generous bound, but a bound.
    const platform::json::Limits limits{256u << 20, 64};
    const auto document = platform::json::parse(platform::files::readRegularText(file, limits.maxBytes), limits);
    if (!document.is_object()) throw platform::Error("typeMismatch", "Expected to decode a dictionary.");
    lower = filtered(decodeLexicon(document, "lower"), allowedTokens);
    caseSensitive = filtered(decodeLexicon(document, "caseSensitive"), allowedTokens);
  } catch (const std::exception& e) {
    // Clearing here drops whatever an earlier load held; the empty-lower check below lies outside
    // the try, so that failure leaves the earlier maps in place.
    wordToPhonemes_.clear();
    caseSensitiveWordToPhonemes_.clear();
    isLoaded_ = false;
    throw TTSError::processingFailed("Failed to load lexicon cache: " + platform::messageOf(e));
  }
  if (lower.empty())
    throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
  wordToPhonemes_ = std::move(lower);
  caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
  isLoaded_ = true;
  lexiconLogger().info("Loaded lexicon cache: " + std::to_string(wordToPhonemes_.size()) + " entries");
}

std::pair<LexiconAssetCache::Lexicon, LexiconAssetCache::Lexicon> LexiconAssetCache::lexicons() const {
  std::lock_guard lock(mutex_);
  // Returns copies, so callers read them without holding the lock.
  return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

bool LexiconAssetCache::isLoaded() const {
  std::lock_guard lock(mutex_);
  return isLoaded_;
}

}  // namespace sonavek

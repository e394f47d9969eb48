#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sonavek {

/// The English pronunciation lexicon ("us_lexicon_cache.json"), each
/// pronunciation reduced to the symbols the caller's voice can speak. One per
/// voice manager; operations are serialised.
class LexiconAssetCache {
 public:
  using Lexicon = std::map<std::string, std::vector<std::string>>;

  /// Loads the file in `kokoroDirectory` once: a JSON object with the objects
  /// "lower" and "caseSensitive" (word to a list of symbols). Symbols outside
  /// `allowedTokens` are dropped; every word stays. Throws
  /// `TTSError::processingFailed` for a missing file, no lower-case entries,
  /// or a file that cannot be read or decoded (which also empties the cache).
  void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::set<std::string>& allowedTokens);
  /// (lower-case map, case-sensitive map) as they stand.
  std::pair<Lexicon, Lexicon> lexicons() const;
  bool isLoaded() const;

 private:
  mutable std::mutex mutex_;
  Lexicon wordToPhonemes_;
  Lexicon caseSensitiveWordToPhonemes_;
  bool isLoaded_ = false;
};

}  // namespace sonavek

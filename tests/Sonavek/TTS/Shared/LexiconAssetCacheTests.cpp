// The English pronunciation lexicon cache: its three failures and what each
// leaves behind, the symbol filter, and loading once.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonavek/TTS/Shared/TTSError.hpp"

#include <gtest/gtest.h>

using namespace sonavek;
namespace fs = std::filesystem;

namespace {

// Each call makes a new directory named with a fresh UUID, so cases never share a file. An empty
// json leaves the directory without us_lexicon_cache.json.
fs::path lexiconFolder(const std::string& json) {
  const auto dir = platform::paths::temporaryDirectory() / ("lexicon-" + platform::uuidString());
  fs::create_directories(dir);
  if (!json.empty()) platform::files::writeAtomically(dir / "us_lexicon_cache.json", json);
  return dir;
}

// Returns the TTSError message on failure, or "loaded" on success. Exceptions of other types
// propagate out of the test.
std::string messageOf(LexiconAssetCache& cache, const fs::path& dir, const std::set<std::string>& allowed) {
  try {
    cache.ensureLoaded(dir, allowed);
  } catch (const TTSError& e) {
    return e.message();
  }
  return "loaded";
}

}  // namespace

TEST(LexiconAssetCacheTest, FailuresAndWhatTheyLeaveBehind) {
  const std::set<std::string> allowed = {"a", "b", "ʃ"};
  // Loaded, but with an empty case-sensitive map: every call reads the file
  // again, so each failure below is reached on a loaded cache.
  const std::string good = R"({"lower": {"hi": ["a", "x", "b", "a"], "shh": ["x"]}, "caseSensitive": {}})";
  // This is good's lower map after filtering: x is outside the allowed set and is dropped, the
  // remaining symbols keep their order and repeats, and "shh" keeps its entry with an empty list.
  const LexiconAssetCache::Lexicon goodLower = {{"hi", {"a", "b", "a"}}, {"shh", {}}};
  struct Case {
    std::string label, json, message;
    bool emptied;
  };
  const Case cases[] = {
      {"no file", "", "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)", false},
      {"empty lower", R"({"lower": {}, "caseSensitive": {"A": ["a"]}})",
       "Processing failed: us_lexicon_cache.json had no entries within the allowed token set", false},
      {"nothing allowed is still an entry", R"({"lower": {"zz": ["x"]}, "caseSensitive": {}})", "loaded", false},
      {"no caseSensitive", R"({"lower": {"hi": ["a"]}})",
       "Processing failed: Failed to load lexicon cache: No value associated with key \"caseSensitive\".", true},
      {"no lower", R"({"caseSensitive": {}})",
       "Processing failed: Failed to load lexicon cache: No value associated with key \"lower\".", true},
      {"not JSON", "{\"lower\": ", "", true},
      {"a number for a symbol list", R"({"lower": {"hi": 3}, "caseSensitive": {}})", "", true},
      {"a list at the top", "[]", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LexiconAssetCache cache;
    // Each case first loads good into a fresh cache, so every failure happens on a loaded cache.
    // ASSERT stops the case if that load fails.
    ASSERT_EQ(messageOf(cache, lexiconFolder(good), allowed), "loaded");
    const auto message = messageOf(cache, lexiconFolder(c.json), allowed);
    // An empty expected message accepts any message that starts with the load-failure prefix;
    // rfind at position 0 tests that prefix.
    if (c.message.empty()) EXPECT_EQ(message.rfind("Processing failed: Failed to load lexicon cache: ", 0), 0u) << message;
    else EXPECT_EQ(message, c.message);
    if (c.message == "loaded") continue;
    // A read or decode failure empties the cache; the other two leave it as it was.
    EXPECT_EQ(cache.isLoaded(), !c.emptied);
    // good's case-sensitive map is empty, so the second map is empty either way.
    EXPECT_EQ(cache.lexicons().first, c.emptied ? LexiconAssetCache::Lexicon{} : goodLower);
    EXPECT_TRUE(cache.lexicons().second.empty());
  }
  // A cache that has never loaded stays unloaded after a missing file, with both maps empty.
  LexiconAssetCache fresh;
  EXPECT_EQ(messageOf(fresh, lexiconFolder(""), allowed),
            "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
  EXPECT_FALSE(fresh.isLoaded());
  EXPECT_TRUE(fresh.lexicons().first.empty());
  EXPECT_TRUE(fresh.lexicons().second.empty());
}

TEST(LexiconAssetCacheTest, FiltersSymbolsKeepsEveryWordAndLoadsOnce) {
  const auto dir = lexiconFolder(
      R"({"lower": {"hi": ["a", "x", "b", "a"], "shh": ["x"], "Mixed Key ": ["b"]}, "caseSensitive": {"A": ["ʃ"]}, "extra": 1})");
  LexiconAssetCache cache;
  cache.ensureLoaded(dir, {"a", "b", "ʃ"});
  // lexicons() returns the lower map and the case-sensitive map as a pair. The extra top-level key
  // is ignored, and keys are kept as written, including case and the trailing blank.
  const auto [lower, caseSensitive] = cache.lexicons();
  const LexiconAssetCache::Lexicon wantLower = {
      {"hi", {"a", "b", "a"}}, {"shh", {}}, {"Mixed Key ", {"b"}}};
  EXPECT_EQ(lower, wantLower);
  EXPECT_EQ(caseSensitive, (LexiconAssetCache::Lexicon{{"A", {"ʃ"}}}));
  // Loaded with a non-empty case-sensitive map: the file is not read again.
  platform::files::writeAtomically(dir / "us_lexicon_cache.json", std::string("broken"));
  // A different allowed set has no effect either, so the earlier filtering stays.
  cache.ensureLoaded(dir, {"x"});
  EXPECT_EQ(cache.lexicons().first, wantLower);
  // With an empty case-sensitive map it is read on every call.
  const auto again = lexiconFolder(R"({"lower": {"hi": ["a"]}, "caseSensitive": {}})");
  LexiconAssetCache rereads;
  rereads.ensureLoaded(again, {"a"});
  platform::files::writeAtomically(again / "us_lexicon_cache.json", std::string("broken"));
  // The reread hits the broken file, throws TTSError and leaves the cache unloaded.
  EXPECT_THROW(rereads.ensureLoaded(again, {"a"}), TTSError);
  EXPECT_FALSE(rereads.isLoaded());
}

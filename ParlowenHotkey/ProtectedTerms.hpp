#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace parlowen {

/// The normal form every protected-term comparison uses: lower-cased, every
/// run of characters other than a-z and 0-9 one blank, trimmed. Letters
/// outside a-z become blanks.
std::string protectedTermKey(std::string_view text);
/// The form a text is matched in: lower-cased, every run of characters other
/// than a-z and 0-9 one blank, not trimmed.
std::string protectedTermMatchingForm(std::string_view text);

/// Adds one vocabulary file's terms to `aliases` (term key → canonical key):
/// each kept term's canonical to itself, then each of its aliases to the
/// canonical, later entries overwriting earlier ones. A file that cannot be
/// read or parsed, or holds no "terms" array of objects, adds nothing.
void loadProtectedTerms(const std::filesystem::path& file, std::map<std::string, std::string>& aliases);

/// An alias map made ready for matching against many texts: the map itself
/// and indexes over it, built once per change of the vocabulary files and
/// shared read-only between threads.
///
/// Matching rules (`n`: a text's lower-cased form with every run of other
/// characters one blank): an alias of several words matches where its words
/// follow one another in `n`; a one-word alias matches one of the words of
/// `n`, or, with 5 characters or more, any stretch of `n` with its blanks
/// removed.
class ProtectedTermVocabulary {
 public:
  explicit ProtectedTermVocabulary(std::map<std::string, std::string> aliases = {});

  const std::map<std::string, std::string>& aliases() const { return aliases_; }

  /// The canonical keys of every entry that matches `normalized` (self
  /// entries included).
  std::set<std::string> matchedCanonicals(std::string_view normalized) const;
  /// Whether an entry whose alias differs from its canonical (a known
  /// mishearing) matches `normalized`.
  bool matchesLearnedAlias(std::string_view normalized) const;

 private:
  /// Looks texts up by view, without copying them.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using Table = std::unordered_map<std::string, std::vector<const std::string*>, KeyHash, std::equal_to<>>;
  /// The entries of one kind of matching, indexed by what a text offers.
  struct Index {
    Table oneWord;
    /// One-word aliases of 5 characters or more by length, for the blank-free search.
    std::map<std::size_t, Table> compactByLength;
    /// Multi-word aliases by their number of words.
    std::map<std::size_t, Table> multiWordByCount;
    void add(const std::string& alias, const std::string* canonical);
    /// Calls `found` with each matched canonical; stops when it returns true.
    template <typename Found>
    void match(std::string_view normalized, Found&& found) const;
  };

  std::map<std::string, std::string> aliases_;
  Index all_;
  Index learned_;
};

/// The pattern terms of `text` (acronyms, inner capitals, letters with a
/// digit, dotted abbreviations) that `shouldProtectPatternTerm` keeps, as
/// term keys; an acronym's plural "s" is dropped ("GPUs" gives "gpu").
std::set<std::string> patternProtectedTerms(std::string_view text);
bool shouldProtectPatternTerm(std::string_view raw, std::string_view normalized);
/// Any code point in U+0900…U+097F (Devanagari) or U+0600…U+06FF (Arabic).
bool hasIndicOrArabicScript(std::string_view text);

}  // namespace parlowen

/*
 * Normalises text into protected-term keys, loads vocabulary files into an alias map from key to
 * canonical key, and matches normalised texts against that map through per-kind indexes. Every
 * comparison goes through `protectedTermMatchingForm`, and `protectedTermKey` trims its result, so
 * file entries and spoken text meet in one form. `ProtectedTermVocabulary` builds two `Index`
 * objects once: one over every entry, and one over entries whose alias differs from its canonical.
 * Both point into its own map. Pattern terms are found by regex, filtered by
 * `shouldProtectPatternTerm` and turned into the same keys.
 */
#include "ParlowenHotkey/ProtectedTerms.hpp"

#include "Platform/Core/Json.hpp"
#include "Platform/Text/Regex.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace fs = std::filesystem;

namespace parlowen {

namespace {

// Only ASCII lower-case letters and digits form keys: every byte of a multi-byte UTF-8 character
// fails this test.
bool isTermKeyByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// Runs of non-key bytes collapse into one blank, and leading and trailing blanks stay. For
// example, "GPT-4o Mini!" gives "gpt 4o mini ", and "café" gives "caf ".
std::string protectedTermMatchingForm(std::string_view text) {
  const std::string lower = platform::text::lowercased(text);
  std::string out;
  out.reserve(lower.size());
  bool inRun = false;
  for (const char c : lower) {
    if (isTermKeyByte(c)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back(' ');
      inRun = true;
    }
  }
  return out;
}

namespace {

// Splits on blanks and never yields empty words. An all-blank or empty text gives no words.
std::vector<std::string_view> blankSeparatedWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t begin = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > begin) words.push_back(text.substr(begin, i - begin));
  }
  return words;
}

/// Whether a term object is kept: "enabled" not false, and a text "status"
/// that is "auto" or "approved" in any case.
bool keepsProtectedTerm(const platform::Json& term) {
  // Only an explicit boolean false drops the term. A missing or non-boolean "enabled" keeps it.
  if (const auto enabled = term.find("enabled");
      enabled != term.end() && enabled->is_boolean() && !enabled->get<bool>()) {
    return false;
  }
  if (const auto status = term.find("status"); status != term.end() && status->is_string()) {
    const std::string lower = platform::text::lowercased(status->get_ref<const std::string&>());
    return lower == "auto" || lower == "approved";
  }
  // A term with no "status", or a non-string one, is kept.
  return true;
}

}  // namespace

std::string protectedTermKey(std::string_view text) {
  const std::string runs = protectedTermMatchingForm(text);
  // An empty or all-blank matching form gives "", which callers treat as no key.
  const size_t begin = runs.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  const size_t end = runs.find_last_not_of(' ');
  return runs.substr(begin, end - begin + 1);
}

void loadProtectedTerms(const fs::path& file, std::map<std::string, std::string>& aliases) {
  platform::Json document;
  try {
    document = platform::json::parseFile(file.string());
  } catch (const std::exception&) {
    return;
  }
  if (!document.is_object()) return;
  const auto terms = document.find("terms");
  if (terms == document.end() || !terms->is_array()) return;
  for (const auto& term : *terms) {
    // A single non-object entry rejects the whole file, so no term of it is added.
    if (!term.is_object()) return;
  }
  for (const auto& term : *terms) {
    if (!keepsProtectedTerm(term)) continue;
    const auto canonical = term.find("canonical");
    if (canonical == term.end() || !canonical->is_string()) continue;
    const std::string canonicalKey = protectedTermKey(canonical->get_ref<const std::string&>());
    if (canonicalKey.empty()) continue;
    // The canonical maps to itself. This is the "self entry" that `ProtectedTermVocabulary` puts
    // only in its all-entries index.
    aliases[canonicalKey] = canonicalKey;
    // Aliases count only as a list of texts: a list holding anything else is no aliases.
    const auto list = term.find("aliases");
    if (list == term.end() || !list->is_array()) continue;
    if (!std::all_of(list->begin(), list->end(), [](const platform::Json& a) { return a.is_string(); })) continue;
    for (const auto& alias : *list) {
      const std::string aliasKey = protectedTermKey(alias.get_ref<const std::string&>());
      if (!aliasKey.empty()) aliases[aliasKey] = canonicalKey;
    }
  }
}

// ---- Matching -------------------------------------------------------------

void ProtectedTermVocabulary::Index::add(const std::string& alias, const std::string* canonical) {
  // Keys are trimmed and their blank runs collapsed, so counting blanks gives the word count. For
  // example, "open ai" has 2 words.
  const size_t words = 1 + static_cast<size_t>(std::count(alias.begin(), alias.end(), ' '));
  if (words > 1) {
    multiWordByCount[words][alias].push_back(canonical);
    return;
  }
  oneWord[alias].push_back(canonical);
  // Five-letter or longer single words are also indexed by length for the blank-free search.
  // "kubernetes" goes into `compactByLength[10]`.
  if (alias.size() >= 5) compactByLength[alias.size()][alias].push_back(canonical);
}

// Runs three stages in turn, each ending the whole search as soon as `found` returns true. The
// stages are exact single words, blank-free substrings, then runs of consecutive words. A
// canonical can be reported more than once across stages.
template <typename Found>
void ProtectedTermVocabulary::Index::match(std::string_view normalized, Found&& found) const {
  const auto words = blankSeparatedWords(normalized);
  const auto report = [&found](const std::vector<const std::string*>& canonicals) {
    for (const std::string* canonical : canonicals) {
      if (found(*canonical)) return true;
    }
    return false;
  };
  for (const auto word : words) {
    if (const auto it = oneWord.find(word); it != oneWord.end() && report(it->second)) return;
  }
  if (!compactByLength.empty()) {
    std::string compact;
    for (const auto word : words) compact.append(word);
    for (const auto& [length, table] : compactByLength) {
      // `std::map` iterates lengths in ascending order, so once one length exceeds the text, every
      // later length does too.
      if (length > compact.size()) break;
      const std::string_view view(compact);
      // Every window of the blank-joined text is tried. For example, "kuber netes" becomes
      // "kubernetes", which is found at offset 0 with length 10.
      for (size_t i = 0; i + length <= view.size(); ++i) {
        if (const auto it = table.find(view.substr(i, length)); it != table.end() && report(it->second)) return;
      }
    }
  }
  std::string key;
  for (const auto& [count, table] : multiWordByCount) {
    if (count > words.size()) break;
    // For words ["use","open","ai"] and count 2, the keys tried are "use open" and "open ai".
    for (size_t i = 0; i + count <= words.size(); ++i) {
      key.assign(words[i]);
      for (size_t k = 1; k < count; ++k) {
        key.push_back(' ');
        key.append(words[i + k]);
      }
      if (const auto it = table.find(key); it != table.end() && report(it->second)) return;
    }
  }
}

// The indexes hold pointers to the map's values. `std::map` nodes do not move, so the pointers
// stay valid while `aliases_` is left unchanged.
ProtectedTermVocabulary::ProtectedTermVocabulary(std::map<std::string, std::string> aliases)
    : aliases_(std::move(aliases)) {
  for (const auto& [alias, canonical] : aliases_) {
    all_.add(alias, &canonical);
    if (alias != canonical) learned_.add(alias, &canonical);
  }
}

std::set<std::string> ProtectedTermVocabulary::matchedCanonicals(std::string_view normalized) const {
  std::set<std::string> found;
  // Returning false keeps every stage running, and the set merges repeated canonicals.
  all_.match(normalized, [&found](const std::string& canonical) {
    found.insert(canonical);
    return false;
  });
  return found;
}

bool ProtectedTermVocabulary::matchesLearnedAlias(std::string_view normalized) const {
  bool matched = false;
  // The assignment yields true, so the search stops at the first learned match.
  learned_.match(normalized, [&matched](const std::string&) { return matched = true; });
  return matched;
}

// ---- Pattern terms and scripts --------------------------------------------

std::set<std::string> patternProtectedTerms(std::string_view text) {
  // Compiled once; a pattern that does not compile is left out.
  static const std::vector<platform::text::Regex> patterns = [] {
    // The patterns cover four kinds of term: all capitals of 2 to 10 characters, a capital after
    // the first character, letters followed by a digit, and dotted letter sequences. A term found
    // by several patterns is merged by the set.
    std::vector<platform::text::Regex> compiled;
    for (const char* pattern : {"\\b[A-Z][A-Z0-9]{1,9}\\b", "\\b[A-Za-z][A-Za-z0-9]*[A-Z][A-Za-z0-9]*\\b",
                                "\\b[A-Za-z]+[0-9][A-Za-z0-9]*\\b", "(?:\\b[A-Za-z]\\.){2,}[A-Za-z]?\\.?"}) {
      try {
        compiled.emplace_back(pattern);
      } catch (const std::exception&) {
      }
    }
    return compiled;
  }();
  static const platform::text::Regex pluralAcronym("^[A-Z0-9]{2,}s$");
  std::set<std::string> terms;
  for (const auto& pattern : patterns) {
    for (const auto& match : pattern.matches(text)) {
      const std::string& raw = match.text();
      std::string key = protectedTermKey(raw);
      // The filter sees the key before a plural "s" is dropped.
      if (!shouldProtectPatternTerm(raw, key)) continue;
      // For example, "GPUs" has key "gpus", which becomes "gpu". The size check keeps at least two
      // characters.
      if (pluralAcronym.isMatch(raw) && key.size() > 2) key.pop_back();
      terms.insert(std::move(key));
    }
  }
  return terms;
}

bool shouldProtectPatternTerm(std::string_view raw, std::string_view normalized) {
  // Rejects single-character keys, such as "a" from "A.".
  if (platform::text::graphemeCount(normalized) <= 1) return false;
  static const std::array<std::string_view, 5> stopList = {"am", "pm", "ok", "yes", "no"};
  for (const auto stop : stopList) {
    if (normalized == stop) return false;
  }
  if (raw.find('.') != std::string_view::npos) return true;
  size_t letters = 0, uppers = 0, lowers = 0;
  bool digit = false;
  // Counts whole code points with Unicode categories, although the key itself keeps only ASCII.
  for (const char32_t c : platform::text::decode(raw)) {
    if (platform::text::isDigit(c)) digit = true;
    if (!platform::text::isLetter(c)) continue;
    ++letters;
    const auto category = platform::text::generalCategory(c);
    if (category == platform::text::GeneralCategory::uppercaseLetter) ++uppers;
    if (category == platform::text::GeneralCategory::lowercaseLetter) ++lowers;
  }
  if (digit && letters > 0) return true;
  if (letters >= 2 && uppers == letters) return true;
  // For example, "GitHub" has 2 upper and 4 lower letters, so it is kept. "iPhone" has only one
  // upper letter and no digit, so it is rejected.
  return uppers > 1 && lowers > 0;
}

bool hasIndicOrArabicScript(std::string_view text) {
  for (const char32_t c : platform::text::decode(text)) {
    if ((c >= 0x0900 && c <= 0x097F) || (c >= 0x0600 && c <= 0x06FF)) return true;
  }
  return false;
}

}  // namespace parlowen

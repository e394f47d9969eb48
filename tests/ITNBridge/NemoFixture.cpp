/*
 * Implements the test library: every exported function works on one process-wide FixtureState
 * under a single mutex. The normalising functions share normalized, which logs the call, gives
 * null when the text contains the word "<null>", and otherwise rewrites whole words by the rules
 * table and returns a strdup copy it records as outstanding. nemo_free_string frees only
 * outstanding strings and counts anything else as a bad free, so tests can check that each result
 * is released once. Rule editing and the two sentence forms exist only when built with
 * NEMO_FIXTURE_COMPLETE.
 */
#include "tests/ITNBridge/NemoFixture.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Recorded {
  std::string function;
  std::string text;
  uint32_t span;
};

struct FixtureState {
  std::mutex mutex;
  std::vector<Recorded> calls;
  // Strings handed out and not yet freed; a pointer leaves on its first release.
  std::set<char*> outstanding;
  size_t returned = 0;
  size_t freed = 0;
  size_t badFrees = 0;
  /// Spoken words → written form; built-in rules come first.
  std::vector<std::pair<std::string, std::string>> rules{{"twenty five", "25"}, {"period", "."}, {"one", "1"},
                                                         {"two", "2"}};
  // The first builtIn rules, which nemo_remove_rule and nemo_clear_rules never touch and
  // nemo_rule_count leaves out.
  size_t builtIn = 4;
};

FixtureState& fixtureState() {
  static FixtureState state;
  return state;
}

// Splits on whitespace, so runs of spaces and leading or trailing spaces drop out.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

/// Whole-word rewriting, earliest rule first at each place; the words are
/// joined with single spaces and a written "." joins the word before it.
/// A text with the word "<null>" gives no result.
char* normalized(const char* function, const char* text, uint32_t span) {
  auto& s = fixtureState();
  std::lock_guard lock(s.mutex);
  // Logged before the null check, so a null-returning call is still recorded but adds nothing to
  // returned.
  s.calls.push_back({function, text, span});
  const std::vector<std::string> in = words(text);
  if (std::find(in.begin(), in.end(), "<null>") != in.end()) return nullptr;
  std::vector<std::string> out;
  for (size_t i = 0; i < in.size();) {
    bool matched = false;
    // Rules are tried in table order and matched case-sensitively; the first whose words all match
    // here wins, so built-in rules beat custom ones. For "take two period", "two" gives "2", then
    // "." joins it, giving "take 2.".
    for (const auto& [spoken, written] : s.rules) {
      const std::vector<std::string> ruleWords = words(spoken);
      // Skips a rule with no words or with more words than remain.
      if (ruleWords.empty() || i + ruleWords.size() > in.size()) continue;
      if (!std::equal(ruleWords.begin(), ruleWords.end(), in.begin() + static_cast<std::ptrdiff_t>(i))) continue;
      if (written == "." && !out.empty()) out.back() += ".";
      else out.push_back(written);
      i += ruleWords.size();
      matched = true;
      break;
    }
    if (!matched) out.push_back(in[i++]);
  }
  std::string joined;
  for (const auto& w : out) joined += (joined.empty() ? "" : " ") + w;
  // strdup allocates with malloc, which the std::free in nemo_free_string matches.
  char* result = ::strdup(joined.c_str());
  s.outstanding.insert(result);
  ++s.returned;
  return result;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) char* nemo_normalize(const char* text) {
  return normalized("nemo_normalize", text, 0);
}

__attribute__((visibility("default"))) void nemo_free_string(char* text) {
  auto& s = fixtureState();
  std::lock_guard lock(s.mutex);
  // An unknown or already freed pointer erases nothing: it is counted, not freed.
  if (s.outstanding.erase(text) == 0) {
    ++s.badFrees;
    return;
  }
  ++s.freed;
  std::free(text);
}

__attribute__((visibility("default"))) const char* nemo_version() { return "fixture-itn 1.0"; }

#ifdef NEMO_FIXTURE_COMPLETE
__attribute__((visibility("default"))) char* nemo_normalize_sentence(const char* text) {
  return normalized("nemo_normalize_sentence", text, 0);
}

__attribute__((visibility("default"))) char* nemo_normalize_sentence_with_max_span(const char* text, uint32_t span) {
  return normalized("nemo_normalize_sentence_with_max_span", text, span);
}

__attribute__((visibility("default"))) void nemo_add_rule(const char* spoken, const char* written) {
  auto& s = fixtureState();
  std::lock_guard lock(s.mutex);
  s.calls.push_back({"nemo_add_rule", spoken, 0});
  s.rules.emplace_back(spoken, written);
}

__attribute__((visibility("default"))) int32_t nemo_remove_rule(const char* spoken) {
  auto& s = fixtureState();
  std::lock_guard lock(s.mutex);
  s.calls.push_back({"nemo_remove_rule", spoken, 0});
  // Starts past the built-in rules and removes only the earliest matching custom rule.
  for (auto it = s.rules.begin() + static_cast<std::ptrdiff_t>(s.builtIn); it != s.rules.end(); ++it) {
    if (it->first == spoken) {
      s.rules.erase(it);
      return 1;
    }
  }
  return 0;
}

__attribute__((visibility("default"))) void nemo_clear_rules() {
  auto& s = fixtureState();
  std::lock_guard lock(s.mutex);
  s.rules.resize(s.builtIn);
}

/// Custom rules only.
__attribute__((visibility("default"))) uint32_t nemo_rule_count() {
  auto& s = fixtureState();
  std::lock_guard lock(s.mutex);
  return static_cast<uint32_t>(s.rules.size() - s.builtIn);
}
#endif

size_t nemo_fixture_call_count() {
  auto& s = fixtureState();
  std::lock_guard lock(s.mutex);
  return s.calls.size();
}

NemoFixtureCall nemo_fixture_call(size_t index) {
  auto& s = fixtureState();
  std::lock_guard lock(s.mutex);
  // at throws for an index past the log; the returned pointers point into the log and hold only
  // until it next changes.
  const Recorded& r = s.calls.at(index);
  return {r.function.c_str(), r.text.c_str(), r.span};
}

size_t nemo_fixture_strings_returned() {
  auto& s = fixtureState();
  std::lock_guard lock(s.mutex);
  return s.returned;
}

size_t nemo_fixture_strings_freed() {
  auto& s = fixtureState();
  std::lock_guard lock(s.mutex);
  return s.freed;
}

size_t nemo_fixture_bad_frees() {
  auto& s = fixtureState();
  std::lock_guard lock(s.mutex);
  return s.badFrees;
}

void nemo_fixture_reset() {
  auto& s = fixtureState();
  std::lock_guard lock(s.mutex);
  s.calls.clear();
  // Rules and outstanding strings are kept, so a string handed out before a reset can still be
  // freed without counting as a bad free.
  s.returned = s.freed = s.badFrees = 0;
}
}

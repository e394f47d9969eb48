// The protected-term vocabulary and the tests that keep a refinement from
// dropping a term the draft got right.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/FileSignature.hpp"

namespace fs = std::filesystem;

namespace parlowen {

std::vector<fs::path> AppDelegate::protectedTermPaths() const {
  return {projectRoot_ / "config" / "dictionary.json", appDataRoot_ / "config" / "memory_terms.json"};
}

std::shared_ptr<const ProtectedTermVocabulary> AppDelegate::protectedTermVocabulary() {
  const auto paths = protectedTermPaths();
  // The files are examined on every call; they are read only when they
  // changed, and never under the lock, so a slow disk holds nobody up.
  const std::string signature = protectedTermsSignature(paths);
  {
    std::lock_guard<std::mutex> guard(protectedTermAliasMutex_);
    if (localServices.protectedTermAliasCache && localServices.protectedTermAliasCacheSignature == signature) {
      return localServices.protectedTermAliasCache;
    }
  }
  std::map<std::string, std::string> aliases;
  for (const auto& path : paths) loadProtectedTerms(path, aliases);
  auto vocabulary = std::make_shared<const ProtectedTermVocabulary>(std::move(aliases));
  std::lock_guard<std::mutex> guard(protectedTermAliasMutex_);
  localServices.protectedTermAliasCache = vocabulary;
  localServices.protectedTermAliasCacheSignature = signature;
  return vocabulary;
}

std::map<std::string, std::string> AppDelegate::protectedTermAliases() { return protectedTermVocabulary()->aliases(); }

bool AppDelegate::shouldRunLearnedTermPolish(std::string_view text) {
  const std::string key = protectedTermKey(text);
  if (key.empty()) return false;
  return protectedTermVocabulary()->matchesLearnedAlias(key);
}

namespace {

std::set<std::string> workTermsWith(const ProtectedTermVocabulary& vocabulary, std::string_view text) {
  std::set<std::string> terms = vocabulary.matchedCanonicals(protectedTermMatchingForm(text));
  terms.merge(patternProtectedTerms(text));
  return terms;
}

}  // namespace

std::set<std::string> AppDelegate::protectedWorkTerms(std::string_view text) {
  return workTermsWith(*protectedTermVocabulary(), text);
}

std::set<std::string> AppDelegate::droppedProtectedWorkTerms(std::string_view draft, std::string_view final) {
  // One snapshot for both texts: a reload in between cannot make a term
  // look dropped.
  const auto vocabulary = protectedTermVocabulary();
  std::set<std::string> dropped = workTermsWith(*vocabulary, draft);
  if (dropped.empty()) return dropped;
  for (const auto& kept : workTermsWith(*vocabulary, final)) dropped.erase(kept);
  return dropped;
}

}  // namespace parlowen

/*
 * Tests the protected-term vocabulary: how a term is reduced to a key, how terms are read from a
 * dictionary under the project root and a memory file under the data root, and how matches are
 * found in text. Both files are read again on each call through a history object built by
 * HistoryRig, and the memory file is read after the dictionary. Pattern-based terms, dropped-term
 * detection and a script check are tested as free functions. A last test runs readers on several
 * threads while the memory file is being rewritten.
 */
#include "HistoryFixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace fs = std::filesystem;
using namespace parlowen;
using parlowen::testing::HistoryRig;
using platform::Json;
using Terms = std::set<std::string>;

namespace {

void writeVocabulary(const fs::path& file, const Json& document) {
  fs::create_directories(file.parent_path());
  // dump writes compact JSON with no trailing line feed, and the stream truncates any old content,
  // so each call replaces the whole vocabulary.
  std::ofstream(file) << document.dump();
}

fs::path dictionaryFile(const HistoryRig& rig) { return rig.project / "config" / "dictionary.json"; }
fs::path memoryFile(const HistoryRig& rig) { return rig.data / "config" / "memory_terms.json"; }

Json kubernetes() {
  return {{"terms", Json::array({{{"canonical", "Kubernetes"}, {"aliases", {"cooper netties"}}}})}};
}

}  // namespace

TEST(ProtectedTerms, TermKeys) {
  // A key is lower case, with each run of other characters turned into one space and the ends
  // trimmed. Non-ASCII letters vanish without a space: "café bar" gives "caf bar", and Devanagari
  // text gives an empty key.
  const std::pair<const char*, const char*> cases[] = {
      {"Kubernetes", "kubernetes"},   {"  Cooper--Netties!! ", "cooper netties"}, {"caf\xC3\xA9 bar", "caf bar"},
      {"\u0915\u0932", ""},           {"GPT-4o\tmini", "gpt 4o mini"},              {"", ""},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(protectedTermKey(text), key) << text;
  // The matching form is the key padded with one space at each end: " The API!" gives " the api ".
  EXPECT_EQ(protectedTermMatchingForm(" The API!"), " the api ");
}

TEST(ProtectedTerms, LearnedAliasesAndWorkTerms) {
  HistoryRig rig;
  writeVocabulary(dictionaryFile(rig), kubernetes());
  auto d = rig.makeHistory();
  // Polish is wanted only when an alias that maps to a different canonical appears; the canonical
  // itself or a text with no words does not trigger it.
  EXPECT_TRUE(d->shouldRunLearnedTermPolish("we deploy on cooper netties today"));
  EXPECT_FALSE(d->shouldRunLearnedTermPolish("we deploy on kubernetes today")) << "the canonical maps to itself";
  EXPECT_FALSE(d->shouldRunLearnedTermPolish("  !! "));
  EXPECT_EQ(d->protectedWorkTerms("we deploy on cooper netties today"), Terms{"kubernetes"});
  EXPECT_EQ(d->protectedWorkTerms("we deploy on Kubernetes today"), Terms{"kubernetes"});
  EXPECT_EQ(d->protectedWorkTerms("the cooper nettie"), Terms{}) << "words, not prefixes";
}

TEST(ProtectedTerms, OneWordAliasesAcrossWordGaps) {
  HistoryRig rig;
  writeVocabulary(dictionaryFile(rig),
                  {{"terms", Json::array({{{"canonical", "PostgreSQL"}, {"aliases", {"postgres", "pgsq"}}},
                                          {{"canonical", "Grafana"}, {"aliases", {"grfn"}}}})}});
  auto d = rig.makeHistory();
  // The eight-letter alias "postgres" still matches when spoken as "post gres". The four-letter
  // "pgsq" and "grfn" match only as whole words, and the ten-letter canonical key matches even
  // inside "postgresqlish".
  EXPECT_EQ(d->protectedWorkTerms("move it to post gres tonight"), Terms{"postgresql"});
  EXPECT_TRUE(d->shouldRunLearnedTermPolish("move it to post gres tonight"));
  EXPECT_EQ(d->protectedWorkTerms("the pg sq box"), Terms{}) << "four letters: whole words only";
  EXPECT_EQ(d->protectedWorkTerms("the pgsq box"), Terms{"postgresql"});
  EXPECT_EQ(d->protectedWorkTerms("gr fn"), Terms{});
  EXPECT_EQ(d->protectedWorkTerms("a postgresqlish name"), Terms{"postgresql"}) << "five letters: anywhere";
}

TEST(ProtectedTerms, TermRulesAndFileOrder) {
  HistoryRig rig;
  // Kept: any status but "pending", including a number, and any enabled value but false, including
  // the string "false". Dropped: entries whose canonical is missing, not a string or empty as a
  // key. An alias list that is not a list, or that holds a non-string, adds no aliases, so "mixt"
  // is absent. Empty alias keys such as "" and "?!" are skipped.
  writeVocabulary(dictionaryFile(rig),
                  {{"terms", Json::array({
                                 {{"canonical", "Approved"}, {"status", "APPROVED"}},
                                 {{"canonical", "Automatic"}, {"status", "Auto"}},
                                 {{"canonical", "Pending"}, {"status", "pending"}},
                                 {{"canonical", "NumberStatus"}, {"status", 5}},
                                 {{"canonical", "Disabled"}, {"enabled", false}},
                                 {{"canonical", "EnabledText"}, {"enabled", "false"}},
                                 {{"canonical", "!!!"}, {"aliases", {"orphan"}}},
                                 {{"aliases", {"nocanonical"}}},
                                 {{"canonical", 7}},
                                 {{"canonical", "Solo"}, {"aliases", "not a list"}},
                                 {{"canonical", "Mixed"}, {"aliases", {"mixt", 3}}},
                                 {{"canonical", "Blanks"}, {"aliases", {"", "?!", "blank s"}}},
                                 {{"canonical", "Shared"}, {"aliases", {"sherd"}}},
                             })}});
  // Both files give "sherd"; the memory file is read last, so its "learned" replaces the
  // dictionary's "shared".
  writeVocabulary(memoryFile(rig), {{"terms", Json::array({{{"canonical", "Learned"}, {"aliases", {"sherd"}}}})}});
  auto d = rig.makeHistory();
  const std::map<std::string, std::string> expected = {
      {"approved", "approved"},       {"automatic", "automatic"}, {"numberstatus", "numberstatus"},
      {"enabledtext", "enabledtext"}, {"solo", "solo"},           {"mixed", "mixed"},
      {"blanks", "blanks"},           {"blank s", "blanks"},      {"shared", "shared"},
      {"sherd", "learned"},
      {"learned", "learned"},
  };
  EXPECT_EQ(d->protectedTermAliases(), expected);

  // A file whose "terms" holds anything but objects adds nothing.
  writeVocabulary(memoryFile(rig), {{"terms", Json::array({{{"canonical", "Other"}}, "text"})}});
  auto aliases = d->protectedTermAliases();
  EXPECT_EQ(aliases.count("other"), 0u);
  EXPECT_EQ(aliases.at("sherd"), "shared");
  for (const char* broken : {"{not json", "[]", "{\"terms\": {}}"}) {
    std::ofstream(memoryFile(rig)) << broken;
    // Each broken memory file adds nothing, leaving the dictionary's 10 entries, with "sherd" back
    // to "shared".
    EXPECT_EQ(d->protectedTermAliases().size(), 10u) << broken;
  }
}

TEST(ProtectedTerms, AnEditedFileTakesEffectOnTheNextCall) {
  HistoryRig rig;
  auto d = rig.makeHistory();
  EXPECT_EQ(d->protectedWorkTerms("ship it to kubernetes"), Terms{});
  writeVocabulary(memoryFile(rig), kubernetes());
  EXPECT_EQ(d->protectedWorkTerms("ship it to kubernetes"), Terms{"kubernetes"});
  writeVocabulary(memoryFile(rig), {{"terms", Json::array({{{"canonical", "Kubernetes"}, {"enabled", false}}})}});
  EXPECT_EQ(d->protectedWorkTerms("ship it to kubernetes"), Terms{});
  fs::remove(memoryFile(rig));
  EXPECT_TRUE(d->protectedTermAliases().empty());
}

// Kept: all-capital words, with a trailing plural s dropped (GPUs gives gpu, IDs gives id), inner
// capitals (PowerPoint, McDonald), letter-digit mixes (GPT4, mp3) and dotted abbreviations (e.g.
// gives "e g"). Single letters, OK, PM, AM, NO, YES, iPhone and "Xs" are left out.
TEST(ProtectedTerms, PatternTermsAndTheStopList) {
  const struct {
    const char* text;
    Terms terms;
  } cases[] = {
      {"call the API now", {"api"}},
      {"two GPUs and three APIs", {"gpu", "api"}},
      {"OK see you at 5 PM", {}},
      {"Hello from my iPhone", {}},
      {"the PowerPoint deck", {"powerpoint"}},
      {"GPT4 and mp3 files", {"gpt4", "mp3"}},
      {"e.g. the U.S.A. team", {"e g", "u s a"}},
      {"A b", {}},
      {"NO YES AM", {}},
      {"mixed McDonald", {"mcdonald"}},
      {"IDs", {"id"}},
      {"Xs", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(patternProtectedTerms(c.text), c.terms) << c.text;

  const struct {
    const char* raw;
    const char* key;
    bool keep;
  } rules[] = {{"A", "a", false}, {"OK", "ok", false}, {"Pm", "pm", false}, {"e.g", "e g", true},
               {"mp3", "mp3", true}, {"API", "api", true}, {"Hello", "hello", false}, {"iPhone", "iphone", false},
               {"PowerPoint", "powerpoint", true}, {"hello", "hello", false}};
  for (const auto& r : rules) EXPECT_EQ(shouldProtectPatternTerm(r.raw, r.key), r.keep) << r.raw;
}

TEST(ProtectedTerms, DroppedTerms) {
  HistoryRig rig;
  writeVocabulary(dictionaryFile(rig), kubernetes());
  auto d = rig.makeHistory();
  // A term counts as dropped when it is protected in the first text and missing from the second.
  // Writing the canonical where the alias was keeps it, and terms that appear only in the second
  // text are ignored.
  EXPECT_EQ(d->droppedProtectedWorkTerms("call the API now", "call the a p i now"), Terms{"api"});
  EXPECT_EQ(d->droppedProtectedWorkTerms("call the API now", "Call the API now."), Terms{});
  EXPECT_EQ(d->droppedProtectedWorkTerms("deploy on cooper netties", "deploy on Kubernetes"), Terms{});
  EXPECT_EQ(d->droppedProtectedWorkTerms("deploy on cooper netties", "deploy on the cluster"), Terms{"kubernetes"});
  EXPECT_EQ(d->droppedProtectedWorkTerms("plain words only", "NASA and Kubernetes"), Terms{});
}

TEST(ProtectedTerms, IndicOrArabicScript) {
  // The boundary code points of U+0900 to U+097F and U+0600 to U+06FF count, while the next block
  // up does not. Invalid UTF-8 and empty text give false.
  const std::pair<const char*, bool> cases[] = {
      {"plain", false}, {"\u0900", true}, {"\u097F", true}, {"\u0980", false}, {"\u0600", true},
      {"\u06FF", true}, {"\u0700", false}, {"so we ship \u0915\u0932", true}, {"\xFF\xFE", false}, {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(hasIndicOrArabicScript(text), expected) << text;
}

// Four readers check results while the main thread rewrites the memory file 200 times, every
// version holding the Kubernetes alias and odd rounds one extra term. The dictionary holds the
// alias as well, so even a half-written memory file, which reads as broken, leaves the term
// protected.
TEST(ProtectedTerms, ConcurrentCallersDuringReloads) {
  HistoryRig rig;
  writeVocabulary(dictionaryFile(rig), kubernetes());
  auto d = rig.makeHistory();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        // Both vocabularies being written protect "kubernetes" through the alias.
        if (d->droppedProtectedWorkTerms("deploy on cooper netties", "deploy on the cluster") != Terms{"kubernetes"}) {
          ++wrong;
        }
        if (!d->shouldRunLearnedTermPolish("cooper netties")) ++wrong;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    Json document = kubernetes();
    if (round % 2) document["terms"].push_back({{"canonical", "Term" + std::to_string(round)}});
    writeVocabulary(memoryFile(rig), document);
  }
  stop = true;
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0);
}

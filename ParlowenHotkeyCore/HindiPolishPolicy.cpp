/*
 * Decides when a Hindi or Hinglish draft should be polished or probed for audio risk, and which
 * polished candidates may replace it. Fixed word lists in an anonymous namespace feed token tests
 * built on RuleText tokens. Each of the four acceptance tests trims both texts, requires them
 * present and different, then chains guards with && or early returns, so the first failing guard
 * decides. No state is kept beyond function-local static sets built once on first use.
 */
#include "ParlowenHotkeyCore/HindiPolishPolicy.hpp"

#include "ParlowenHotkeyCore/RuleText.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace parlowen {

namespace text = platform::text;
using TokenSet = std::unordered_set<std::string>;

namespace {

// Compared after trimming and lower-casing in isFastServerRoute, so the entries must stay
// lower-case.
constexpr std::array<std::string_view, 4> fastServerRoutes = {
    "fast_server_translate", "fast_server_native", "fast_server_native_process_fallback_skipped",
    "english_stream_complete"};

// Searched in this order.
constexpr std::array<std::string_view, 15> hindiSignalWords = {
    "aap", "agar", "bhai", "haan", "hai", "hain", "kaise", "kya", "matlab", "nahi", "nahin", "theek", "toh", "yaar", "yeh"};

// English words common enough that their appearance in a final text is never counted as a new
// English token.
const TokenSet& commonEnglishTokens() {
  static const TokenSet tokens = {"about", "after", "again", "also",  "because", "before", "being", "could",
                                  "does",  "done",  "from",  "have",  "into",    "like",   "maybe", "need",
                                  "okay",  "only",  "right", "same",  "should",  "some",   "that",  "then",
                                  "there", "thing", "this",  "through", "what",  "when",   "where", "which",
                                  "will",  "with",  "work",  "would", "your",    "forth"};
  return tokens;
}

// Romanised Hindi words. They are also never counted as new English tokens, and they form the base
// of the substantive set.
const TokenSet& romanHindiTokens() {
  static const TokenSet tokens = {
      "aap",    "aapko",  "agar",    "aisa",   "alag",    "aur",     "baat",  "baatein", "bhai",     "chaahie",
      "chahiye", "dekh",  "doosra",  "dusra",  "haan",    "hai",     "hain",  "hamara",  "hamaara",  "hamein",
      "hamen",  "har",    "hoga",    "honi",   "hota",    "humein",  "ismein", "ismen",  "kaam",     "kaise",
      "karega", "karenge", "karna",  "karne",  "karke",   "karen",   "kuch",  "kuchh",   "kya",      "matlab",
      "mein",   "nahi",   "nahin",   "paega",  "payega",  "payengi", "par",   "saath",   "sakta",    "samajho",
      "teesra", "theek",  "thik",    "tisra",  "uske",    "vagairah", "vahi", "vah",     "vo",       "woh",
      "yaar",   "yah",    "yeh"};
  return tokens;
}

// Words whose insertion alone counts as a style-only change. They are dropped from the final text
// in isHindiStyleOnlyChange and subtracted from the substantive set.
const TokenSet& hindiStyleOnlyTokens() {
  static const TokenSet tokens = {"bhai", "dekh", "haan", "matlab", "na",  "theek", "thik", "toh",
                                  "vah",  "vahi", "vo",   "woh",    "ya",  "yaar",  "ye",   "yeh"};
  return tokens;
}

const TokenSet& substantiveRomanHindiTokens() {
  // Built once: the romanised Hindi words minus the style-only ones, plus extra spellings. For
  // example, "kaam" stays and "haan" goes.
  static const TokenSet tokens = [] {
    TokenSet out;
    for (const auto& token : romanHindiTokens()) {
      if (!hindiStyleOnlyTokens().contains(token)) out.insert(token);
    }
    for (const char* extra : {"bata", "hamein", "hamen", "havaavaaji", "hawabaazi", "paengi", "samjhaun"}) {
      out.insert(extra);
    }
    return out;
  }();
  return tokens;
}

// U+0900 to U+097F is the Devanagari block.
bool hasDevanagari(std::string_view input) { return RuleText::containsScalarIn(input, 0x0900, 0x097F); }

// Counts grapheme clusters rather than UTF-8 bytes, so the length limits are in user-perceived
// characters.
std::int64_t length(std::string_view input) { return static_cast<std::int64_t>(text::graphemeCount(input)); }

// Tokens of at least 3 characters.
TokenSet contentTokens(std::string_view input) {
  TokenSet out;
  for (auto& token : HindiPolishPolicy::normalizedTokens(input)) {
    // Tokens shorter than three characters are dropped, so short particles do not sway the
    // retention ratio.
    if (text::graphemeCount(token) >= 3) out.insert(std::move(token));
  }
  return out;
}

bool holdsReplacementCharacter(std::string_view input) {
  // Every acceptance test rejects a final text that holds this character.
  return RuleText::containsScalarIn(input, text::replacementCharacter, text::replacementCharacter);
}

// New English tokens of f in order: English content tokens not in the draft,
// not common English and not romanised Hindi. Each entry says whether the
// English content token at that place is new.
std::vector<std::pair<std::string, bool>> englishContentWithNewness(std::string_view d, std::string_view f) {
  // The draft's own English content tokens are known, so they are never new.
  const auto draftTokens = HindiPolishPolicy::englishContentTokens(d);
  const TokenSet known(draftTokens.begin(), draftTokens.end());
  std::vector<std::pair<std::string, bool>> out;
  for (auto& token : HindiPolishPolicy::englishContentTokens(f)) {
    // A token is new only if the draft lacks it and it is neither common English nor romanised
    // Hindi. Draft "kya scene hai" and final "kya deployment pipeline hai" give "deployment" and
    // "pipeline" as new.
    const bool isNew = !known.contains(token) && !commonEnglishTokens().contains(token) &&
                       !romanHindiTokens().contains(token);
    // Non-new tokens are kept too, since they break adjacency for hasSuspiciousNewEnglishPhrase.
    out.emplace_back(std::move(token), isNew);
  }
  return out;
}

}  // namespace

const std::set<std::string>& HindiPolishPolicy::prePasteHandledRoutes() {
  static const std::set<std::string> routes = {"hindi_preflight_oriserve_apex"};
  return routes;
}

std::int64_t HindiPolishPolicy::wordCount(std::string_view input) {
  return static_cast<std::int64_t>(text::words(input).size());
}

std::vector<std::string> HindiPolishPolicy::normalizedTokens(std::string_view input) {
  return RuleText::tokens(input);
}

std::vector<std::string> HindiPolishPolicy::englishContentTokens(std::string_view input) {
  std::vector<std::string> out;
  for (auto& token : normalizedTokens(input)) {
    if (token.size() <= 3) continue;  // ASCII only, so bytes are characters
    // Only tokens made wholly of a to z are kept, so those with digits, capitals or non-ASCII
    // letters are never English content.
    if (std::all_of(token.begin(), token.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      out.push_back(std::move(token));
    }
  }
  return out;
}

bool HindiPolishPolicy::hasHindiSignal(std::string_view input) {
  return RuleText::hasDevanagariOrWord(input, hindiSignalWords);
}

bool HindiPolishPolicy::hasSubstantiveHindiSignal(std::string_view input) {
  // Devanagari alone suffices. Otherwise at least two distinct substantive words are needed, such
  // as "kaam" and "karna"; "haan" and "yaar" do not count, since they are style-only.
  if (hasDevanagari(input)) return true;
  return RuleText::distinctMembers(normalizedTokens(input), substantiveRomanHindiTokens()) >= 2;
}

bool HindiPolishPolicy::hasStrongSubstantiveHindiSignal(std::string_view input) {
  // Unlike hasSubstantiveHindiSignal, Devanagari does not count here. Only four or more distinct
  // substantive romanised words do.
  return RuleText::distinctMembers(normalizedTokens(input), substantiveRomanHindiTokens()) >= 4;
}

bool HindiPolishPolicy::shouldSkipBackgroundPolishForPrePasteRoute(std::string_view route) {
  // An exact, case-sensitive match. Unlike isFastServerRoute, the route is neither trimmed nor
  // lower-cased.
  return prePasteHandledRoutes().contains(std::string(route));
}

bool HindiPolishPolicy::isFastServerRoute(std::string_view route) {
  const std::string value = text::lowercased(text::trimmed(route));
  return std::find(fastServerRoutes.begin(), fastServerRoutes.end(), value) != fastServerRoutes.end();
}

bool HindiPolishPolicy::shouldCheckDraft(std::string_view draft, bool qualityHindiRisk, bool audioRiskAll) {
  // Either risk flag forces the check, even for an empty draft. Otherwise the trimmed draft must
  // be non-empty and carry a Hindi signal.
  if (audioRiskAll || qualityHindiRisk) return true;
  const std::string d = text::trimmed(draft);
  return !d.empty() && hasHindiSignal(d);
}

bool HindiPolishPolicy::shouldProbeAudioRisk(std::string_view draft, std::string_view route,
                                             std::optional<double> audioSeconds, bool audioRiskDetector,
                                             double maxAudioSeconds) {
  if (!audioRiskDetector) return false;
  const std::string d = text::trimmed(draft);
  // The probe targets drafts that look English: at least three words, no Hindi signal, audio
  // within the limit when its length is known, and a fast server route. An unknown duration never
  // blocks the probe.
  if (wordCount(d) < 3) return false;
  if (hasHindiSignal(d)) return false;
  if (audioSeconds && *audioSeconds > maxAudioSeconds) return false;
  return isFastServerRoute(route);
}

bool HindiPolishPolicy::hasRunawayRepetition(std::string_view input) {
  const auto t = normalizedTokens(input);
  const std::size_t n = t.size();
  // Fewer than three tokens cannot hold three copies of a span.
  if (n < 3) return false;
  // Spans run from 1 up to the smaller of n/3 and 4 tokens. For example, "go go go" fails at g = 1
  // and "kya hai kya hai kya hai" fails at g = 2. A repeated five-token phrase is never flagged.
  const std::size_t longestSpan = std::min<std::size_t>(n / 3, 4);
  for (std::size_t g = 1; g <= longestSpan; ++g) {
    // j + 3g <= n keeps the third copy inside the tokens.
    for (std::size_t j = 0; j + 3 * g <= n; ++j) {
      if (std::equal(t.begin() + j, t.begin() + j + g, t.begin() + j + g) &&
          std::equal(t.begin() + j + g, t.begin() + j + 2 * g, t.begin() + j + 2 * g)) {
        return true;
      }
    }
  }
  return false;
}

bool HindiPolishPolicy::isHindiStyleOnlyChange(std::string_view draft, std::string_view final) {
  const auto d = normalizedTokens(draft);
  // Drafts under four tokens are never judged style-only.
  if (d.size() < 4) return false;
  std::vector<std::string> f;
  for (auto& token : normalizedTokens(final)) {
    if (!hindiStyleOnlyTokens().contains(token)) f.push_back(std::move(token));
  }
  if (f.size() <= 3) return false;
  // Style-only means the final text, with style-only words removed, equals the draft token for
  // token. Draft "kaam kal tak karna" against final "haan kaam kal tak karna yaar" is style-only.
  return f == d;
}

bool HindiPolishPolicy::hasSuspiciousNewEnglishPhrase(std::string_view draft, std::string_view final) {
  bool previousWasNew = false;
  for (const auto& [token, isNew] : englishContentWithNewness(draft, final)) {
    // Adjacency counts among English content tokens only. Two new ones with a short or non-English
    // word between them still count as a phrase, while a common word such as "with" breaks the
    // run.
    if (isNew && previousWasNew) return true;
    previousWasNew = isNew;
  }
  return false;
}

bool HindiPolishPolicy::hasTooManyNewEnglishTokens(std::string_view draft, std::string_view final) {
  TokenSet seen;
  for (const auto& [token, isNew] : englishContentWithNewness(draft, final)) {
    if (!isNew) continue;
    // Distinct new words are counted, so one new word repeated stays at one. A second distinct new
    // word rejects the candidate, whether adjacent or not.
    seen.insert(token);
    if (seen.size() >= 2) return true;
  }
  return false;
}

bool HindiPolishPolicy::passesLengthEnvelope(std::string_view draft, std::string_view final) {
  const std::int64_t dw = wordCount(draft);
  const std::int64_t fw = wordCount(final);
  // Drafts under six words skip the word bounds. For 12 draft words the final needs 4 to 57 words,
  // and for 6 to 8 draft words it needs at least 3.
  if (dw >= 6) {
    const std::int64_t minimum = dw <= 8 ? 3 : dw / 3;
    if (fw < minimum) return false;
    const auto maximum =
        std::max<std::int64_t>(dw + 45, static_cast<std::int64_t>(static_cast<double>(dw) * 2.4));
    if (fw > maximum) return false;
  }
  const std::int64_t dl = length(draft);
  if (dl < 40) return true;
  // Drafts under 40 characters pass. A 90-character draft needs a final of at least 30 characters.
  return length(final) >= dl / 3;
}

double HindiPolishPolicy::contentRetentionRatio(std::string_view from, std::string_view to) {
  const TokenSet d = contentTokens(from);
  // A draft with no content tokens has nothing to lose, so it counts as fully kept.
  if (d.empty()) return 1.0;
  const TokenSet f = contentTokens(to);
  std::size_t kept = 0;
  for (const auto& token : d) {
    if (f.contains(token)) ++kept;
  }
  // For example, draft tokens {kaam, karna, deploy, server} with only kaam and server in the final
  // give 0.5.
  return static_cast<double>(kept) / static_cast<double>(d.size());
}

namespace {
// Step 1 of every acceptance test: both non-empty and different.
bool differentAndPresent(const std::string& d, const std::string& f) {
  // Equality goes through text::canonicallyEqual rather than ==, so texts that routine treats as
  // equal are not a change.
  return !d.empty() && !f.empty() && !text::canonicallyEqual(d, f);
}
}  // namespace

bool HindiPolishPolicy::shouldUse(std::string_view draft, std::string_view final) {
  const std::string d = text::trimmed(draft);
  const std::string f = text::trimmed(final);
  // The general test alone requires a Hindi signal in the final text and both guards against
  // invented English.
  return differentAndPresent(d, f) && hasHindiSignal(f) && !holdsReplacementCharacter(f) &&
         !hasRunawayRepetition(f) && !isHindiStyleOnlyChange(d, f) && !hasSuspiciousNewEnglishPhrase(d, f) &&
         !hasTooManyNewEnglishTokens(d, f) && passesLengthEnvelope(d, f);
}

bool HindiPolishPolicy::shouldUseServerSafeUpdate(std::string_view draft, std::string_view final) {
  const std::string d = text::trimmed(draft);
  const std::string f = text::trimmed(final);
  // Keeps only presence, the replacement-character check, the loop check and the length envelope.
  // Hindi signal, style-only and new-English checks are all skipped.
  return differentAndPresent(d, f) && !holdsReplacementCharacter(f) && !hasRunawayRepetition(f) &&
         passesLengthEnvelope(d, f);
}

bool HindiPolishPolicy::shouldUseAudioRiskUpdate(std::string_view draft, std::string_view final) {
  const std::string d = text::trimmed(draft);
  const std::string f = text::trimmed(final);
  if (!differentAndPresent(d, f) || !hasSubstantiveHindiSignal(f) || holdsReplacementCharacter(f) ||
      hasRunawayRepetition(f) || isHindiStyleOnlyChange(d, f)) {
    return false;
  }
  // A strong signal lowers the required retention from 55% to 35%. Keeping 2 of 5 content tokens
  // (0.4) passes only with a strong signal.
  const double minimumRetention = hasStrongSubstantiveHindiSignal(f) ? 0.35 : 0.55;
  if (contentRetentionRatio(d, f) < minimumRetention) return false;
  return passesLengthEnvelope(d, f);
}

bool HindiPolishPolicy::shouldUseShortAudioRiskFallback(std::string_view draft, std::string_view final,
                                                        bool hasProtectedTerms) {
  const std::string d = text::trimmed(draft);
  const std::string f = text::trimmed(final);
  // Only a draft of at most eight words that becomes at least four, with no protected terms.
  // Unlike the audio-risk update, no retention ratio is checked.
  return differentAndPresent(d, f) && !hasProtectedTerms && wordCount(d) <= 8 && wordCount(f) >= 4 &&
         hasSubstantiveHindiSignal(f) && !holdsReplacementCharacter(f) && !hasRunawayRepetition(f) &&
         !isHindiStyleOnlyChange(d, f) && passesLengthEnvelope(d, f);
}

bool HindiPolishPolicy::shouldReturnStreamResult(bool payloadExists, bool safeUpdate, bool fallbackFullEnabled) {
  // With full fallback off, the stream result is always returned. With it on, only a present
  // payload judged safe is returned.
  if (!fallbackFullEnabled) return true;
  return payloadExists && safeUpdate;
}

bool HindiPolishPolicy::shouldCompareFullFallbackForSafeStream(bool enabled, std::int64_t draftWordCount,
                                                               bool hasProtectedTerms,
                                                               const std::vector<std::string>& riskReasons) {
  // The comparison is limited to drafts of eight words or fewer without protected terms.
  if (!enabled || draftWordCount > 8 || hasProtectedTerms) return false;
  for (const auto& reason : riskReasons) {
    // The first reason that matches decides. A reason prefixed "non_english_low_confidence:"
    // matches whatever follows the colon.
    if (reason == "language:ur" || reason == "english_low_confidence" ||
        reason.starts_with("non_english_low_confidence:")) {
      return true;
    }
  }
  return false;
}

}  // namespace parlowen

// The yes-or-no rules that start or refuse the background passes, and the
// small readers of a draft's quality map that the passes share.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkeyCore/BackgroundPolishPolicy.hpp"
#include "ParlowenHotkeyCore/FriendlyRewritePolicy.hpp"
#include "ParlowenHotkeyCore/HindiPolishPolicy.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

namespace fs = std::filesystem;

namespace parlowen {

namespace {

/// A quality key that counts only when it holds the Boolean true.
bool deciderQualityTrue(const LooseObject& quality, const char* key) {
  const auto it = quality.find(key);
  if (it == quality.end()) return false;
  const bool* value = it->second.asBool();
  return value && *value;
}

/// A quality key that holds the Boolean false (absent or any other kind does not count).
bool deciderQualityFalse(const LooseObject& quality, const char* key) {
  const auto it = quality.find(key);
  if (it == quality.end()) return false;
  const bool* value = it->second.asBool();
  return value && !*value;
}

std::optional<double> deciderQualityNumber(const LooseObject& quality, const char* key) {
  const auto it = quality.find(key);
  if (it == quality.end()) return std::nullopt;
  // A missing key gives nullopt; otherwise the result is whatever number() returns for the value.
  return it->second.number();
}

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
  // Only the text is lower-cased, so the needle must already be lower case, as it is at every call
  // here.
  return platform::text::lowercased(text).find(needle) != std::string::npos;
}

/// The text's words (maximal runs of letters and digits), lower-cased.
std::vector<std::string> deciderLowercasedWords(std::string_view text) {
  return platform::text::words(platform::text::lowercased(text));
}

/// A decimal number written whole: no leading blank, no trailing text.
std::optional<double> wholeDecimalNumber(const std::string& text) {
  // A leading blank is refused because strtod would skip it silently, so " 12" gives nullopt.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  // The text must be consumed whole and stay in range. "12s" stops early and "1e999" sets ERANGE,
  // so both give nullopt, while "12.5" passes.
  if (end != begin + text.size() || errno == ERANGE) return std::nullopt;
  // Only decimal forms: no hexadecimal, infinities or NaNs.
  for (const char c : text) {
    // This rejects forms that strtod reads in full, such as "0x1A", "inf" or "nan", because their
    // letters are not digits, signs, a point or an exponent mark.
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

const std::array<const char*, 13>& AppDelegate::hinglishMarkerWords() {
  static constexpr std::array<const char*, 13> markers = {"bhai", "yaar",    "kya", "nahi", "nahin", "samajh", "matlab",
                                                          "maz",  "fatafat", "haan", "hai", "hain",  "toh"};
  return markers;
}

bool AppDelegate::shouldRunFallbackRescue(const DictationPayload& payload,
                                          const std::optional<fs::path>& audioURL) const {
  const bool silent = deciderQualityTrue(payload.quality, "audio_probably_silent");
  // The policy's verdict on route, fallback reason and silence is checked first; the checks below
  // only add more cases where the rescue runs.
  if (FallbackRescuePolicy::shouldRun(payload.route, payload.fallbackReason, silent)) return true;
  bool hasContent = !platform::text::trimmed(payload.text).empty();
  // The silent flag counts as content, so audio that is marked silent is not rescued on this path.
  if (!hasContent) hasContent = !platform::text::trimmed(payload.rawText).empty() || silent;
  bool longEnough = true;
  if (audioURL) {
    const auto seconds = audioDurationSeconds(*audioURL);
    // No audio path, or a duration that cannot be read, counts as long enough; a known length
    // under 0.15 seconds does not.
    longEnough = !seconds || *seconds >= 0.15;
  }
  const auto rms = deciderQualityNumber(payload.quality, "audio_rms_max");
  // A missing RMS reading never marks the audio as quiet.
  const bool quietByLevel = rms && *rms < FallbackRescuePolicy::minimumSpeechRMS;
  // For example, blank text and raw text, no silent flag, 2 seconds of audio and no RMS give true.
  // The same payload with 0.1 seconds gives false.
  return longEnough && !hasContent && !quietByLevel;
}

bool AppDelegate::isRetryableEmptyPayload(const DictationPayload& payload,
                                          const std::optional<fs::path>& audioURL) const {
  // Retryable is narrower than rescuable, because the raw text must also be blank.
  return shouldRunFallbackRescue(payload, audioURL) && platform::text::trimmed(payload.rawText).empty();
}

bool AppDelegate::likelyNeedsHinglishFinalizer(std::string_view text) {
  const auto& markers = hinglishMarkerWords();
  for (const auto& word : deciderLowercasedWords(text)) {
    // Matching is on whole lower-cased words, so "Hai" matches "hai" but "hair" does not.
    if (std::find_if(markers.begin(), markers.end(), [&word](const char* m) { return word == m; }) != markers.end()) {
      return true;
    }
  }
  return false;
}

bool AppDelegate::shouldRunFinalizer(const DictationPayload& payload) const {
  const std::string t = platform::text::trimmed(payload.text);
  // In risk-only mode, which is on unless the variable turns it off, the finalizer runs only on
  // drafts that show a sign of trouble. The cheap checks come first and the marker-word scan comes
  // last.
  if (envFlag("PARLOWEN_HOTKEY_FINALIZER_RISK_ONLY", true)) {
    if (t.empty()) return true;
    if (deciderQualityTrue(payload.quality, "degenerate")) return true;
    if (!payload.fallbackReason.empty()) return true;
    if (containsIgnoringCase(t, "unclear")) return true;
    if (containsIgnoringCase(t, "foreign language")) return true;
    // Four words or fewer counts as risky, so a draft like "send it now" always gets the finalizer
    // in this mode.
    if (wordCount(t) <= 4) return true;
    // The always flag is read only in risk-only mode, and only after the cheaper checks have all
    // failed.
    if (envFlag("PARLOWEN_HOTKEY_FINALIZER_ALWAYS", false)) return true;
    return likelyNeedsHinglishFinalizer(t);
  }
  // Outside risk-only mode, the finalizer runs on empty drafts and on any draft longer than two
  // words.
  return t.empty() || wordCount(t) > 2;
}

bool AppDelegate::isBlockedTranscriptionPayload(const DictationPayload& payload) {
  // Only an explicit false blocks the payload; an english-stream payload without the completeness
  // key passes this check.
  if (payload.processor == "english-stream" && deciderQualityFalse(payload.quality, "english_stream_complete")) {
    return true;
  }
  if (deciderQualityTrue(payload.quality, "degenerate")) return true;
  // An rfind from position 0 tests whether the trimmed, lower-cased text starts with the phrase.
  return platform::text::lowercased(platform::text::trimmed(payload.text)).rfind("asr failure detected", 0) == 0;
}

bool AppDelegate::shouldRunProcessSecondPass(const DictationPayload& payload) {
  const std::string t = platform::text::trimmed(payload.text);
  if (t.empty() || isNoSpeechPayload(payload) || wordCount(t) < 3) return false;
  // A draft that already came from this route is not sent through it again.
  return payload.route != "process_second_pass";
}

bool AppDelegate::shouldRunStructure(const DictationPayload& payload) {
  const std::string t = platform::text::trimmed(payload.text);
  if (t.empty() || isNoSpeechPayload(payload) || wordCount(t) < 3) return false;
  if (payload.processor == "structure" || payload.route == "structure") return false;
  if (payload.processor == "light-polish" || payload.route == "light_polish") return false;
  if (payload.processor == "friendly-rewrite" || payload.route == "friendly_rewrite") return false;
  if (deciderQualityTrue(payload.quality, "hindi_risk")) return false;
  if (hasIndicOrArabicScript(t) || likelyNeedsHinglishFinalizer(t)) return false;
  // Once every skip rule has passed, the pass runs only if the friendly rewrite would actually
  // change the text.
  return FriendlyRewritePolicy::rewrite(t).changed;
}

bool AppDelegate::shouldForceHindiPolish(const DictationPayload& payload) const {
  return HindiPolishPolicy::shouldCheckDraft(platform::text::trimmed(payload.text),
                                             deciderQualityTrue(payload.quality, "hindi_risk"),
                                             envFlag("PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_ALL", false));
}

double AppDelegate::hindiPolishAudioRiskMaxSeconds() const {
  const auto text = services_.environment->value("PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_MAX_SECONDS");
  if (!text) return 90;
  // If the variable is unset or not a whole decimal, the limit falls back to 90 seconds.
  return wholeDecimalNumber(*text).value_or(90);
}

bool AppDelegate::shouldProbeHindiAudioRisk(const DictationPayload& payload, const ActiveRun& run) const {
  const double maxSeconds = hindiPolishAudioRiskMaxSeconds();
  const auto seconds = audioDurationSeconds(run.audioURL);
  const bool detector = envFlag("PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_DETECTOR", true);
  return HindiPolishPolicy::shouldProbeAudioRisk(payload.text, payload.route, seconds, detector, maxSeconds);
}

std::string AppDelegate::riskLanguage(const LooseObject* quality) {
  if (!quality) return "";
  const auto it = quality->find("language");
  // A missing key or a non-string value gives an empty language; otherwise the string is trimmed
  // and lower-cased.
  if (it == quality->end() || !it->second.asString()) return "";
  return platform::text::lowercased(platform::text::trimmed(*it->second.asString()));
}

std::vector<std::string> AppDelegate::riskReasons(const LooseObject* quality) {
  if (!quality) return {};
  const auto it = quality->find("risk_reasons");
  return qualityStringArray(it == quality->end() ? nullptr : &it->second);
}

std::vector<std::string> AppDelegate::qualityStringArray(const LooseValue* value) {
  std::vector<std::string> out;
  if (!value) return out;
  const LooseList* list = value->asList();
  if (!list) return out;
  for (const auto& element : *list) {
    // Elements that are not strings are dropped without error, so a mixed list yields only its
    // strings.
    if (const std::string* text = element.asString()) out.push_back(*text);
  }
  return out;
}

std::vector<std::string> AppDelegate::contentTokens(std::string_view text) {
  std::vector<std::string> out;
  for (auto& word : deciderLowercasedWords(text)) {
    // Words shorter than three graphemes, such as "on" or "is", do not count as content.
    if (platform::text::graphemeCount(word) >= 3) out.push_back(std::move(word));
  }
  return out;
}

double AppDelegate::contentRetentionRatio(std::string_view draft, std::string_view final) {
  const auto draftTokens = contentTokens(draft);
  const std::set<std::string> d(draftTokens.begin(), draftTokens.end());
  // A draft with no content tokens gives 1.0, so nothing counts as lost.
  if (d.empty()) return 1.0;
  const auto finalTokens = contentTokens(final);
  const std::set<std::string> f(finalTokens.begin(), finalTokens.end());
  size_t kept = 0;
  for (const auto& token : d) kept += f.count(token);
  // Returns the share of distinct draft tokens found anywhere in the final text. Draft "the cat
  // sat on the mat" gives {the, cat, sat, mat}; a final of "the cat sat" keeps three of them, so
  // the ratio is 0.75.
  return static_cast<double>(kept) / static_cast<double>(d.size());
}

bool AppDelegate::isHindiRiskPayload(const DictationPayload& payload) {
  // The route hindi_polish_changed counts as Hindi risk even when the quality map lacks the flag.
  return deciderQualityTrue(payload.quality, "hindi_risk") || payload.route == "hindi_polish_changed";
}

}  // namespace parlowen

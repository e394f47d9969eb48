/*
 * Decides whether a pasted text and a later snapshot of its field form a correction worth
 * recording. The environment switch and the verified flag gate scheduling of the snapshots. For
 * each snapshot, shouldEmit requires that it keeps enough of the pasted tokens yet still differs
 * after normalization, and bounded caps the text stored.
 */
#include "ParlowenHotkeyCore/CorrectionCapturePolicy.hpp"

#include "ParlowenHotkeyCore/RuleText.hpp"
#include "Platform/Text/Text.hpp"

namespace parlowen {

namespace text = platform::text;

bool CorrectionCapturePolicy::isEnabled(const Environment& environment) {
  // The value is lower-cased but not trimmed: " off" leaves the capture on.
  const std::string value = text::lowercased(Settings::value(environment, environmentKey).value_or("1"));
  // A missing key defaults to "1", which keeps the capture on. Only the four listed words, in any
  // case, turn it off.
  return !(value == "0" || value == "false" || value == "no" || value == "off");
}

bool CorrectionCapturePolicy::shouldSchedule(bool verified, bool enabled) { return verified && enabled; }

std::set<std::string> CorrectionCapturePolicy::tokenSet(std::string_view input) {
  const auto words = RuleText::tokens(input);
  return {words.begin(), words.end()};
}

bool CorrectionCapturePolicy::isPlausibleEditedVersion(std::string_view pasted, std::string_view current) {
  const auto p = tokenSet(pasted);
  const auto c = tokenSet(current);
  // An empty token set on either side is never a plausible edit, which also keeps the share below
  // from dividing by zero.
  if (p.empty() || c.empty()) return false;
  std::size_t kept = 0;
  for (const auto& token : p) kept += c.contains(token) ? 1 : 0;
  // Tokens count once each, as sets. Example: 3 of 5 distinct pasted tokens still present gives
  // 0.6 and passes, while 2 of 5 gives 0.4 and fails.
  return static_cast<double>(kept) / static_cast<double>(p.size()) >= minimumKeptTokenShare;
}

std::string CorrectionCapturePolicy::normalizedForCompare(std::string_view input) {
  return RuleText::normalized(text::lowercased(input));
}

bool CorrectionCapturePolicy::shouldEmit(std::string_view pasted, const std::optional<std::string>& snapshot) {
  if (!snapshot) return false;
  if (!isPlausibleEditedVersion(pasted, *snapshot)) return false;
  // A text that is unchanged after lower-casing and normalization is not a correction, so only a
  // real edit is emitted.
  return !text::canonicallyEqual(normalizedForCompare(pasted), normalizedForCompare(*snapshot));
}

std::string CorrectionCapturePolicy::bounded(std::string_view input) {
  return text::graphemePrefix(input, static_cast<std::size_t>(maxCapturedCharacters));
}

}  // namespace parlowen

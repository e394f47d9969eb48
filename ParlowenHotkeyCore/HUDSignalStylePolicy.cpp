/*
 * Implements the HUD style policy's tests on route and state words and the copy toast's height.
 * Every function is stateless and reads only the class constants and one static route set.
 */
#include "ParlowenHotkeyCore/HUDSignalStylePolicy.hpp"

#include "Platform/Text/Text.hpp"

#include <algorithm>

namespace parlowen {

namespace text = platform::text;

const std::set<std::string>& HUDSignalStylePolicy::dualLanguageRoutes() {
  static const std::set<std::string> routes = {"hindi_preflight_oriserve_apex", "kestrow_local_mlx_inference",
                                               "apex_empty_english_rescue"};
  return routes;
}

bool HUDSignalStylePolicy::isDualLanguageRoute(std::string_view route) {
  // Trimming and lower-casing first makes " Hindi_Polish_X " match like "hindi_polish_x". An empty
  // result is never a dual-language route.
  const std::string value = text::lowercased(text::trimmed(route));
  if (value.empty()) return false;
  if (value.starts_with("hindi_polish")) {
    // A polish route counts only while it names no rejection or error: "hindi_polish_ok" passes,
    // "hindi_polish_rejected" does not.
    return value.find("rejected") == std::string::npos && value.find("error") == std::string::npos;
  }
  return dualLanguageRoutes().contains(value);
}

bool HUDSignalStylePolicy::isVisualOnlyState(std::string_view state) { return state == "REC" || state == "WORK"; }

bool HUDSignalStylePolicy::isUndoState(std::string_view state) { return state == "UNDO"; }

double HUDSignalStylePolicy::copyToastHeight(double forMeasuredTextHeight, double singleLine) {
  // Only lines beyond the first add height. For example, measured 45 with a single line of 15
  // gives 30 + 28 = 58, and measured 10 gives 0 + 28 = 28.
  return std::max(forMeasuredTextHeight - singleLine, 0.0) + textPillHeight;
}

}  // namespace parlowen

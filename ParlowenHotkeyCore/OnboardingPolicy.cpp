/*
 * Maps the onboarding hotkeys and permissions to stored raw strings, user-facing text and
 * settings-pane addresses, and decides which permissions each hotkey needs. Parsing reverses
 * rawValue by scanning the enum values, so the two stay consistent as long as each value has its
 * own distinct string.
 */
#include "ParlowenHotkeyCore/OnboardingPolicy.hpp"

#include "ParlowenHotkeyCore/Settings.hpp"

namespace parlowen {

std::string_view OnboardingPolicy::rawValue(Permission permission) {
  switch (permission) {
    case Permission::microphone:
      return "microphone";
    case Permission::accessibility:
      return "accessibility";
    case Permission::inputMonitoring:
      return "inputMonitoring";
  }
  // Reached only for a value outside the declared cases.
  return {};
}

std::string_view OnboardingPolicy::rawValue(Hotkey hotkey) {
  // Anything other than fn is treated as controlSpace, here and also in label and note.
  return hotkey == Hotkey::fn ? "fn" : "controlSpace";
}

std::optional<OnboardingPolicy::Permission> OnboardingPolicy::permission(std::string_view raw) {
  for (const Permission p : allPermissions) {
    // The comparison is exact, so "Microphone" or " microphone" both give nullopt.
    if (rawValue(p) == raw) return p;
  }
  return std::nullopt;
}

std::optional<OnboardingPolicy::Hotkey> OnboardingPolicy::hotkey(std::string_view raw) {
  for (const Hotkey h : {Hotkey::fn, Hotkey::controlSpace}) {
    if (rawValue(h) == raw) return h;
  }
  return std::nullopt;
}

std::string_view OnboardingPolicy::label(Hotkey hotkey) {
  return hotkey == Hotkey::fn ? "Fn" : "Control + Space";
}

std::string_view OnboardingPolicy::note(Hotkey hotkey) {
  return hotkey == Hotkey::fn
             ? "Fn is the nicest to hold, but macOS needs one extra permission to watch it."
             : "Two permissions instead of three. Fn needs a third because it is a hardware key.";
}

std::vector<OnboardingPolicy::Permission> OnboardingPolicy::requiredPermissions(Hotkey hotkey) {
  std::vector<Permission> permissions = {Permission::microphone, Permission::accessibility};
  if (hotkey == Hotkey::fn) permissions.push_back(Permission::inputMonitoring);
  return permissions;
}

bool OnboardingPolicy::isSatisfied(Hotkey hotkey, const std::set<Permission>& granted) {
  // Extra grants are ignored: {microphone, accessibility} satisfies controlSpace but not fn, which
  // also needs inputMonitoring.
  for (const Permission p : requiredPermissions(hotkey)) {
    if (!granted.contains(p)) return false;
  }
  return true;
}

std::string_view OnboardingPolicy::settingsURLString(Permission permission) {
  switch (permission) {
    case Permission::microphone:
      return "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
    case Permission::accessibility:
      return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    case Permission::inputMonitoring:
      return "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent";
  }
  return {};
}

std::optional<std::string> HistoryMenuPolicy::usableTranscript(const std::optional<std::string>& text) {
  // Only the emptiness test uses the trimmed copy.
  if (!text || Settings::trimmed(*text).empty()) return std::nullopt;
  return text;
}

bool HistoryMenuPolicy::copyLatestEnabled(const std::optional<std::string>& memoryTranscript,
                                          const std::optional<std::string>& cachedHistoryTranscript) {
  // Copy-latest is enabled when either the in-memory transcript or the cached history transcript
  // is usable; the in-memory one is checked first.
  return usableTranscript(memoryTranscript).has_value() || usableTranscript(cachedHistoryTranscript).has_value();
}

}  // namespace parlowen

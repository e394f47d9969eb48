/*
 * Maps an X11 window class pair to the identifier the rules use, through one fixed table searched
 * in order, entry by entry and class by class, with case ignored. isTerminal runs the same lookup
 * and checks only whether the terminal entry won.
 */
#include "Platform/Desktop/ApplicationIdentity.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>

namespace platform::desktop::identity {

namespace {

struct Counterparts {
  const char* identifier;
  std::initializer_list<const char*> windowClasses;
};

// Built once, on the first call. A class listed under two entries would resolve to the earlier
// one, since lookUp returns the first match.
const std::array<Counterparts, 4>& table() {
  static const std::array<Counterparts, 4> t{{
      {"com.google.Chrome", {"google-chrome", "chromium", "chromium-browser", "firefox", "firefox-esr"}},
      {"com.openai.codex", {"codex"}},
      {"com.anthropic.claudefordesktop", {"claude", "claude-desktop"}},
      {terminalIdentifier,
       {"gnome-terminal-server", "gnome-terminal", "konsole", "xterm", "uxterm", "alacritty", "kitty", "tilix",
        "xfce4-terminal", "terminator", "urxvt", "st-256color", "wezterm", "foot"}},
  }};
  return t;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An empty part never matches, so an empty instance with class "XTerm" still finds the terminal
// entry through the class alone.
const char* lookUp(std::string_view instance, std::string_view className) {
  for (const auto& entry : table())
    for (const char* cls : entry.windowClasses)
      if ((!instance.empty() && equalsIgnoringCase(instance, cls)) ||
          (!className.empty() && equalsIgnoringCase(className, cls)))
        return entry.identifier;
  return nullptr;
}

}  // namespace

std::string bundleIdentifier(std::string_view instance, std::string_view className) {
  if (const char* id = lookUp(instance, className)) return id;
  // Without a table match a non-empty class part wins. Example: ("Navigator", "") returns
  // "Navigator".
  return std::string(className.empty() ? instance : className);
}

bool isTerminal(std::string_view instance, std::string_view className) {
  const char* id = lookUp(instance, className);
  return id && std::string_view(id) == terminalIdentifier;
}

}  // namespace platform::desktop::identity

#pragma once

#include "Platform/App/Accessibility.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace platform::desktop {

/// Accessibility through AT-SPI2 (the roles, offsets and codes it answers
/// with are written down in ACCESSIBILITY.md beside this file).
///
/// The focused element is looked up in the application in front by its
/// process id: the element in the focused state (through the collection
/// interface), else the last element a focus event named in that
/// application. Focus events are heard on the main context, so that
/// fallback knows what happened while the main loop ran.
///
/// Trust is whether synthetic keys can be posted; it does not need the
/// accessibility bus. Without the bus every element look-up fails and
/// every read answers an error, so a paste still goes out and is left
/// unverified. Call on the main thread.
class AtspiAccessibility final : public platform::app::Accessibility {
 public:
  /// `frontPid` names the process of the application in front (none without
  /// one); `trusted` tells whether synthetic keys can be posted.
  AtspiAccessibility(std::function<std::optional<int>()> frontPid, std::function<bool()> trusted);
  ~AtspiAccessibility() override;
  AtspiAccessibility(const AtspiAccessibility&) = delete;
  AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

  bool isProcessTrusted(bool prompt) override;
  platform::app::AXAnswer<platform::app::AccessibilityElement> focusedElement() override;
  platform::app::AccessibilityElement applicationElement(int pid) override;
  platform::app::AXAnswer<std::string> stringAttribute(const platform::app::AccessibilityElement& element,
                                                       const std::string& attribute) override;
  platform::app::AXAnswer<platform::app::TextRange16> selectedRange(
      const platform::app::AccessibilityElement& element) override;
  platform::app::AXAnswer<bool> isAttributeSettable(const platform::app::AccessibilityElement& element,
                                                    const std::string& attribute) override;
  int setSelectedRange(const platform::app::AccessibilityElement& element, platform::app::TextRange16 range) override;
  int setValue(const platform::app::AccessibilityElement& element, const std::string& text) override;
  int setBooleanAttribute(const platform::app::AccessibilityElement& element, const std::string& attribute,
                          bool value) override;

  /// Whether the accessibility bus is reachable.
  bool connected();
  /// The element the last focus event named in the application of process
  /// `pid` (`noValue` without one): what the look-up falls back on.
  platform::app::AXAnswer<platform::app::AccessibilityElement> lastFocusedElement(int pid);
  /// Whether the focused element of the application in front has the
  /// accessible role terminal.
  bool focusedIsTerminal();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::desktop

#pragma once

#include "Platform/App/Geometry.hpp"

#include <memory>
#include <optional>
#include <string>

namespace platform::app {

/// Accessibility answers: 0 for success, else one of these negative codes.
namespace axerror {
inline constexpr int success = 0;
inline constexpr int failure = -25200;               ///< the call failed for another reason
inline constexpr int illegalArgument = -25201;       ///< a value of the wrong kind
inline constexpr int invalidElement = -25202;        ///< the element is gone
inline constexpr int cannotComplete = -25204;        ///< the application did not answer
inline constexpr int attributeUnsupported = -25205;  ///< the element has no such attribute
inline constexpr int notImplemented = -25208;        ///< the application does not support the interface
inline constexpr int apiDisabled = -25211;           ///< this process is not trusted
inline constexpr int noValue = -25212;               ///< the attribute has no value
}  // namespace axerror

/// Attribute names, as the rules use them.
namespace axattribute {
inline constexpr const char* role = "AXRole";
inline constexpr const char* value = "AXValue";
inline constexpr const char* selectedTextRange = "AXSelectedTextRange";
inline constexpr const char* focusedElement = "AXFocusedUIElement";
inline constexpr const char* manualAccessibility = "AXManualAccessibility";
}  // namespace axattribute

/// What a backend keeps for one element; compared by the element it names.
class AccessibilityElementRef {
 public:
  virtual ~AccessibilityElementRef() = default;
  virtual bool sameElement(const AccessibilityElementRef& other) const = 0;
};

/// A handle to an element of another application's interface. Copies name
/// the same element; handles compare equal when they name the same element.
class AccessibilityElement {
 public:
  AccessibilityElement() = default;
  explicit AccessibilityElement(std::shared_ptr<const AccessibilityElementRef> ref) : ref_(std::move(ref)) {}
  explicit operator bool() const { return ref_ != nullptr; }
  const AccessibilityElementRef* ref() const { return ref_.get(); }
  friend bool operator==(const AccessibilityElement& a, const AccessibilityElement& b) {
    if (!a.ref_ || !b.ref_) return a.ref_ == b.ref_;
    return a.ref_ == b.ref_ || a.ref_->sameElement(*b.ref_);
  }

 private:
  std::shared_ptr<const AccessibilityElementRef> ref_;
};

/// An answer of a read: the error code, and the value on success.
template <typename T>
struct AXAnswer {
  int error = axerror::failure;
  std::optional<T> value;
  bool ok() const { return error == axerror::success && value.has_value(); }
};

/// The accessibility interface to other applications' text fields. Text
/// positions are UTF-16 code units. Call on the main thread.
class Accessibility {
 public:
  virtual ~Accessibility() = default;
  /// Whether this process may use the interface; with `prompt`, the desktop
  /// asks the user to allow it when it may not.
  virtual bool isProcessTrusted(bool prompt) = 0;
  /// The element with the keyboard focus, desktop-wide.
  virtual AXAnswer<AccessibilityElement> focusedElement() = 0;
  /// The element of the application with process id `pid`.
  virtual AccessibilityElement applicationElement(int pid) = 0;
  /// A text attribute ("AXRole", "AXValue"); a non-text value is `illegalArgument`.
  virtual AXAnswer<std::string> stringAttribute(const AccessibilityElement& element, const std::string& attribute) = 0;
  virtual AXAnswer<TextRange16> selectedRange(const AccessibilityElement& element) = 0;
  virtual AXAnswer<bool> isAttributeSettable(const AccessibilityElement& element, const std::string& attribute) = 0;
  virtual int setSelectedRange(const AccessibilityElement& element, TextRange16 range) = 0;
  virtual int setValue(const AccessibilityElement& element, const std::string& text) = 0;
  virtual int setBooleanAttribute(const AccessibilityElement& element, const std::string& attribute, bool value) = 0;
};

}  // namespace platform::app

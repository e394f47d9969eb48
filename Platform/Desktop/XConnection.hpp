#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Only this layer sees Xlib; its public headers name the display opaquely.
struct _XDisplay;

namespace platform::desktop {

/// One connection to the X server, closed with the object. Each backend that
/// reads events on a thread of its own opens its own connection.
class XConnection {
 public:
  /// Opens `displayName` (the DISPLAY variable when empty); `display()` is
  /// null when the server cannot be reached.
  explicit XConnection(const std::string& displayName = "");
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  _XDisplay* display() const { return display_; }
  explicit operator bool() const { return display_ != nullptr; }
  unsigned long root() const;
  unsigned long atom(const char* name) const;
  std::string atomName(unsigned long atom) const;

  /// Whether an X display can be reached with the current environment.
  static bool displayReachable();

 private:
  _XDisplay* display_ = nullptr;
};

/// Catches the X errors of the requests made while it lives on `display`
/// (synchronising on construction and on `sync`). Errors of other
/// connections go to the handler that was installed before.
class XErrorTrap {
 public:
  explicit XErrorTrap(_XDisplay* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  /// Waits for the server to answer every request so far; the first error
  /// code caught (0 when none).
  int sync();

 private:
  _XDisplay* display_;
};

/// Window properties read with Xlib, empty when missing or of another format.
namespace xprop {
std::vector<unsigned long> cardinals(_XDisplay* d, unsigned long window, unsigned long property, unsigned long type);
std::optional<unsigned long> cardinal(_XDisplay* d, unsigned long window, unsigned long property, unsigned long type);
/// WM_CLASS: the instance part, then the class part.
std::optional<std::pair<std::string, std::string>> windowClass(_XDisplay* d, unsigned long window);
}  // namespace xprop

}  // namespace platform::desktop

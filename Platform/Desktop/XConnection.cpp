#include "Platform/Desktop/XConnection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <map>
#include <mutex>

namespace platform::desktop {

namespace {
void initThreadsOnce() {
  // Several backends use their own connections on their own threads; Xlib
  // needs to know before the first connection opens.
  static const bool done = [] { return XInitThreads() != 0; }();
  (void)done;
}

std::mutex trapMutex;
struct Trapped {
  int depth = 0;
  int code = 0;  // the first error caught
};
std::map<Display*, Trapped> trapped;
XErrorHandler previousHandler = nullptr;
int trapDepth = 0;

int trapHandler(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(trapMutex);
    auto it = trapped.find(d);
    if (it != trapped.end()) {
      if (it->second.code == 0) it->second.code = e->error_code;
      return 0;
    }
  }
  return previousHandler ? previousHandler(d, e) : 0;
}
}  // namespace

XConnection::XConnection(const std::string& displayName) {
  initThreadsOnce();
  display_ = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
}

XConnection::~XConnection() {
  if (display_) XCloseDisplay(display_);
}

unsigned long XConnection::root() const { return display_ ? DefaultRootWindow(display_) : 0; }

unsigned long XConnection::atom(const char* name) const { return display_ ? XInternAtom(display_, name, False) : 0; }

std::string XConnection::atomName(unsigned long atom) const {
  if (!display_ || atom == None) return {};
  XErrorTrap trap(display_);
  char* n = XGetAtomName(display_, atom);
  trap.sync();
  if (!n) return {};
  std::string s(n);
  XFree(n);
  return s;
}

bool XConnection::displayReachable() {
  XConnection c;
  return static_cast<bool>(c);
}

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  XSync(display_, False);
  std::lock_guard lock(trapMutex);
  if (trapDepth++ == 0) {
    XErrorHandler before = XSetErrorHandler(trapHandler);
    if (before != trapHandler) previousHandler = before;
  }
  auto& t = trapped[display_];
  if (t.depth++ == 0) t.code = 0;
}

XErrorTrap::~XErrorTrap() {
  XSync(display_, False);
  std::lock_guard lock(trapMutex);
  if (--trapped[display_].depth == 0) trapped.erase(display_);
  if (--trapDepth == 0) {
    // Put back whoever was there (GDK installs its own on start).
    XSetErrorHandler(previousHandler);
  }
}

int XErrorTrap::sync() {
  XSync(display_, False);
  std::lock_guard lock(trapMutex);
  return trapped[display_].code;
}

namespace xprop {

std::vector<unsigned long> cardinals(Display* d, unsigned long window, unsigned long property, unsigned long type) {
  std::vector<unsigned long> out;
  Atom actualType = None;
  int actualFormat = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  XErrorTrap trap(d);
  const int rc = XGetWindowProperty(d, window, property, 0, 4096, False, type, &actualType, &actualFormat, &count,
                                    &after, &data);
  trap.sync();
  if (rc == Success && data && actualFormat == 32 && actualType == type) {
    // Format-32 properties come as longs in Xlib.
    const auto* values = reinterpret_cast<unsigned long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

std::optional<unsigned long> cardinal(Display* d, unsigned long window, unsigned long property, unsigned long type) {
  auto v = cardinals(d, window, property, type);
  if (v.empty()) return std::nullopt;
  return v.front();
}

std::optional<std::pair<std::string, std::string>> windowClass(Display* d, unsigned long window) {
  XClassHint hint{nullptr, nullptr};
  XErrorTrap trap(d);
  const Status ok = XGetClassHint(d, window, &hint);
  trap.sync();
  if (!ok) return std::nullopt;
  std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

}  // namespace xprop

}  // namespace platform::desktop

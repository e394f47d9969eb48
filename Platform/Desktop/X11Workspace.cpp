#include "Platform/Desktop/X11Workspace.hpp"

#include "Platform/Desktop/ApplicationIdentity.hpp"
#include "Platform/Desktop/XConnection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <signal.h>

namespace fs = std::filesystem;

namespace platform::desktop {

using platform::app::Rect;
using platform::app::RunningApplication;
using platform::app::Screen;

namespace {

class NoObservation final : public platform::app::Observation {};

std::optional<int> windowPid(const XConnection& c, unsigned long w) {
  const auto pid = xprop::cardinal(c.display(), w, c.atom("_NET_WM_PID"), XA_CARDINAL);
  if (!pid) return std::nullopt;
  return static_cast<int>(*pid);
}

/// The window itself or its nearest ancestor that has WM_CLASS (focus may sit
/// on a child window of the client).
unsigned long clientWindow(Display* d, unsigned long w) {
  const Window root = DefaultRootWindow(d);
  while (w != 0 && w != root) {
    if (xprop::windowClass(d, w)) return w;
    Window r = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    XErrorTrap trap(d);
    const Status ok = XQueryTree(d, w, &r, &parent, &children, &n);
    trap.sync();
    if (children) XFree(children);
    if (!ok) return 0;
    w = parent;
  }
  return 0;
}

/// Every window below `w` (depth first, bottom to top) that has WM_CLASS.
void collectClients(Display* d, unsigned long w, std::vector<unsigned long>& out) {
  Window r = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  XErrorTrap trap(d);
  const Status ok = XQueryTree(d, w, &r, &parent, &children, &n);
  trap.sync();
  if (!ok) return;
  std::vector<Window> kids(children, children + n);
  if (children) XFree(children);
  for (Window k : kids) {
    if (xprop::windowClass(d, k))
      out.push_back(k);
    else
      collectClients(d, k, out);
  }
}

bool processExists(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

std::string executableName(int pid) {
  std::error_code ec;
  const auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (!ec && !exe.filename().empty()) return exe.filename().string();
  std::ifstream comm(fs::path("/proc") / std::to_string(pid) / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

X11Workspace::X11Workspace() : connection_(std::make_unique<XConnection>()) {}
X11Workspace::~X11Workspace() = default;

unsigned long X11Workspace::frontWindow() {
  const XConnection& c = *connection_;
  Display* d = c.display();
  if (!d) return 0;
  if (const auto active = xprop::cardinal(d, c.root(), c.atom("_NET_ACTIVE_WINDOW"), XA_WINDOW); active && *active)
    return clientWindow(d, *active);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot) return 0;
  return clientWindow(d, focus);
}

std::optional<std::pair<std::string, std::string>> X11Workspace::frontWindowClass() {
  std::lock_guard lock(m_);
  const unsigned long w = frontWindow();
  if (!w) return std::nullopt;
  return xprop::windowClass(connection_->display(), w);
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
  std::lock_guard lock(m_);
  const unsigned long w = frontWindow();
  if (!w) return std::nullopt;
  const auto cls = xprop::windowClass(connection_->display(), w);
  if (!cls) return std::nullopt;
  RunningApplication app;
  app.pid = windowPid(*connection_, w).value_or(0);
  app.bundleIdentifier = identity::bundleIdentifier(cls->first, cls->second);
  app.name = cls->second.empty() ? cls->first : cls->second;
  return app;
}

std::vector<unsigned long> X11Workspace::windowsOf(int pid) {
  const XConnection& c = *connection_;
  Display* d = c.display();
  std::vector<unsigned long> all = xprop::cardinals(d, c.root(), c.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
  if (all.empty()) collectClients(d, c.root(), all);  // no window manager: the tree, bottom to top
  std::vector<unsigned long> mine;
  for (unsigned long w : all)
    if (windowPid(c, w) == pid) mine.push_back(w);
  return mine;
}

std::optional<RunningApplication> X11Workspace::runningApplication(int pid) {
  if (!processExists(pid)) return std::nullopt;
  RunningApplication app;
  app.pid = pid;
  {
    std::lock_guard lock(m_);
    if (*connection_) {
      for (unsigned long w : windowsOf(pid)) {
        if (auto cls = xprop::windowClass(connection_->display(), w)) {
          app.bundleIdentifier = identity::bundleIdentifier(cls->first, cls->second);
          app.name = cls->second.empty() ? cls->first : cls->second;
          return app;
        }
      }
    }
  }
  const std::string exe = executableName(pid);
  if (!exe.empty()) app.bundleIdentifier = identity::bundleIdentifier(exe, exe);
  app.name = exe;
  return app;
}

bool X11Workspace::activateIgnoringOtherApps(int pid) {
  std::lock_guard lock(m_);
  const XConnection& c = *connection_;
  Display* d = c.display();
  if (!d) return false;
  const auto windows = windowsOf(pid);
  if (windows.empty()) return false;
  const Window w = windows.back();  // top-most
  const bool managed = xprop::cardinal(d, c.root(), c.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW).has_value();
  if (managed) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = c.atom("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the user asked for it
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
    return true;
  }
  XErrorTrap trap(d);
  XRaiseWindow(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  return trap.sync() == 0;
}

std::shared_ptr<platform::app::Observation> X11Workspace::observe(
    platform::app::WorkspaceNotification, std::function<void(const std::optional<RunningApplication>&)>) {
  return std::make_shared<NoObservation>();
}

std::vector<Screen> X11Workspace::screens() {
  std::lock_guard lock(m_);
  const XConnection& c = *connection_;
  Display* d = c.display();
  if (!d) return {};
  const double rootHeight = DisplayHeight(d, DefaultScreen(d));
  const double rootWidth = DisplayWidth(d, DefaultScreen(d));
  // Top-left X rectangles to bottom-left ones.
  const auto flip = [&](double x, double y, double w, double h) {
    return Rect{{x, rootHeight - (y + h)}, {w, h}};
  };
  std::vector<Rect> monitors;
  int n = 0;
  if (XRRMonitorInfo* info = XRRGetMonitors(d, c.root(), True, &n)) {
    // The primary monitor first, as the desktop's first screen.
    for (int i = 0; i < n; ++i) {
      const Rect r{{double(info[i].x), double(info[i].y)}, {double(info[i].width), double(info[i].height)}};
      if (info[i].primary)
        monitors.insert(monitors.begin(), r);
      else
        monitors.push_back(r);
    }
    XRRFreeMonitors(info);
  }
  if (monitors.empty()) monitors.push_back({{0, 0}, {rootWidth, rootHeight}});
  std::optional<Rect> work;
  const auto area = xprop::cardinals(d, c.root(), c.atom("_NET_WORKAREA"), XA_CARDINAL);
  if (area.size() >= 4) work = Rect{{double(area[0]), double(area[1])}, {double(area[2]), double(area[3])}};
  std::vector<Screen> out;
  for (const Rect& m : monitors) {
    Rect visible = m;
    if (work) {
      const double x0 = std::max(m.minX(), work->minX()), y0 = std::max(m.minY(), work->minY());
      const double x1 = std::min(m.maxX(), work->maxX()), y1 = std::min(m.maxY(), work->maxY());
      if (x1 > x0 && y1 > y0) visible = {{x0, y0}, {x1 - x0, y1 - y0}};
    }
    Screen s;
    s.frame = flip(m.origin.x, m.origin.y, m.size.width, m.size.height);
    s.visibleFrame = flip(visible.origin.x, visible.origin.y, visible.size.width, visible.size.height);
    out.push_back(s);
  }
  return out;
}

}  // namespace platform::desktop

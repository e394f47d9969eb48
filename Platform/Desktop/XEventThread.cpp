#include "Platform/Desktop/XEventThread.hpp"

#include <future>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::desktop {

XEventThread::XEventThread() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

XEventThread::~XEventThread() {
  stop();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void XEventThread::start(std::function<void(XEvent&)> onEvent) {
  if (!connection_ || running_) return;
  onEvent_ = std::move(onEvent);
  running_ = true;
  thread_ = std::thread([this] { loop(); });
}

void XEventThread::stop() {
  if (!thread_.joinable()) return;
  running_ = false;
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.join();
}

void XEventThread::call(const std::function<void()>& work) {
  if (!running_ || onThread()) {
    work();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  {
    std::lock_guard lock(m_);
    calls_.emplace_back([&] {
      work();
      done.set_value();
    });
  }
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  finished.wait();
}

void XEventThread::runCalls() {
  uint64_t n = 0;
  (void)!read(wakeFd_, &n, sizeof n);
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(m_);
      if (calls_.empty()) return;
      work = std::move(calls_.front());
      calls_.pop_front();
    }
    work();
  }
}

bool XEventThread::pump(const std::function<bool(XEvent&)>* done, XEvent* out) {
  Display* d = connection_.display();
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (done && (*done)(e)) {
      if (out) *out = e;
      return true;
    }
    if (onEvent_) onEvent_(e);
  }
  return false;
}

void XEventThread::drain() {
  XSync(connection_.display(), False);
  pump(nullptr, nullptr);
}

bool XEventThread::waitForEvent(const std::function<bool(XEvent&)>& done,
                                std::chrono::steady_clock::time_point deadline, XEvent* out) {
  Display* d = connection_.display();
  XFlush(d);
  for (;;) {
    if (pump(&done, out)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left.count()) + 1);
  }
}

void XEventThread::loop() {
  Display* d = connection_.display();
  while (running_) {
    pump(nullptr, nullptr);
    XFlush(d);
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (XPending(d) > 0) continue;
    poll(fds, 2, -1);
    if (fds[1].revents & POLLIN) runCalls();
  }
  runCalls();
}

}  // namespace platform::desktop

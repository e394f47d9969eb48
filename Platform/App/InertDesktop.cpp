/*
 * Implements the inert desktop services: a mutex-guarded in-process pasteboard, status items that
 * remember only their visibility and menu, a workspace with one fixed screen, windows numbered
 * from 1, notifications printed to standard error, and audio capture whose engine refuses to
 * start. Callbacks are answered asynchronously, alerts through the main loop and microphone
 * requests on a detached thread.
 */
#include "Platform/App/InertDesktop.hpp"

#include "Platform/App/StateWindow.hpp"
#include "Platform/Core/Error.hpp"

#include <cstdio>
#include <thread>

namespace platform::app::inert {

int64_t ProcessPasteboard::changeCount() const {
  std::lock_guard lock(m_);
  return changeCount_;
}

// Drops every item and returns the change count after the increment.
int64_t ProcessPasteboard::clearContents() {
  std::lock_guard lock(m_);
  items_.clear();
  return ++changeCount_;
}

// Writes into the first item, making one if there are none, so any later items are kept. The
// change count goes up on every call, and the result is always true.
bool ProcessPasteboard::setString(const std::string& text, const std::string& type) {
  std::lock_guard lock(m_);
  if (items_.empty()) items_.emplace_back();
  items_.front().setString(text, type);
  ++changeCount_;
  return true;
}

// The first item holding data of this type wins, and its bytes are copied into the string
// unchanged.
std::optional<std::string> ProcessPasteboard::string(const std::string& type) const {
  std::lock_guard lock(m_);
  for (const auto& item : items_)
    if (const auto* d = item.data(type)) return std::string(d->begin(), d->end());
  return std::nullopt;
}

std::vector<PasteboardItem> ProcessPasteboard::items() const {
  std::lock_guard lock(m_);
  return items_;
}

// Appends after the existing items rather than replacing them. The count goes up once per call,
// however many items are passed.
bool ProcessPasteboard::writeItems(const std::vector<PasteboardItem>& items) {
  std::lock_guard lock(m_);
  items_.insert(items_.end(), items.begin(), items.end());
  ++changeCount_;
  return true;
}

namespace {
class NoObservation final : public Observation {};

// Image, title and tooltip are discarded. The frame is always empty because the item is never
// placed. Holding the menu pointer keeps the menu alive as long as the item.
class KeptStatusItem final : public StatusItem {
 public:
  explicit KeptStatusItem(std::string name) : name_(std::move(name)) {}
  const std::string& autosaveName() const override { return name_; }
  bool isVisible() const override { return visible_; }
  void setVisible(bool visible) override { visible_ = visible; }
  void setImage(std::optional<Image>) override {}
  void setTitle(const std::string&) override {}
  void setToolTip(const std::string&) override {}
  void setMenu(std::shared_ptr<Menu> menu) override { menu_ = std::move(menu); }
  std::optional<Rect> frame() const override { return std::nullopt; }

 private:
  std::string name_;
  bool visible_ = true;
  std::shared_ptr<Menu> menu_;
};
}  // namespace

// The callback is dropped and never called; the returned object only satisfies the interface.
std::shared_ptr<Observation> EmptyWorkspace::observe(WorkspaceNotification,
                                                     std::function<void(const std::optional<RunningApplication>&)>) {
  return std::make_shared<NoObservation>();
}

// The frame and the visible frame are both the full 1440 × 900 area, and both optional fields are
// empty.
std::vector<Screen> EmptyWorkspace::screens() {
  const Rect frame{{0, 0}, {1440, 900}};
  return {Screen{frame, frame, std::nullopt, std::nullopt}};
}

std::shared_ptr<StatusItem> UnplacedStatusBar::makeStatusItem(const std::string& autosaveName, bool) {
  return std::make_shared<KeptStatusItem>(autosaveName);
}

// Post-increment numbers windows 1, 2, 3… in the order they are made.
std::shared_ptr<Window> HiddenWindows::makeWindow(const WindowOptions& options) {
  return std::make_shared<StateWindow>(nextNumber_++, options);
}

void HiddenWindows::runAlert(const Alert&, std::function<void(AlertResponse)> completion) {
  // Posting instead of calling inline means the completion runs after runAlert returns. A null
  // completion is ignored.
  loop_->post([completion = std::move(completion)] {
    if (completion) completion(AlertResponse::secondButton);
  });
}

void StderrNotifier::deliver(const std::string& title, const std::string& body) {
  std::fprintf(stderr, "%s: %s\n", title.c_str(), body.c_str());
}

// Every start attempt fails with a SystemError in the posix domain carrying this message.
void NoCaptureEngine::start() {
  throw platform::SystemError(std::string(platform::domain::posix), 19 /* ENODEV */,
                              "No audio input device is available.");
}

// Makes one engine lazily under the lock; every later call returns that same engine.
std::shared_ptr<platform::audio::CaptureEngine> NoCapture::sharedEngine() {
  std::lock_guard lock(m_);
  if (!shared_) shared_ = std::make_shared<NoCaptureEngine>();
  return shared_;
}

std::shared_ptr<platform::audio::CaptureEngine> NoCapture::makeEngine() { return std::make_shared<NoCaptureEngine>(); }

// The recorder gets a fresh engine from makeEngine, not the shared one.
std::unique_ptr<platform::audio::FileRecorder> NoCapture::makeFileRecorder(const std::filesystem::path& file) {
  return std::make_unique<platform::audio::EngineFileRecorder>(makeEngine(), file);
}

void NoCapture::request(std::function<void(bool)> completion) {
  // The detached thread runs the completion off the caller's thread, possibly after request has
  // returned, so the completion must tolerate being called from another thread.
  std::thread([completion = std::move(completion)] {
    if (completion) completion(false);
  }).detach();
}

}  // namespace platform::app::inert

/*
 * Gives the shell fakes their behaviour. Status items let a test open menus and choose entries.
 * The window server records alerts and answers them from a queue, and its tree helpers press
 * buttons and collect texts. The notifier, login item and settings store record or count their
 * calls.
 */
#include "Platform/AppFakes/FakeShell.hpp"

#include <algorithm>

namespace platform::app::fake {

std::shared_ptr<Menu> FakeStatusItem::openMenu() {
  if (menu) menu->willOpen();
  return menu;
}

bool FakeStatusItem::choose(const std::string& title) {
  // Going through openMenu runs the will-open handler even when the title turns out missing or
  // disabled.
  auto m = openMenu();
  if (!m) return false;
  auto item = m->itemWithTitle(title);
  if (!item || !item->isEnabled()) return false;
  item->perform();
  return true;
}

std::shared_ptr<StatusItem> FakeStatusBar::makeStatusItem(const std::string& autosaveName, bool removalAllowed) {
  auto item = std::make_shared<FakeStatusItem>(autosaveName, removalAllowed);
  // With placeItems off the item has no frame. Otherwise it gets a fixed 24x25 frame at (1200,
  // 875).
  if (!placeItems) item->placedFrame.reset();
  else item->placedFrame = Rect{{1200, 875}, {24, 25}};
  items.push_back(item);
  return item;
}

void FakeStatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
  // Matches by pointer identity, so only that exact item is removed.
  std::erase_if(items, [&](const auto& i) { return i == item; });
}

std::shared_ptr<Window> FakeWindowServer::makeWindow(const WindowOptions& options) {
  // Window identifiers start at 1 and grow by one per window.
  auto w = std::make_shared<StateWindow>(next_++, options);
  windows.push_back(w);
  return w;
}

void FakeWindowServer::runAlert(const Alert& alert, std::function<void(AlertResponse)> completion) {
  alerts.push_back(alert);
  AlertResponse answer = AlertResponse::secondButton;
  if (!alertAnswers.empty()) {
    answer = alertAnswers.front();
    alertAnswers.pop_front();
  }
  // The completion is posted, not called, so it runs only when the test runs the loop. With no
  // scripted answer it gets the second button.
  loop_->post([completion = std::move(completion), answer] {
    if (completion) completion(answer);
  });
}

bool FakeWindowServer::pressButton(const Window& window, const std::string& title) {
  bool pressed = false;
  forEachView(window.content(), [&](const std::shared_ptr<View>& v) {
    // Hidden buttons are skipped, and after the first press every later view is ignored. A button
    // with an empty title matches by its symbol name.
    if (pressed || v->hidden || v->kind() != View::Kind::button) return;
    const auto& b = static_cast<const Button&>(*v);
    if (b.title == title || (b.title.empty() && b.symbolName == title)) {
      b.press();
      pressed = true;
    }
  });
  return pressed;
}

std::vector<std::string> FakeWindowServer::texts(const Window& window) {
  std::vector<std::string> out;
  forEachView(window.content(), [&](const std::shared_ptr<View>& v) {
    if (v->kind() == View::Kind::label) out.push_back(static_cast<const Label&>(*v).text);
    if (v->kind() == View::Kind::button) out.push_back(static_cast<const Button&>(*v).title);
    if (v->kind() == View::Kind::textView) out.push_back(static_cast<const TextView&>(*v).text);
  });
  return out;
}

void FakeNotifier::deliver(const std::string& title, const std::string& body) {
  std::lock_guard lock(m_);
  delivered_.emplace_back(title, body);
}

std::vector<std::pair<std::string, std::string>> FakeNotifier::delivered() const {
  std::lock_guard lock(m_);
  return delivered_;
}

void FakeLoginItem::registerItem() {
  // The counter rises before the error check, so failed attempts count too and leave currentStatus
  // unchanged.
  ++registrations;
  if (registerError) throw LoginItemError("registrationFailed", *registerError, "");
  currentStatus = statusAfterRegister;
}

void FakeLoginItem::unregisterItem() {
  ++unregistrations;
  if (unregisterError) throw LoginItemError("unregistrationFailed", *unregisterError, "");
  currentStatus = LoginItemStatus::notRegistered;
}

std::optional<SettingValue> FakeSettingsStore::value(const std::string& key) const {
  std::lock_guard lock(m_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void FakeSettingsStore::set(const std::string& key, SettingValue value) {
  std::lock_guard lock(m_);
  values_[key] = std::move(value);
  // Every set counts as a write, even one storing an unchanged value; remove does not count.
  ++writes_;
}

void FakeSettingsStore::remove(const std::string& key) {
  std::lock_guard lock(m_);
  values_.erase(key);
}

int FakeSettingsStore::writes() const {
  std::lock_guard lock(m_);
  return writes_;
}

}  // namespace platform::app::fake

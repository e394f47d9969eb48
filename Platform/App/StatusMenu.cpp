/*
 * Builds menus as a tree in which menus own their items and submenus strongly, while each item and
 * submenu keeps only a weak link to the menu above. Every change to an entry, and every add or
 * clear, calls `notifyChanged`, which runs the menu's observer and then climbs through the parent
 * links. An observer on the top menu therefore hears of changes at any depth.
 */
#include "Platform/App/StatusMenu.hpp"

namespace platform::app {

std::shared_ptr<MenuItem> MenuItem::make(std::string title, std::function<void()> action, std::string keyEquivalent) {
  auto item = std::make_shared<MenuItem>();
  item->title_ = std::move(title);
  item->action_ = std::move(action);
  item->keyEquivalent_ = std::move(keyEquivalent);
  return item;
}

std::shared_ptr<MenuItem> MenuItem::separator() {
  auto item = std::make_shared<MenuItem>();
  item->separator_ = true;
  // A separator starts disabled, and `perform` also refuses separators.
  item->enabled_ = false;
  return item;
}

void MenuItem::changed() const {
  if (auto menu = parent_.lock()) menu->notifyChanged();
}

void MenuItem::setTitle(std::string title) {
  title_ = std::move(title);
  changed();
}
void MenuItem::setEnabled(bool enabled) {
  enabled_ = enabled;
  changed();
}
void MenuItem::setChecked(bool checked) {
  checked_ = checked;
  changed();
}
void MenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
  submenu_ = std::move(submenu);
  // The submenu reports to the menu holding this item; when the item is not in a menu yet,
  // `addItem` links it later.
  if (submenu_) submenu_->parent_ = parent_;
  changed();
}
void MenuItem::setAction(std::function<void()> action) { action_ = std::move(action); }

void MenuItem::perform() const {
  if (enabled_ && !separator_ && action_) action_();
}

std::shared_ptr<Menu> Menu::make(std::string title) { return std::shared_ptr<Menu>(new Menu(std::move(title))); }

void Menu::addItem(std::shared_ptr<MenuItem> item) {
  // `weak_from_this` needs the menu to be owned by a `shared_ptr`, which the private constructor
  // and `make` ensure.
  item->parent_ = weak_from_this();
  if (item->submenu_) item->submenu_->parent_ = weak_from_this();
  items_.push_back(std::move(item));
  notifyChanged();
}

void Menu::removeAllItems() {
  items_.clear();
  notifyChanged();
}

std::shared_ptr<MenuItem> Menu::itemWithTitle(const std::string& title) const {
  for (const auto& item : items_) {
    // The search is depth first: an entry's submenu is searched before the next entry, and a
    // separator's title is never matched.
    if (!item->isSeparator() && item->title() == title) return item;
    if (item->submenu())
      if (auto found = item->submenu()->itemWithTitle(title)) return found;
  }
  return nullptr;
}

void Menu::notifyChanged() const {
  if (observer_) observer_();
  // Each menu's own observer runs before its ancestors' observers.
  if (auto parent = parent_.lock()) parent->notifyChanged();
}

}  // namespace platform::app

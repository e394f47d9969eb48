#pragma once

#include "Platform/App/Drawing.hpp"
#include "Platform/App/Geometry.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::app {

class Menu;

/// One entry of a menu. Changes are reported to the menu that holds it, so
/// a shown menu follows them. Call on the main thread.
class MenuItem {
 public:
  static std::shared_ptr<MenuItem> make(std::string title, std::function<void()> action = nullptr,
                                        std::string keyEquivalent = "");
  static std::shared_ptr<MenuItem> separator();

  const std::string& title() const { return title_; }
  void setTitle(std::string title);
  const std::string& keyEquivalent() const { return keyEquivalent_; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  bool isChecked() const { return checked_; }
  void setChecked(bool checked);
  bool isSeparator() const { return separator_; }
  const std::shared_ptr<Menu>& submenu() const { return submenu_; }
  void setSubmenu(std::shared_ptr<Menu> submenu);
  void setAction(std::function<void()> action);
  bool hasAction() const { return static_cast<bool>(action_); }
  /// Runs the action, as choosing the entry does; nothing when disabled or without one.
  void perform() const;

 private:
  friend class Menu;
  void changed() const;
  std::string title_;
  std::string keyEquivalent_;
  std::function<void()> action_;
  bool enabled_ = true;
  bool checked_ = false;
  bool separator_ = false;
  std::shared_ptr<Menu> submenu_;
  std::weak_ptr<Menu> parent_;
};

class Menu : public std::enable_shared_from_this<Menu> {
 public:
  static std::shared_ptr<Menu> make(std::string title = "");
  const std::string& title() const { return title_; }
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
  void addItem(std::shared_ptr<MenuItem> item);
  void removeAllItems();
  /// The first entry with `title`, in this menu or its submenus.
  std::shared_ptr<MenuItem> itemWithTitle(const std::string& title) const;
  /// Called just before the menu opens.
  void setWillOpen(std::function<void()> handler) { willOpen_ = std::move(handler); }
  void willOpen() const {
    if (willOpen_) willOpen_();
  }
  /// The backend showing the menu learns of every change here.
  void setChangeObserver(std::function<void()> observer) { observer_ = std::move(observer); }
  void notifyChanged() const;

 private:
  explicit Menu(std::string title) : title_(std::move(title)) {}
  std::string title_;
  std::vector<std::shared_ptr<MenuItem>> items_;
  std::function<void()> willOpen_;
  std::function<void()> observer_;
  std::weak_ptr<Menu> parent_;
  friend class MenuItem;
};

/// The application's item in the desktop's status area (variable length).
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  virtual const std::string& autosaveName() const = 0;
  virtual bool isVisible() const = 0;
  virtual void setVisible(bool visible) = 0;
  /// An 18 × 18 point image; a template image takes the panel's tint.
  virtual void setImage(std::optional<Image> image) = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setToolTip(const std::string& toolTip) = 0;
  virtual void setMenu(std::shared_ptr<Menu> menu) = 0;
  /// The item's frame in screen coordinates, when it is placed.
  virtual std::optional<Rect> frame() const = 0;
};

class StatusBar {
 public:
  virtual ~StatusBar() = default;
  /// A new item; `removalAllowed` lets the user take it off the panel.
  virtual std::shared_ptr<StatusItem> makeStatusItem(const std::string& autosaveName, bool removalAllowed) = 0;
  virtual void removeStatusItem(const std::shared_ptr<StatusItem>& item) = 0;
};

}  // namespace platform::app

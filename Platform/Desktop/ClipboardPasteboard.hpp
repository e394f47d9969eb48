#pragma once

#include "Platform/App/Pasteboard.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace platform::desktop {

class XEventThread;

/// The pasteboard on the CLIPBOARD selection, owned and served by a thread
/// and X connection of its own: another application can fetch what we offer
/// while the main thread sleeps (a paste's verification blocks it). Text is
/// offered as UTF8_STRING, text/plain;charset=utf-8, STRING (Latin-1) and
/// TEXT; other types under their own names; large contents go incrementally.
/// `items` copies every target the current owner offers and `writeItems`
/// offers them again byte for byte. The change count moves once for each
/// new owner of the selection and for each of our own writes. Reading
/// another owner's data gives up after `readTimeout`.
class ClipboardPasteboard final : public platform::app::Pasteboard {
 public:
  explicit ClipboardPasteboard(std::chrono::milliseconds readTimeout = std::chrono::milliseconds(1000));
  ~ClipboardPasteboard() override;

  /// Whether the X display could be reached.
  bool connected() const;

  int64_t changeCount() const override;
  int64_t clearContents() override;
  bool setString(const std::string& text, const std::string& type = platform::app::pasteboardtype::string) override;
  std::optional<std::string> string(const std::string& type = platform::app::pasteboardtype::string) const override;
  std::vector<platform::app::PasteboardItem> items() const override;
  bool writeItems(const std::vector<platform::app::PasteboardItem>& items) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::desktop

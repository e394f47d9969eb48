#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::app {

namespace pasteboardtype {
/// Plain text in UTF-8, the type of `setString` and `string`.
inline constexpr const char* string = "text/plain;charset=utf-8";
}  // namespace pasteboardtype

/// One pasteboard item: the same content in one or more types, in the order
/// the owner offered them.
struct PasteboardItem {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> representations;
  void setData(const std::string& type, std::vector<uint8_t> data);
  void setString(const std::string& text, const std::string& type = pasteboardtype::string);
  const std::vector<uint8_t>* data(const std::string& type) const;
  bool operator==(const PasteboardItem&) const = default;
};

/// The general pasteboard (the desktop's clipboard). Every write, by anyone,
/// moves the change count, so a caller can tell whether somebody wrote in
/// between. Call on the main thread.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual int64_t changeCount() const = 0;
  /// Empties the pasteboard; returns the new change count.
  virtual int64_t clearContents() = 0;
  /// Adds `text` as `type` to the (cleared) pasteboard; false when refused.
  virtual bool setString(const std::string& text, const std::string& type = pasteboardtype::string) = 0;
  virtual std::optional<std::string> string(const std::string& type = pasteboardtype::string) const = 0;
  virtual std::vector<PasteboardItem> items() const = 0;
  /// Writes `items` in their order to the (cleared) pasteboard; false when refused.
  virtual bool writeItems(const std::vector<PasteboardItem>& items) = 0;
};

}  // namespace platform::app

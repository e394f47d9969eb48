/*
 * Keeps one item's representations as an ordered list of type and bytes. setData replaces the
 * bytes of an existing type in its position, or appends a new type. data searches the list in
 * order and gives null when the type is absent.
 */
#include "Platform/App/Pasteboard.hpp"

namespace platform::app {

void PasteboardItem::setData(const std::string& type, std::vector<uint8_t> data) {
  for (auto& r : representations) {
    if (r.first == type) {
      r.second = std::move(data);
      return;
    }
  }
  representations.emplace_back(type, std::move(data));
}

void PasteboardItem::setString(const std::string& text, const std::string& type) {
  setData(type, std::vector<uint8_t>(text.begin(), text.end()));
}

const std::vector<uint8_t>* PasteboardItem::data(const std::string& type) const {
  for (const auto& r : representations)
    if (r.first == type) return &r.second;
  return nullptr;
}

}  // namespace platform::app

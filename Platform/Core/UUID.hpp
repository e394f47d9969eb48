#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// A 128-bit universally unique identifier as a value.
struct UUID {
  std::array<uint8_t, 16> bytes{};

  /// A new random (version 4) identifier.
  static UUID random();
  /// Reads the 36-character hyphenated form, either case; absent otherwise.
  static std::optional<UUID> parse(std::string_view text);

  /// The canonical 36-character text, upper-case hexadecimal with hyphens.
  std::string uuidString() const;

  friend bool operator==(const UUID&, const UUID&) = default;
};

}  // namespace platform

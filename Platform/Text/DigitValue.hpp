#pragma once

#include <optional>

namespace platform::text {

/// The value 0-9 of a decimal digit of any script ("7", "७", "７"); absent
/// for any other character ("½", "Ⅻ", "①").
std::optional<int> digitValue(char32_t c);

}  // namespace platform::text

#pragma once

#include <string>
#include <string_view>

namespace sonavek {

/// `text` without the tab and the Unicode space separators (general category
/// Zs) at both ends. Line breaks are not trimmed; ill-formed UTF-8 is kept
/// as it stands.
std::string trimmingSpaceSeparators(std::string_view text);

}  // namespace sonavek

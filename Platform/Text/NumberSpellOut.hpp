#pragma once

// Integers written out as English words.

#include <cstdint>
#include <optional>
#include <string>

namespace platform::text {

/// `value` as English cardinal words in the CLDR spell-out forms of the
/// en_US_POSIX locale: lower case, a hyphen between tens and units, no "and"
/// after the hundreds, "minus" before a negative value ("twenty-one", "one
/// hundred twenty-three", "minus five"). As those rules do, values of 10^18
/// and more (in either sign) come back as grouped digits ("1,000,000,000,000,000,000").
/// Nothing when the formatter cannot be made or gives no text. Safe from any
/// thread.
std::optional<std::string> spellOutCardinal(std::int64_t value);

}  // namespace platform::text

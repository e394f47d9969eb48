#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace parlowen {

/// One field of an event-log line or a history row: a text, a whole number,
/// a number, a Boolean, or null (`nullptr`) for an absent optional value.
using EventFieldValue = std::variant<std::string, int64_t, double, bool, std::nullptr_t>;
using EventFields = std::map<std::string, EventFieldValue>;

/// `value` rounded to the nearest thousandth, halves away from zero; the
/// form durations and levels take in event fields.
double roundedToThousandths(double value);

}  // namespace parlowen

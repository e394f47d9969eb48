#pragma once

// Numbers of English synthesis text rewritten as the words a reader says.

#include <string>
#include <string_view>

namespace sonavek::EnglishTextNormalizer {

/// `text` with its numbers written as words, in five passes over the whole
/// text: clock times with a meridiem ("10:30pm" → "ten thirty p m"),
/// decimals ("3.14" → "three point one four"), ordinals with their matching
/// suffix ("21st" → "twenty first"), numbers with a leading zero digit by
/// digit ("007" → "zero zero seven"), then cardinals ("42" → "forty two").
/// A number glued to a letter, digit, full stop, comma or colon is left as
/// written, as is one whose words would still hold a digit. Text without
/// digits comes back byte for byte. Never fails; safe from any thread.
std::string normalize(std::string_view text);

}  // namespace sonavek::EnglishTextNormalizer

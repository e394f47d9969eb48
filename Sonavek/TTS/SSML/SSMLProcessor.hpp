#pragma once

// Applies the SSML elements the synthesis front end understands: a sub
// element becomes its alias, a say-as element the words of its content, a
// phoneme element its content plus a pronunciation override for that word.
// Everything else, other markup included, passes through as written;
// character references are never decoded.

#include "Sonavek/TTS/SSML/SSMLProcessingResult.hpp"

#include <set>
#include <string_view>

namespace sonavek {

/// Apostrophes that belong to a word when words are counted: U+0027, U+02BC,
/// U+201B, U+2032 and U+2035 (not U+2019). Built once; safe from any thread.
const std::set<char32_t>& phoneticApostropheCharacters();

namespace SSMLProcessor {

/// `text` with its phoneme, sub and say-as elements applied, and one override
/// per phoneme element whose word index counts the words of the result text
/// before the element's content. Never fails; safe from any thread.
SSMLProcessingResult process(std::string_view text);

}  // namespace SSMLProcessor

}  // namespace sonavek

#pragma once

// Finds the SSML elements the synthesis front end applies (phoneme, sub,
// say-as) in a text. Plain pattern matching over the text: there is no XML
// parser, so no entity or character reference is expanded and nothing
// outside the text is ever read.

#include "Sonavek/TTS/SSML/SSMLParsedTag.hpp"

#include <string_view>
#include <vector>

namespace sonavek::SSMLTagParser {

/// The phoneme, sub and say-as elements of `text`, latest start first. Names
/// are matched without regard to case; an element needs white space and its
/// required attribute (ph, alias, interpret-as) after its name, and content
/// without "<". Other markup, self-closing elements and elements lacking
/// their required attribute are not reported. Never fails; safe from any
/// thread.
std::vector<SSMLParsedTag> parse(std::string_view text);

}  // namespace sonavek::SSMLTagParser

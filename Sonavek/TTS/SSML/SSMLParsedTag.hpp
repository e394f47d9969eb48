#pragma once

#include "Platform/Text/Text.hpp"

#include <optional>
#include <string>
#include <variant>

namespace sonavek {

/// One phoneme, sub or say-as element found in SSML text. Attribute values
/// and content are taken exactly as written: not trimmed, not case-mapped,
/// character references not decoded.
struct SSMLParsedTag {
  struct Phoneme {
    std::string alphabet;  ///< "ipa" when the element has no alphabet attribute
    std::string ph;
    std::string content;
    bool operator==(const Phoneme&) const = default;
  };
  struct Sub {
    std::string alias;
    std::string content;
    bool operator==(const Sub&) const = default;
  };
  struct SayAs {
    std::string interpretAs;
    std::optional<std::string> format;
    std::string content;
    bool operator==(const SayAs&) const = default;
  };
  using TagType = std::variant<Phoneme, Sub, SayAs>;

  TagType type;
  /// Byte range of the whole element in the parsed text, from its "<" to the
  /// ">" of its closing tag: replace it to apply the element.
  platform::text::TextRange range;

  bool operator==(const SSMLParsedTag&) const = default;
};

}  // namespace sonavek

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonavek {

/// Token id to vocabulary piece; pieces keep their word-start marker "▁".
using Vocabulary = std::unordered_map<int64_t, std::string>;

/// The vocabulary file of the Parakeet model sets: either an array of
/// strings (position = token id) or an object of strings whose keys are
/// decimal token ids.
namespace ParakeetVocabulary {

/// A vocabulary file larger than this is refused unread (real ones are a
/// few hundred kilobytes).
inline constexpr size_t maxFileBytes = size_t{8} << 20;

/// Parses a vocabulary document. Returns absent when the document is JSON of
/// neither form (an element or value that is not a string). Throws
/// `platform::Error` ("invalidJSON") when the text is not JSON or its top
/// level is neither an array nor an object: fragments are not accepted.
/// In the object form, keys that are not decimal integers are skipped, and
/// when two keys name the same id ("5" and "+5") the later entry wins.
std::optional<Vocabulary> parse(std::string_view text);

/// A key of the object form: an optional "+" or "-", then one or more ASCII
/// digits, within the signed 64-bit range.
std::optional<int64_t> parseTokenIdKey(std::string_view key);

}  // namespace ParakeetVocabulary

}  // namespace sonavek

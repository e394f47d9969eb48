#pragma once

// English words for the content of an SSML say-as element: characters,
// cardinal and ordinal numbers, digit strings, dates, clock times and
// durations, telephone numbers and fractions.

#include <optional>
#include <string>
#include <string_view>

namespace sonavek::SayAsInterpreter {

/// The words a voice should say for `content` read as `interpretAs` (lower-
/// cased and trimmed of blanks before use: "characters" or "spell-out",
/// "cardinal" or "number", "ordinal", "digits", "date", "time", "telephone",
/// "fraction"). `format` is the date order ("mdy", "dmy", "ymd", "md", "dm",
/// "y", "m", "d"; "mdy" when absent or unknown).
///
/// Never fails: content a kind cannot read comes back trimmed of blanks (the
/// digits kind gives "" for content without digits), and content of an
/// unknown kind comes back as it was. Safe from any thread.
std::string interpret(std::string_view content, std::string_view interpretAs,
                      std::optional<std::string_view> format = std::nullopt);

}  // namespace sonavek::SayAsInterpreter

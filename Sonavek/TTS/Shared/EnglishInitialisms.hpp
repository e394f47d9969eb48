#pragma once

#include <set>
#include <string>

namespace sonavek::EnglishInitialisms {

/// Words the English phonemizers always say as letter names although the
/// lexicon holds them as ordinary words: "AI" and "US", compared
/// case-sensitively with whole words. Built once; safe from any thread.
const std::set<std::string, std::less<>>& letterNameOverrides();

}  // namespace sonavek::EnglishInitialisms

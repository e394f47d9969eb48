#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlowen {

/// A correction the user approved: `source` is written as `replacement`.
struct ApprovedPhraseFixEntry {
  std::string source;
  std::string replacement;
  bool operator==(const ApprovedPhraseFixEntry&) const = default;
};

struct ApprovedPhraseFixResult {
  std::string text;
  bool changed = false;
  bool operator==(const ApprovedPhraseFixResult&) const = default;
};

/// Applies approved fixes as case-insensitive whole-word replacements,
/// longest source first.
namespace ApprovedPhraseFixPolicy {

ApprovedPhraseFixResult apply(std::string_view text, const std::vector<ApprovedPhraseFixEntry>& fixes);

}  // namespace ApprovedPhraseFixPolicy

}  // namespace parlowen

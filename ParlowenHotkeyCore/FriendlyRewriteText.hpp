#pragma once

#include <string>
#include <string_view>
#include <vector>

// Shared between the rewrite steps and the acceptance test.
namespace parlowen::friendly_rewrite {

/// The alphanumeric tokens of the lower-cased text.
std::vector<std::string> alphanumericTokens(std::string_view text);

}  // namespace parlowen::friendly_rewrite

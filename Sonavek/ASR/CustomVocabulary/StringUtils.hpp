#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek {

/// Text measures of vocabulary matching.
namespace StringUtils {

/// Unit-cost edit distance (insert, delete, substitute) between two
/// sequences whose elements compare with ==.
template <typename T>
int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.empty()) return static_cast<int>(b.size());
  if (b.empty()) return static_cast<int>(a.size());
  // Two rows of the (m + 1) × (n + 1) table are enough for the distance.
  std::vector<int> previous(b.size() + 1);
  std::vector<int> current(b.size() + 1);
  std::iota(previous.begin(), previous.end(), 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

/// The user-perceived characters of `text`, each in a form that is equal
/// for canonically equivalent characters (a precomposed letter and the
/// letter followed by its combining mark).
std::vector<std::string> comparableCharacters(std::string_view text);

/// Edit distance over user-perceived characters compared under canonical
/// equivalence; case is significant.
int levenshteinDistance(std::string_view a, std::string_view b);

}  // namespace StringUtils

}  // namespace sonavek

/*
 * Finds a needle in a haystack by comparing NFC forms one grapheme cluster at a time, so a match
 * begins and ends on cluster boundaries of the haystack.
 */
#include "Platform/Text/CanonicalSearch.hpp"

#include <string>
#include <vector>

namespace platform::text {

std::optional<TextRange> findCanonically(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (needle.empty() || from > haystack.size()) return std::nullopt;
  // Cluster by cluster: each cluster compared in its composed form.
  std::vector<std::string> wanted;
  for (const auto& cluster : graphemes(needle)) wanted.push_back(nfc(cluster));
  const std::vector<std::size_t> bounds = graphemeBoundaries(haystack);
  const std::size_t clusters = bounds.size() - 1;
  // Haystack clusters are composed lazily and cached, so each is normalised at most once however
  // many starts test it.
  std::vector<std::optional<std::string>> composed(clusters);
  const auto clusterAt = [&](std::size_t i) -> const std::string& {
    if (!composed[i]) composed[i] = nfc(haystack.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return *composed[i];
  };
  for (std::size_t start = 0; start + wanted.size() <= clusters; ++start) {
    // Starts before `from` are skipped; a `from` inside a cluster moves the first candidate to the
    // next boundary.
    if (bounds[start] < from) continue;
    std::size_t k = 0;
    while (k < wanted.size() && clusterAt(start + k) == wanted[k]) ++k;
    if (k == wanted.size()) return TextRange{bounds[start], bounds[start + wanted.size()]};
  }
  return std::nullopt;
}

}  // namespace platform::text

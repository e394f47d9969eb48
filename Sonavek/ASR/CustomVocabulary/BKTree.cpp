#include "Sonavek/ASR/CustomVocabulary/BKTree.hpp"

#include "Platform/Text/Text.hpp"
#include "Sonavek/ASR/CustomVocabulary/StringUtils.hpp"

#include <algorithm>
#include <climits>

namespace sonavek {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(terms.size()) {
  nodes_.reserve(terms.size());
  // Inserting in order, one term at a time, gives the same tree as grouping
  // every later term by its distance to the first and building each group
  // the same way.
  for (const CustomVocabularyTerm& term : terms) {
    Node node{term, term.textLowercased(), StringUtils::comparableCharacters(term.textLowercased()), {}};
    if (nodes_.empty()) {
      nodes_.push_back(std::move(node));
      continue;
    }
    std::size_t at = 0;
    while (true) {
      const int d = StringUtils::levenshteinDistance(node.characters, nodes_[at].characters);
      const auto child = nodes_[at].children.find(d);
      if (child == nodes_[at].children.end()) {
        nodes_[at].children.emplace(d, nodes_.size());
        nodes_.push_back(std::move(node));
        break;
      }
      at = child->second;
    }
  }
}

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, int maxDistance) const {
  std::vector<SearchResult> results;
  if (nodes_.empty() || maxDistance < 0) return results;
  const std::vector<std::string> characters = StringUtils::comparableCharacters(platform::text::lowercased(query));
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const Node& node = nodes_[stack.back()];
    stack.pop_back();
    const int d = StringUtils::levenshteinDistance(characters, node.characters);
    if (d <= maxDistance) results.push_back({node.term, node.normalizedText, d});
    // By the triangle inequality only children keyed within k of d can hold matches.
    const long long high = static_cast<long long>(d) + maxDistance;
    const auto first = node.children.lower_bound(std::max(0, d - maxDistance));
    const auto last = high >= INT_MAX ? node.children.end() : node.children.upper_bound(static_cast<int>(high));
    for (auto it = first; it != last; ++it) stack.push_back(it->second);
  }
  return results;
}

}  // namespace sonavek

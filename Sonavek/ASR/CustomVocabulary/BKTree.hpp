#pragma once

#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyTerm.hpp"

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace sonavek {

/// A Burkhard-Keller tree over vocabulary terms keyed by their lower-cased
/// text: finds every term within an edit distance of a word while comparing
/// the word with only a part of the terms. Immutable once built; searches
/// may run at once from any thread.
///
/// The first term is the root; each later term goes under the child keyed
/// by its distance to the node, recursively. Terms with equal lower-cased
/// texts are all kept (the later ones under key 0).
class BKTree {
 public:
  struct SearchResult {
    CustomVocabularyTerm term;
    std::string normalizedText;
    /// Edit distance between the lower-cased query and `normalizedText`.
    int distance = 0;
    bool operator==(const SearchResult&) const = default;
  };

  explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

  /// Every term within `maxDistance` of the lower-cased `query`. The order
  /// is depth first and otherwise unspecified: callers that need an order
  /// sort. A negative distance finds nothing.
  std::vector<SearchResult> search(const std::string& query, int maxDistance) const;

  bool isEmpty() const { return nodes_.empty(); }
  std::size_t count() const { return termCount_; }

 private:
  struct Node {
    CustomVocabularyTerm term;
    std::string normalizedText;
    /// The text as compared: its user-perceived characters.
    std::vector<std::string> characters;
    /// Edit distance to the child's text → index of the child in `nodes_`.
    std::map<int, std::size_t> children;
  };

  // Nodes live in one array and refer to their children by index, so that
  // neither building nor destroying a deep tree (a long run of duplicate
  // texts is a chain under key 0) recurses.
  std::vector<Node> nodes_;
  std::size_t termCount_ = 0;
};

}  // namespace sonavek

#pragma once

#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyTerm.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace sonavek {

struct CtcModels;
enum class CtcModelVariant;

/// A loaded custom vocabulary with the thresholds its users apply. A plain
/// value: copying it copies the terms.
///
/// Two file formats:
/// - JSON, a `CustomVocabularyConfig` object; thresholds it leaves out take
///   their defaults.
/// - Lines of UTF-8 text: one term a line, "text" or "text: alias, alias";
///   empty lines and lines beginning with "#" are skipped; every term gets
///   weight 10 and the context the default thresholds.
/// Every term and alias is sanitised on loading (tabs and line breaks inside
/// a term are dropped when it holds control characters); a term left empty
/// is skipped, and a JSON file's terms log what sanitising noticed.
///
/// Both loaders skip a term longer than `maxTermCharacters` user-perceived
/// characters, or whose token ids in a JSON file number more than
/// `maxTermTokens`, and drop such an alias; one warning per load gives the
/// counts. Keyword spotting costs time and memory in proportion to frames
/// times tokens for every term, and no spoken phrase comes near the bound.
struct CustomVocabularyContext {
  /// The longest term or alias kept, in user-perceived characters. Real
  /// terms (names, product words, drug names, multi-word titles) stay well
  /// under 100; 128 leaves room. A longer term could not even be spotted: a
  /// recognition window of 15 s holds about 190 CTC frames, and a keyword
  /// needs a frame per token.
  static constexpr std::size_t maxTermCharacters = 128;
  /// The most token ids a term may carry: one per character and the word
  /// boundary mark.
  static constexpr std::size_t maxTermTokens = maxTermCharacters + 1;

  std::vector<CustomVocabularyTerm> terms;
  float alpha = 0;
  float minCtcScore = 0;
  float minSimilarity = 0;
  float minCombinedConfidence = 0;
  int minTermLength = 0;

  CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha, float minCtcScore, float minSimilarity,
                          float minCombinedConfidence, int minTermLength);

  /// Loads a JSON vocabulary file. Throws the read error or the decoder's error.
  static CustomVocabularyContext load(const std::filesystem::path& path);
  /// Loads a line-format vocabulary file. Throws the read error, or a file
  /// error when the file is not valid UTF-8.
  static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& path);
  /// Chooses the format by the first byte other than blank, tab, line feed
  /// and carriage return: "{" is JSON, anything else (and nothing) lines.
  static CustomVocabularyContext loadVocabularyFile(const std::filesystem::path& path);

  /// Loads a vocabulary file together with the CTC model set of `ctcVariant`
  /// (downloaded into its cache folder when missing) and gives every term
  /// its CTC token ids (boundary piece first; `tokenIds` cleared), encoded
  /// by the tokenizer of that cache folder. Throws the first error of the
  /// download, the model load, the vocabulary file and the tokenizer.
  /// Declared here, defined with the CTC tokenizer (include
  /// "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp" to call it).
  static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(const std::string& path,
                                                                        CtcModelVariant ctcVariant);

  bool operator==(const CustomVocabularyContext&) const = default;
};

}  // namespace sonavek

/*
 * Builds each Sortformer error from a fixed table that gives every case its name, its message
 * prefix and whether a caller's text follows that prefix. The constructor turns that row into the
 * `platform::Error` fields and keeps the case and the raw text for `errorCase()` and `detail()`.
 */
#include "Sonavek/Diarizer/Sortformer/SortformerError.hpp"

#include <utility>

namespace sonavek {

namespace {
struct SortformerCaseText {
  const char* name;
  const char* prefix;  // the whole message of the two cases without a text
  bool hasText;
};

const SortformerCaseText& sortformerCaseText(SortformerError::Case c) {
  static const SortformerCaseText table[] = {
      {"modelLoadFailed", "Failed to load Sortformer model: ", true},
      {"preprocessorFailed", "Preprocessor failed: ", true},
      {"inferenceFailed", "Inference failed: ", true},
      {"invalidState", "Invalid state: ", true},
      {"configurationError", "Configuration error: ", true},
      {"insufficientChunkLength", "Insufficient chunk length: ", true},
      {"insufficientPredsLength", "Insufficient preds length: ", true},
      {"notInitialized", "Sortformer diarizer not initialized. Call initialize() first.", false},
      {"invalidAudioData", "Invalid audio data provided.", false},
  };
  // The table is indexed by the enum's underlying value, so its rows must stay in the same order
  // as `Case` and each case needs a row at its position.
  return table[static_cast<size_t>(c)];
}
}  // namespace

// For a case with text the message is prefix plus detail, and the detail goes in quoted as the
// only argument. For the two cases without text the message is the prefix alone and there are no
// arguments.
SortformerError::SortformerError(Case c, std::string detail)
    : platform::Error(sortformerCaseText(c).name,
                      sortformerCaseText(c).hasText ? sortformerCaseText(c).prefix + detail
                                                    : std::string(sortformerCaseText(c).prefix),
                      sortformerCaseText(c).hasText ? std::vector<std::string>{platform::diag::quoted(detail)}
                                                    : std::vector<std::string>{}),
      case_(c),
      detail_(std::move(detail)) {}

}  // namespace sonavek

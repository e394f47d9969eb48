/*
 * Turns decoded token ids into text and timed tokens, reads the emission delay from the
 * environment, averages token confidences and trims tokens that a chunk repeats from the chunk
 * before it. The text and timing paths each take one vocabulary snapshot per call and map each
 * piece through replaceBoundaryWithBlank, so the word-boundary marker becomes a blank. Text is
 * then trimmed of space separators, while timing pieces are not. Timings shift each frame index
 * back by the emission delay, clamp it at zero and scale it by the seconds per encoder frame.
 */
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRConstants.hpp"
#include "Sonavek/ASR/Parakeet/SequenceMatcher.hpp"
#include "Sonavek/ASR/Parakeet/SpaceSeparatorTrimming.hpp"

#include "Platform/Core/Environment.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>

namespace sonavek {

namespace {

constexpr std::string_view kBoundary = ASRConstants::sentencePieceWordBoundary;

std::string replaceBoundaryWithBlank(std::string text) {
  size_t pos = 0;
  // Each marker is replaced by one blank and the search resumes just past that blank, so
  // consecutive markers are each replaced once.
  while ((pos = text.find(kBoundary, pos)) != std::string::npos) {
    text.replace(pos, kBoundary.size(), " ");
    pos += 1;
  }
  return text;
}

}  // namespace

std::string AsrManager::normalizedTimingToken(const std::string& piece) const {
  return replaceBoundaryWithBlank(piece);
}

std::string AsrManager::convertTokensToText(const std::vector<int>& tokenIds) const {
  if (tokenIds.empty()) return {};
  // One snapshot serves the whole loop: a concurrent setVocabulary swaps the pointer but cannot
  // change the map this call reads.
  const auto vocabulary = vocabularySnapshot();
  std::string text;
  for (int id : tokenIds) {
    // Ids missing from the vocabulary are skipped, with no placeholder in the text.
    if (auto it = vocabulary->find(id); it != vocabulary->end()) text += it->second;
  }
  return trimmingSpaceSeparators(replaceBoundaryWithBlank(std::move(text)));
}

int AsrManager::emissionDelayFrames() {
  const auto raw = platform::env::get("TDT_EMISSION_DELAY_FRAMES");
  if (!raw || raw->empty()) return 1;
  std::string_view text = *raw;
  // std::from_chars rejects a leading plus sign, so it is stripped here; '+3' parses as 3.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 1;
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text fails the whole value: '3x' returns 1, not 3.
  if (ec != std::errc() || ptr != text.data() + text.size()) return 1;
  // "+-2" is no integer.
  if ((*raw)[0] == '+' && text.front() == '-') return 1;
  return value;
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds,
                                                        const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& tokenDurations) const {
  // Timestamps and confidences must match the ids one to one, or no timings are made; durations
  // may be shorter, and then the extra ids are dropped.
  if (tokenIds.empty() || timestamps.size() != tokenIds.size() || confidences.size() != tokenIds.size()) return {};
  const bool hasDurations = !tokenDurations.empty();
  const size_t count = hasDurations ? std::min(tokenIds.size(), tokenDurations.size()) : tokenIds.size();

  struct Entry {
    int id;
    int timestamp;
    float confidence;
    int duration;
  };
  std::vector<Entry> entries;
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    entries.push_back({tokenIds[i], timestamps[i], confidences[i], hasDurations ? tokenDurations[i] : 0});
  }
  // The sort is stable, so tokens that share a frame keep their emission order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });

  const long long delay = emissionDelayFrames();
  const double frame = ASRConstants::secondsPerEncoderFrame;
  const auto vocabulary = vocabularySnapshot();
  std::vector<TokenTiming> timings;
  timings.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // Example with delay 1 and frame length f, without durations: timestamps 10 and 12 give a
    // first token from 9f to max(11f, 10f) = 11f and a last token from 11f to 12f. Timestamp 0
    // starts at 0, not at -f.
    const double start = double(std::max<long long>(0, e.timestamp - delay)) * frame;
    double end;
    // A zero or negative duration falls through to the next token's start, as if no durations were
    // given.
    if (hasDurations && e.duration > 0) {
      end = start + std::max(double(e.duration) * frame, frame);
    } else if (i + 1 < entries.size()) {
      end = std::max(double(std::max<long long>(0, entries[i + 1].timestamp - delay)) * frame, start + frame);
    } else {
      end = start + frame;
    }
    // Keeps every span strictly positive, even when the frame length is tiny.
    end = std::max(end, start + 0.001);
    std::string piece;
    if (auto it = vocabulary->find(e.id); it != vocabulary->end()) {
      piece = it->second;
    } else {
      // Unknown ids still get a timing, named by their id.
      piece = "token_" + std::to_string(e.id);
    }
    TokenTiming t;
    t.token = normalizedTimingToken(piece);
    t.tokenId = e.id;
    t.startTime = start;
    t.endTime = end;
    t.confidence = e.confidence;
    timings.push_back(std::move(t));
  }
  return timings;
}

float AsrManager::calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const {
  if (isEmpty) return 0.1f;
  // A size mismatch is treated like missing confidences: the result is 0.5 with a warning, rather
  // than a mean over the wrong count.
  if (tokenConfidences.empty() || static_cast<int>(tokenConfidences.size()) != tokenCount) {
    logger_.warning("Expected token confidences but got none - this should not happen");
    return 0.5f;
  }
  float sum = 0;
  for (float c : tokenConfidences) sum += c;
  const float mean = sum / static_cast<float>(tokenCount);
  // Example: confidences 0.9 and 0.7 over two tokens give 0.8 before clamping.
  return std::clamp(mean, ASRConstants::minConfidence, ASRConstants::maxConfidence);
}

AsrManager::DuplicateRemoval AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                      const std::vector<int>& current,
                                                                      int maxOverlap) const {
  std::vector<int> kept;
  int removed = 0;
  // A punctuation token repeated at the seam is dropped first and counted in removedCount.
  if (!previous.empty() && !current.empty() && previous.back() == current.front() &&
      ASRConstants::isPunctuationToken(current.front())) {
    kept.assign(current.begin() + 1, current.end());
    removed = 1;
  } else {
    kept = current;
  }
  const auto equal = [](int a, int b) { return a == b; };

  // First try an exact match of the tail of previous with the head of kept, up to maxOverlap
  // tokens.
  if (auto match = SequenceMatcher::findSuffixPrefixMatch(previous, kept, maxOverlap, equal)) {
    const int length = match->length;
    logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(length));
    return {std::vector<int>(kept.begin() + length, kept.end()), removed + length};
  }

  // The fallback search is bounded by at most 15 tokens of previous and by the configured
  // boundary-search frames.
  const int maxSearchLength = std::min(15, static_cast<int>(previous.size()));
  const int boundarySearchFrames = config_.tdtConfig.boundarySearchFrames;
  if (auto match =
          SequenceMatcher::findBoundedSubstringMatch(previous, kept, maxSearchLength, boundarySearchFrames, equal)) {
    const int start = match->rightStartIndex;
    const int length = match->length;
    logger_.debug("Found duplicate sequence length=" + std::to_string(length) + " at currStart=" +
                  std::to_string(start) + " (boundarySearch=" + std::to_string(boundarySearchFrames) + ")");
    // Everything through the end of the match is dropped, including tokens before it: kept [a b c
    // d] with a match at index 1 of length 2 leaves [d] and adds 3 to the removed count.
    return {std::vector<int>(kept.begin() + start + length, kept.end()), removed + start + length};
  }
  return {std::move(kept), removed};
}

}  // namespace sonavek

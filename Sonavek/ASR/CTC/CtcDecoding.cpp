/*
 * Turns per-frame CTC log-probabilities into text, either greedily or by prefix beam search with
 * an optional ARPA bigram language model. Both decoders take nested vectors or a MultiArray; the
 * MultiArray forms read through FrameReader, and beam search copies the array into CtcFrames
 * first. Beam search keeps one BeamTable per frame and merges alignments that reach the same
 * collapsed prefix with logAddExp. Word-level language-model scores are added when a word-start
 * piece closes the pending word, and once more at the end. Every path ends in decodeCtcTokenIds,
 * which joins the chosen pieces and turns each "▁" into a space.
 */
#include "Sonavek/ASR/CTC/CtcDecoding.hpp"

#include "Platform/DSP/Float16.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace sonavek {

namespace {

constexpr float negInf = -std::numeric_limits<float>::infinity();
const std::string wordStart = "\u2581";

/// Element (0, t, v) of a [batch, T, V] array, read through its strides and
/// element type. Absent (`valid` false) when the array cannot be read so.
class FrameReader {
 public:
  explicit FrameReader(const platform::ml::MultiArray& array) : array_(array) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    // Only batch entry 0 is ever read, so strides[0] is never used; shape[0] only has to be at
    // least 1.
    if (shape.size() < 3 || strides.size() != shape.size() || shape[0] < 1 || shape[1] < 0 || shape[2] < 0) return;
    // An empty array is accepted with a null data pointer, because at() is then never called.
    if (array.count() > 0 && (array.dataPointer() == nullptr || !array.fitsStorage())) return;
    frames = static_cast<std::size_t>(shape[1]);
    width = static_cast<std::size_t>(shape[2]);
    frameStride_ = strides[1];
    elementStride_ = strides[2];
    valid = true;
  }

  float at(std::size_t t, std::size_t v) const {
    // The offset counts elements, not bytes, and is indexed on the pointer cast to the element
    // type below.
    const int64_t offset = static_cast<int64_t>(t) * frameStride_ + static_cast<int64_t>(v) * elementStride_;
    const void* base = array_.dataPointer();
    switch (array_.dataType()) {
      case platform::ml::ArrayDataType::float16:
        return platform::dsp::halfToFloat(static_cast<const uint16_t*>(base)[offset]);
      case platform::ml::ArrayDataType::float32:
        return static_cast<const float*>(base)[offset];
      case platform::ml::ArrayDataType::float64:
        return static_cast<float>(static_cast<const double*>(base)[offset]);
      case platform::ml::ArrayDataType::int32:
        return static_cast<float>(static_cast<const int32_t*>(base)[offset]);
    }
    // Reached only for an element type the switch does not list; such a value loses every
    // comparison.
    return negInf;
  }

  bool valid = false;
  std::size_t frames = 0;
  std::size_t width = 0;

 private:
  const platform::ml::MultiArray& array_;
  int64_t frameStride_ = 0;
  int64_t elementStride_ = 0;
};

struct PrefixHash {
  std::size_t operator()(const std::vector<int>& prefix) const {
    std::size_t h = prefix.size();
    // The seed is the prefix length, so prefixes of different lengths start from different hashes
    // before each id is mixed in.
    for (const int id : prefix) h ^= std::hash<int>{}(id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

/// The beams of one frame, keyed by prefix, in the order they were made.
class BeamTable {
 public:
  // The pointer is valid only until the next insert, since push_back may reallocate beams_; every
  // caller uses it right away.
  CtcBeam* find(const std::vector<int>& prefix) {
    const auto it = index_.find(prefix);
    return it == index_.end() ? nullptr : &beams_[it->second];
  }
  void insert(CtcBeam beam) {
    // beams_ keeps insertion order, so the stable sort after each frame breaks ties by the order
    // in which beams were made.
    index_.emplace(beam.prefix, beams_.size());
    beams_.push_back(std::move(beam));
  }
  // Leaves beams_ moved-from; each table serves one frame only.
  std::vector<CtcBeam> take() { return std::move(beams_); }

 private:
  std::vector<CtcBeam> beams_;
  std::unordered_map<std::vector<int>, std::size_t, PrefixHash> index_;
};

/// What the language model needs to know of a token's piece.
struct PieceInfo {
  std::string piece;
  /// The piece's first character is the word-start mark.
  bool startsWord = false;
  /// The piece without that first character.
  std::string rest;
};

std::vector<PieceInfo> pieceInfo(const CtcVocabulary& vocabulary, std::size_t width) {
  std::vector<PieceInfo> info(width);
  for (std::size_t id = 0; id < width; ++id) {
    const auto it = vocabulary.find(static_cast<int>(id));
    if (it == vocabulary.end()) continue;
    // Ids missing from the vocabulary keep an empty piece and startsWord false. Example: "▁the"
    // gives startsWord true and rest "the", while a bare "▁" gives an empty rest.
    info[id].piece = it->second;
    // Whole characters: "▁" followed by a combining mark is another character.
    const std::string first = platform::text::graphemePrefix(it->second, 1);
    if (first == wordStart) {
      info[id].startsWord = true;
      info[id].rest = it->second.substr(first.size());
    }
  }
  return info;
}

std::string joinedPieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

}  // namespace

float logAddExp(float a, float b) {
  if (a == negInf) return b;
  if (b == negInf) return a;
  const float m = std::max(a, b);
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(const std::vector<int>& ids, const CtcVocabulary& vocabulary) {
  std::string text;
  for (const int id : ids) {
    if (const auto it = vocabulary.find(id); it != vocabulary.end()) text += it->second;
  }
  std::string spaced;
  spaced.reserve(text.size());
  // Example: pieces "▁hel", "lo", "▁world" join to "▁hello▁world", become " hello world", and are
  // trimmed to "hello world".
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, wordStart.size(), wordStart) == 0) {
      spaced.push_back(' ');
      at += wordStart.size();
    } else {
      spaced.push_back(text[at++]);
    }
  }
  return platform::text::trimmedBlanks(spaced);
}

std::string ctcGreedyDecode(const CtcFrames& logProbs, const CtcVocabulary& vocabulary, int blankId) {
  std::vector<int> ids;
  int previous = -1;
  for (const auto& frame : logProbs) {
    if (frame.empty()) continue;  // keeps the previous winner: repeats collapse across it
    const auto winner = static_cast<int>(std::max_element(frame.begin(), frame.end()) - frame.begin());
    // previous is updated on blanks too, so a blank separates repeats: frames a, a, blank, a give
    // "a a".
    if (winner != blankId && winner != previous) ids.push_back(winner);
    previous = winner;
  }
  return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcGreedyDecode(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary, int blankId) {
  const FrameReader reader(logProbs);
  if (!reader.valid || reader.width == 0) return "";
  std::vector<int> ids;
  int previous = -1;
  for (std::size_t t = 0; t < reader.frames; ++t) {
    float best = negInf;
    // The strict comparison keeps the first id on a tie; when no value exceeds negative infinity
    // (all −inf or NaN), id 0 wins.
    int winner = 0;
    for (std::size_t v = 0; v < reader.width; ++v) {
      const float x = reader.at(t, v);
      if (x > best) {
        best = x;
        winner = static_cast<int>(v);
      }
    }
    if (winner != blankId && winner != previous) ids.push_back(winner);
    previous = winner;
  }
  return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcBeamSearch(const CtcFrames& logProbs, const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates) {
  if (logProbs.empty() || logProbs.front().empty()) return "";
  // Every id is measured against the first frame's width, and pieces is sized by it too, so
  // indexing pieces with any candidate stays in range.
  const std::size_t V = logProbs.front().size();
  const std::size_t width = static_cast<std::size_t>(std::max(0, beamWidth));
  const std::size_t candidateCount = std::min(static_cast<std::size_t>(std::max(0, tokenCandidates)), V);
  const std::vector<PieceInfo> pieces = pieceInfo(vocabulary, V);

  // The start is the empty prefix with ln P 0 on the blank side and none on the non-blank side, so
  // its total is 0.
  std::vector<CtcBeam> beams{CtcBeam{{}, 0.0f, negInf, 0.0f, {}, std::nullopt}};
  std::vector<int> candidates;
  for (const auto& frame : logProbs) {
    // A frame narrower than the first lacks the entries past its end.
    auto value = [&frame](std::size_t id) { return id < frame.size() ? frame[id] : negInf; };
    const float blank = blankId >= 0 && static_cast<std::size_t>(blankId) < frame.size()
                            ? frame[static_cast<std::size_t>(blankId)]
                            : negInf;
    candidates.clear();
    for (std::size_t id = 0; id < V; ++id) {
      if (static_cast<int>(id) != blankId) candidates.push_back(static_cast<int>(id));
    }
    // The stable sort keeps lower ids first among equal values; only the best candidateCount
    // survive, and a count of 0 leaves only blank steps.
    std::stable_sort(candidates.begin(), candidates.end(), [&](int a, int b) {
      return value(static_cast<std::size_t>(a)) > value(static_cast<std::size_t>(b));
    });
    if (candidates.size() > candidateCount) candidates.resize(candidateCount);

    BeamTable next;
    for (const CtcBeam& beam : beams) {
      const float acoustic = beam.totalAcoustic();
      // A blank keeps the prefix. Merging with an entry made earlier in this frame sums
      // probabilities but keeps that entry's language-model state.
      if (CtcBeam* same = next.find(beam.prefix)) {
        same->pBlank = logAddExp(same->pBlank, acoustic + blank);
      } else {
        next.insert(CtcBeam{beam.prefix, acoustic + blank, negInf, beam.lmScore, beam.wordPieces, beam.prevWord});
      }

      // The word this beam is building, and its score, once per beam.
      std::optional<std::string> word;
      // word and wordScore depend only on the beam, so they are computed at most once however many
      // word-start candidates follow.
      std::optional<float> wordScore;
      for (const int c : candidates) {
        const float p = value(static_cast<std::size_t>(c));
        const PieceInfo& info = pieces[static_cast<std::size_t>(c)];
        float step = 0.0f;
        std::vector<std::string> newPieces = beam.wordPieces;
        std::optional<std::string> newPrev = beam.prevWord;
        if (lm != nullptr) {
          if (info.startsWord) {
            if (!word) word = joinedPieces(beam.wordPieces);
            // An empty pending word, for example at the first word start, adds no score and keeps
            // the history.
            if (!word->empty()) {
              if (!wordScore) {
                std::optional<std::string_view> history;
                if (beam.prevWord) history = *beam.prevWord;
                wordScore = wordBonus + lmWeight * lm->score(*word, history);
              }
              step = *wordScore;
              newPrev = *word;
            }
            // The new word starts from the piece after its "▁"; without a language model
            // wordPieces stays empty throughout.
            newPieces.clear();
            if (!info.rest.empty()) newPieces.push_back(info.rest);
          } else {
            newPieces.push_back(info.piece);
          }
        }

        auto addExtended = [&](float added) {
          std::vector<int> extended = beam.prefix;
          extended.push_back(c);
          if (CtcBeam* existing = next.find(extended)) {
            // On a merge only the acoustic side is summed; the first-made entry's lmScore, pieces
            // and previous word win.
            existing->pNonBlank = logAddExp(existing->pNonBlank, added);
          } else {
            next.insert(CtcBeam{std::move(extended), negInf, added, beam.lmScore + step, newPieces, newPrev});
          }
        };
        // lastToken() is empty for the empty prefix, so that comparison is never equal.
        if (beam.lastToken() == c) {
          // A repeat collapses into the same output; after a blank it is a new token.
          const float repeated = beam.pNonBlank + p;
          // Staying on the same token, via pNonBlank, collapses into the unchanged prefix; only
          // paths ending in blank may emit the token again as a new one.
          if (CtcBeam* same = next.find(beam.prefix)) {
            same->pNonBlank = logAddExp(same->pNonBlank, repeated);
          } else {
            next.insert(CtcBeam{beam.prefix, negInf, repeated, beam.lmScore, beam.wordPieces, beam.prevWord});
          }
          addExtended(beam.pBlank + p);
        } else {
          addExtended(acoustic + p);
        }
      }
    }

    beams = next.take();
    std::stable_sort(beams.begin(), beams.end(),
                     [](const CtcBeam& a, const CtcBeam& b) { return a.total() > b.total(); });
    // A beamWidth of 0 leaves no beams, so best stays null and the result is empty.
    if (beams.size() > width) beams.resize(width);
  }

  // The words still pending at the end are scored before the best beam is chosen, so they can
  // change which beam wins.
  if (lm != nullptr) {
    // The last word of each beam is scored at the end.
    for (CtcBeam& beam : beams) {
      const std::string word = joinedPieces(beam.wordPieces);
      if (word.empty()) continue;
      std::optional<std::string_view> history;
      if (beam.prevWord) history = *beam.prevWord;
      beam.lmScore += wordBonus + lmWeight * lm->score(word, history);
    }
  }
  const CtcBeam* best = nullptr;
  for (const CtcBeam& beam : beams) {
    // The strict comparison keeps the earliest beam on a tie.
    if (best == nullptr || beam.total() > best->total()) best = &beam;
  }
  return best == nullptr ? "" : decodeCtcTokenIds(best->prefix, vocabulary);
}

std::string ctcBeamSearch(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
  const FrameReader reader(logProbs);
  if (!reader.valid) return "";
  // A frame width of 0 gives empty frames, which the vector overload decodes to the empty text.
  CtcFrames frames(reader.frames, std::vector<float>(reader.width));
  for (std::size_t t = 0; t < reader.frames; ++t) {
    for (std::size_t v = 0; v < reader.width; ++v) frames[t][v] = reader.at(t, v);
  }
  return ctcBeamSearch(frames, vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates);
}

}  // namespace sonavek

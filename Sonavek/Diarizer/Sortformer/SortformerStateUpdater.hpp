#pragma once

#include "Sonavek/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Sonavek/Diarizer/Sortformer/StreamingUpdateResult.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace sonavek {

/// After each model run: splits the chunk's predictions into the finalized
/// core and the tentative right context, pushes the core's embeddings into
/// the FIFO, moves the oldest FIFO frames into the speaker cache when the
/// FIFO overflows (keeping a running profile of silence), and compresses the
/// cache back to its capacity by keeping, per speaker, the frames that speak
/// most clearly for that speaker.
///
/// Holds no state of its own. Frame (i, s) of a prediction or score array is
/// element i × numSpeakers + s. The steps after `streamingUpdate` are the
/// units of the algorithm, public so that each can be checked alone.
class SortformerStateUpdater {
 public:
  explicit SortformerStateUpdater(SortformerConfig config);

  const SortformerConfig& config() const { return config_; }

  /// `chunk` is the model's chunk embeddings, `preds` its predictions (cache
  /// frames, FIFO frames, chunk frames); the contexts are in output frames.
  /// Throws `SortformerError` (insufficient lengths) before the memories or
  /// the silence profile change; only `fifoPreds` may already have been
  /// replaced by this run's view of the FIFO.
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                        std::span<const float> preds, int64_t leftContext,
                                        int64_t rightContext) const;

  /// 1 / (1 + e^−x) of every element.
  static std::vector<float> applySigmoid(const std::vector<float>& values);

  /// Folds the frames whose probabilities sum below `silenceThreshold` into
  /// the running silence mean.
  void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                            std::span<const float> preds, int64_t frameCount) const;
  /// Shrinks an overflowing cache to `spkcacheLen` frames; nothing while
  /// `spkcachePreds` is absent.
  void compressSpkcache(SortformerStreamingState& state) const;
  /// How clearly each frame is each speaker's alone.
  std::vector<float> getLogPredScores(std::span<const float> preds, int64_t frameCount) const;
  /// −infinity for frames at or below 0.5, and for non-positive scores of a
  /// speaker with at least `minPosScores` positive ones.
  std::vector<float> disableLowScores(std::span<const float> preds, std::vector<float> scores, int64_t frameCount,
                                      int64_t minPosScores) const;

  struct TopK {
    std::vector<int64_t> indices;  ///< frame numbers, grouped by speaker, disabled entries 0
    std::vector<bool> isDisabled;
  };
  /// The k highest scores (flat index s × frameCount + i, ties to the lower
  /// index) as frame numbers; picks of −infinity, the surplus beyond
  /// frameCount × S and silence placeholders are disabled.
  TopK getTopKIndices(const std::vector<float>& scores, int64_t frameCount, int64_t k) const;
  /// Raises each speaker's k highest finite scores (earlier frames first on
  /// ties) by scaleFactor × ln 2.
  std::vector<float> boostTopKScores(std::vector<float> scores, int64_t frameCount, int64_t k,
                                     float scaleFactor) const;

 private:
  SortformerConfig config_;
};

}  // namespace sonavek

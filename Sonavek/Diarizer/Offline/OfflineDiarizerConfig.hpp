#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonavek {

/// Every setting of whole-recording diarization, grouped by pipeline stage.
/// A plain value: the manager validates its copy at the start of each run
/// and hands copies to the stages, each reading its own group.
struct OfflineDiarizerConfig {
  /// Windows of the powerset segmentation and two bounds of segment
  /// reconstruction.
  struct Segmentation {
    double windowDurationSeconds = 10.0;
    int64_t sampleRate = 16000;
    /// Seconds; reconstruction keeps segments at least as long as the larger
    /// of this and `embedding.minSegmentDurationSeconds`.
    double minDurationOn = 0.0;
    /// Seconds; reconstruction joins one speaker's segments whose gap is at
    /// most the larger of this and `postProcessing.minGapDurationSeconds`.
    double minDurationOff = 0.0;
    /// Hop between window starts as a fraction of the window.
    double stepRatio = 0.2;
    /// A frame counts as speech in the statistics when 1 minus the empty
    /// class's probability reaches it.
    float speechOnsetThreshold = 0.5f;
    /// Read by `validate()` alone.
    float speechOffsetThreshold = 0.5f;

    static Segmentation community() { return Segmentation(); }
    bool operator==(const Segmentation&) const = default;
  };

  /// Whether the embedding stage may reuse an embedding instead of running
  /// the model again.
  struct EmbeddingSkipStrategy {
    enum class Kind { maskSimilarity, none };
    Kind kind = Kind::none;
    /// `maskSimilarity`: the least cosine similarity of a new mask to the
    /// cached one of the same slot for the cached embedding to be reused.
    float threshold = 0;

    static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
    static EmbeddingSkipStrategy none() { return {}; }
    bool operator==(const EmbeddingSkipStrategy&) const = default;
  };

  struct Embedding {
    /// Windows per filter-bank batch and embeddings per PLDA batch; the PLDA
    /// transform takes at most 32.
    int64_t batchSize = 32;
    /// Take frames with two or more active local speakers out of a mask, as
    /// long as enough of it remains.
    bool excludeOverlap = true;
    /// Seconds of speech an overlap-free mask must keep; also the shortest
    /// output segment.
    double minSegmentDurationSeconds = 1.0;
    EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();

    static Embedding community() { return Embedding(); }
    bool operator==(const Embedding&) const = default;
  };

  struct Clustering {
    /// Agglomerative threshold, a cosine similarity.
    double threshold = 0.6;
    /// VBx weight of the data term when started from the agglomerative clusters.
    double warmStartFa = 0.07;
    /// VBx weight of the prior term.
    double warmStartFb = 0.8;
    std::optional<int64_t> minSpeakers;
    std::optional<int64_t> maxSpeakers;
    std::optional<int64_t> numSpeakers;

    static Clustering community() { return Clustering(); }
    bool operator==(const Clustering&) const = default;
  };

  struct VBx {
    int64_t maxIterations = 20;
    /// On the evidence lower bound between iterations.
    double convergenceTolerance = 0.0001;

    static VBx community() { return VBx(); }
    bool operator==(const VBx&) const = default;
  };

  struct PostProcessing {
    /// Seconds; one speaker's segments this close are joined.
    double minGapDurationSeconds = 0.1;
    /// Cut overlaps away so that no two output segments overlap.
    bool exclusiveSegments = true;

    static PostProcessing community() { return PostProcessing(); }
    bool operator==(const PostProcessing&) const = default;
  };

  struct ZeroVoteReembed {
    bool enabled = false;
    /// Shortest run without votes, in seconds, that is re-embedded.
    double minDurationSeconds = 0.4;

    static ZeroVoteReembed disabled() { return ZeroVoteReembed(); }
    bool operator==(const ZeroVoteReembed&) const = default;
  };

  struct Export {
    /// Where the run's embeddings are written as JSON; absent: no export.
    std::optional<std::string> embeddingsPath;

    static Export none() { return Export(); }
    bool operator==(const Export&) const = default;
  };

  /// The common settings without their groups, each defaulting to the
  /// community value; for designated initialisers
  /// (`OfflineDiarizerConfig({.clusteringThreshold = 0.7})`).
  struct Flat {
    double clusteringThreshold = 0.6;
    double Fa = 0.07;
    double Fb = 0.8;
    double windowDuration = 10.0;
    int64_t sampleRate = 16000;
    double segmentationStepRatio = 0.2;
    int64_t embeddingBatchSize = 32;
    bool embeddingExcludeOverlap = true;
    EmbeddingSkipStrategy embeddingSkipStrategy = EmbeddingSkipStrategy::none();
    double minSegmentDuration = 1.0;
    double minGapDuration = 0.1;
    bool exclusiveSegments = true;
    float speechOnsetThreshold = 0.5f;
    float speechOffsetThreshold = 0.5f;
    double segmentationMinDurationOn = 0.0;
    double segmentationMinDurationOff = 0.0;
    int64_t maxVBxIterations = 20;
    double convergenceTolerance = 0.0001;
    std::optional<std::string> embeddingExportPath;
  };

  Segmentation segmentation;
  Embedding embedding;
  Clustering clustering;
  VBx vbx;
  PostProcessing postProcessing;
  ZeroVoteReembed zeroVoteReembed;
  /// (`export` is a keyword.)
  Export export_;
  bool exposeChunkEmbeddings = false;

  OfflineDiarizerConfig() = default;
  OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                        PostProcessing postProcessing, ZeroVoteReembed zeroVoteReembed, Export exportSettings,
                        bool exposeChunkEmbeddings);
  /// Speaker counts absent, re-embedding disabled, chunk embeddings hidden.
  explicit OfflineDiarizerConfig(const Flat& flat);

  /// All groups at their community values.
  static OfflineDiarizerConfig defaultConfig() { return OfflineDiarizerConfig(); }

  // Flat accessors: each reads or writes one field of a group.
  double clusteringThreshold() const { return clustering.threshold; }
  void setClusteringThreshold(double v) { clustering.threshold = v; }
  double Fa() const { return clustering.warmStartFa; }
  void setFa(double v) { clustering.warmStartFa = v; }
  double Fb() const { return clustering.warmStartFb; }
  void setFb(double v) { clustering.warmStartFb = v; }
  double windowDuration() const { return segmentation.windowDurationSeconds; }
  void setWindowDuration(double v) { segmentation.windowDurationSeconds = v; }
  int64_t sampleRate() const { return segmentation.sampleRate; }
  void setSampleRate(int64_t v) { segmentation.sampleRate = v; }
  double segmentationStepRatio() const { return segmentation.stepRatio; }
  void setSegmentationStepRatio(double v) { segmentation.stepRatio = v; }
  float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
  void setSpeechOnsetThreshold(float v) { segmentation.speechOnsetThreshold = v; }
  float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
  void setSpeechOffsetThreshold(float v) { segmentation.speechOffsetThreshold = v; }
  double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
  void setSegmentationMinDurationOn(double v) { segmentation.minDurationOn = v; }
  double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
  void setSegmentationMinDurationOff(double v) { segmentation.minDurationOff = v; }
  int64_t embeddingBatchSize() const { return embedding.batchSize; }
  void setEmbeddingBatchSize(int64_t v) { embedding.batchSize = v; }
  bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
  void setEmbeddingExcludeOverlap(bool v) { embedding.excludeOverlap = v; }
  EmbeddingSkipStrategy embeddingSkipStrategy() const { return embedding.skipStrategy; }
  void setEmbeddingSkipStrategy(EmbeddingSkipStrategy v) { embedding.skipStrategy = v; }
  double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
  void setMinSegmentDuration(double v) { embedding.minSegmentDurationSeconds = v; }
  int64_t maxVBxIterations() const { return vbx.maxIterations; }
  void setMaxVBxIterations(int64_t v) { vbx.maxIterations = v; }
  double convergenceTolerance() const { return vbx.convergenceTolerance; }
  void setConvergenceTolerance(double v) { vbx.convergenceTolerance = v; }
  double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
  void setMinGapDuration(double v) { postProcessing.minGapDurationSeconds = v; }
  bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
  void setExclusiveSegments(bool v) { postProcessing.exclusiveSegments = v; }
  const std::optional<std::string>& embeddingExportPath() const { return export_.embeddingsPath; }
  void setEmbeddingExportPath(std::optional<std::string> v) { export_.embeddingsPath = std::move(v); }

  /// Window length in samples: duration × rate, truncated toward zero
  /// (saturating where the product leaves the 64-bit range; `validate()`
  /// refuses such products).
  int64_t samplesPerWindow() const;
  /// Hop between window starts in samples: stepRatio × samplesPerWindow,
  /// truncated toward zero, at least 1.
  int64_t samplesPerStep() const;

  /// Throws `OfflineDiarizationError` (`invalidConfiguration` or
  /// `invalidBatchSize`) for the first broken rule; a NaN breaks every rule
  /// it is compared in.
  void validate() const;

  /// A copy with these bounds and no exact count.
  OfflineDiarizerConfig withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const;
  /// A copy with this exact count and no bounds.
  OfflineDiarizerConfig withSpeakers(int64_t exactly) const;

  bool operator==(const OfflineDiarizerConfig&) const = default;
};

}  // namespace sonavek

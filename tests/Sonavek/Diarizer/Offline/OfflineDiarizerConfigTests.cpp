/*
 * Tests OfflineDiarizerConfig's default presets, and the flat constructor and setters that route
 * settings into groups. It also checks the window and step sizes derived in samples, and
 * validate's ordered checks with their exact error cases and messages. The withSpeakers variants
 * and the text forms of OfflineDiarizationError are covered last. Each validate row starts from a
 * fresh default config, applies one change, and expects either no throw or the first rule that
 * change breaks.
 */
#include "Sonavek/Diarizer/Offline/OfflineDiarizerConfig.hpp"

#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace sonavek {
namespace {

using Case = OfflineDiarizationError::Case;

TEST(OfflineDiarizerConfig, DefaultsAreTheCommunityPresets) {
  const auto c = OfflineDiarizerConfig::defaultConfig();
  // By position: window seconds, sample rate, minDurationOn, minDurationOff, step ratio, and the
  // onset and offset thresholds, an order the flat case below confirms.
  EXPECT_EQ(c.segmentation, (OfflineDiarizerConfig::Segmentation{10.0, 16000, 0.0, 0.0, 0.2, 0.5f, 0.5f}));
  EXPECT_EQ(c.embedding,
            (OfflineDiarizerConfig::Embedding{32, true, 1.0, OfflineDiarizerConfig::EmbeddingSkipStrategy::none()}));
  // Threshold 0.6, warm-start Fa 0.07 and Fb 0.8, then three unset speaker-count options.
  EXPECT_EQ(c.clustering, (OfflineDiarizerConfig::Clustering{0.6, 0.07, 0.8, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(c.vbx, (OfflineDiarizerConfig::VBx{20, 0.0001}));
  EXPECT_EQ(c.postProcessing, (OfflineDiarizerConfig::PostProcessing{0.1, true}));
  EXPECT_EQ(c.zeroVoteReembed, (OfflineDiarizerConfig::ZeroVoteReembed{false, 0.4}));
  EXPECT_FALSE(c.export_.embeddingsPath.has_value());
  EXPECT_FALSE(c.exposeChunkEmbeddings);
  // 10 s × 16000 Hz gives 160000 samples per window, and a step ratio of 0.2 gives 32000.
  EXPECT_EQ(c.samplesPerWindow(), 160000);
  EXPECT_EQ(c.samplesPerStep(), 32000);
  EXPECT_NO_THROW(c.validate());
  // The flat form with nothing set is the default, and each flat setting
  // lands in its group.
  EXPECT_EQ(OfflineDiarizerConfig(OfflineDiarizerConfig::Flat{}), c);
  // Every flat field takes a non-default value, so a field routed into the wrong group would show
  // up below.
  const OfflineDiarizerConfig flat({.clusteringThreshold = 0.7,
                                    .Fa = 0.1,
                                    .Fb = 0.9,
                                    .windowDuration = 5.0,
                                    .sampleRate = 8000,
                                    .segmentationStepRatio = 0.5,
                                    .embeddingBatchSize = 8,
                                    .embeddingExcludeOverlap = false,
                                    .embeddingSkipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.9f),
                                    .minSegmentDuration = 0.5,
                                    .minGapDuration = 0.2,
                                    .exclusiveSegments = false,
                                    .speechOnsetThreshold = 0.6f,
                                    .speechOffsetThreshold = 0.4f,
                                    .segmentationMinDurationOn = 0.1,
                                    .segmentationMinDurationOff = 0.3,
                                    .maxVBxIterations = 5,
                                    .convergenceTolerance = 0.01,
                                    .embeddingExportPath = "/tmp/e.json"});
  EXPECT_EQ(flat.clustering.threshold, 0.7);
  EXPECT_EQ(flat.Fa(), 0.1);
  EXPECT_EQ(flat.Fb(), 0.9);
  // minDurationOn 0.1, minDurationOff 0.3 and step ratio 0.5 come from the segmentation-prefixed
  // flat fields.
  EXPECT_EQ(flat.segmentation, (OfflineDiarizerConfig::Segmentation{5.0, 8000, 0.1, 0.3, 0.5, 0.6f, 0.4f}));
  EXPECT_EQ(flat.embedding.batchSize, 8);
  EXPECT_FALSE(flat.embeddingExcludeOverlap());
  EXPECT_EQ(flat.embeddingSkipStrategy().kind, OfflineDiarizerConfig::EmbeddingSkipStrategy::Kind::maskSimilarity);
  EXPECT_EQ(flat.embeddingSkipStrategy().threshold, 0.9f);
  EXPECT_EQ(flat.minSegmentDuration(), 0.5);
  // minGapDuration and exclusiveSegments land in postProcessing.
  EXPECT_EQ(flat.postProcessing, (OfflineDiarizerConfig::PostProcessing{0.2, false}));
  EXPECT_EQ(flat.vbx, (OfflineDiarizerConfig::VBx{5, 0.01}));
  EXPECT_EQ(flat.embeddingExportPath(), std::optional<std::string>("/tmp/e.json"));
  EXPECT_EQ(flat.zeroVoteReembed, OfflineDiarizerConfig::ZeroVoteReembed::disabled());
  // 5 s × 8000 Hz gives 40000 samples, and a step ratio of 0.5 gives 20000.
  EXPECT_EQ(flat.samplesPerWindow(), 40000);
  EXPECT_EQ(flat.samplesPerStep(), 20000);

  // Each setter changes one field of a default config.
  OfflineDiarizerConfig set;
  set.setMaxVBxIterations(7);
  set.setSampleRate(22050);
  set.setSegmentationMinDurationOff(0.25);
  set.setEmbeddingExportPath(std::nullopt);
  EXPECT_EQ(set.vbx.maxIterations, 7);
  EXPECT_EQ(set.segmentation.sampleRate, 22050);
  EXPECT_EQ(set.segmentation.minDurationOff, 0.25);
  // The window stays 10 s, so 22050 Hz gives 220500 samples.
  EXPECT_EQ(set.samplesPerWindow(), 220500);
}

TEST(OfflineDiarizerConfig, ValidateReportsTheFirstBrokenRule) {
  using C = OfflineDiarizerConfig;
  // NaN checks that each range test rejects it instead of passing because every comparison with
  // NaN is false.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* what;
    std::function<void(C&)> change;
    std::optional<Case> errorCase;  // absent: passes
    const char* description;
  };
  // Closed ends pass: threshold sqrt 2, step 1, batch 32, and offset equal to onset. Threshold 0,
  // step 1.5 and batch 33 fail. The threshold-and-batch row shows the threshold is checked before
  // the batch size. A window of 1e300 s × 16000 is 1.6e+304 samples, beyond 2^63. Whole doubles
  // print as "0.0".
  const std::vector<Row> rows = {
      {"threshold sqrt 2", [](C& c) { c.clustering.threshold = std::sqrt(2.0); }, std::nullopt, ""},
      {"threshold 1.2", [](C& c) { c.clustering.threshold = 1.2; }, std::nullopt, ""},
      {"threshold 0", [](C& c) { c.clustering.threshold = 0; }, Case::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
      {"threshold nan", [&](C& c) { c.clustering.threshold = nan; }, Case::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got nan"},
      {"threshold above sqrt 2", [](C& c) { c.clustering.threshold = 1.5; }, Case::invalidConfiguration,
       "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 1.5"},
      {"Fa 0", [](C& c) { c.clustering.warmStartFa = 0; }, Case::invalidConfiguration,
       "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
      {"window 0", [](C& c) { c.segmentation.windowDurationSeconds = 0; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
      {"rate 0", [](C& c) { c.segmentation.sampleRate = 0; }, Case::invalidConfiguration,
       "Invalid configuration: sampleRate must be positive"},
      {"step 1", [](C& c) { c.segmentation.stepRatio = 1.0; }, std::nullopt, ""},
      {"step 1.5", [](C& c) { c.segmentation.stepRatio = 1.5; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
      {"window beyond 64 bits", [](C& c) { c.segmentation.windowDurationSeconds = 1e300; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.windowDurationSeconds * sampleRate must be finite and below 2^63 "
       "samples, got 1.6e+304"},
      {"window infinite", [](C& c) { c.segmentation.windowDurationSeconds = INFINITY; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.windowDurationSeconds * sampleRate must be finite and below 2^63 "
       "samples, got inf"},
      {"batch 32", [](C& c) { c.embedding.batchSize = 32; }, std::nullopt, ""},
      {"batch 1", [](C& c) { c.embedding.batchSize = 1; }, std::nullopt, ""},
      {"batch 0", [](C& c) { c.embedding.batchSize = 0; }, Case::invalidBatchSize,
       "Invalid batch size: embeddingBatchSize must be > 0"},
      {"batch 33", [](C& c) { c.embedding.batchSize = 33; }, Case::invalidBatchSize,
       "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
      {"threshold and batch", [](C& c) { c.clustering.threshold = -1; c.embedding.batchSize = 33; },
       Case::invalidConfiguration, "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got -1.0"},
      {"iterations 0", [](C& c) { c.vbx.maxIterations = 0; }, Case::invalidConfiguration,
       "Invalid configuration: maxVBxIterations must be > 0, got 0"},
      {"tolerance 0", [](C& c) { c.vbx.convergenceTolerance = 0; }, Case::invalidConfiguration,
       "Invalid configuration: convergenceTolerance must be positive"},
      {"min segment", [](C& c) { c.embedding.minSegmentDurationSeconds = -0.1; }, Case::invalidConfiguration,
       "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
      {"min gap", [](C& c) { c.postProcessing.minGapDurationSeconds = -1; }, Case::invalidConfiguration,
       "Invalid configuration: minGapDuration must be >= 0"},
      {"zero vote", [](C& c) { c.zeroVoteReembed.minDurationSeconds = -1e-5; }, Case::invalidConfiguration,
       "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -1e-05"},
      {"duration on", [](C& c) { c.segmentation.minDurationOn = -1; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.minDurationOn must be >= 0"},
      {"duration off", [&](C& c) { c.segmentation.minDurationOff = nan; }, Case::invalidConfiguration,
       "Invalid configuration: segmentation.minDurationOff must be >= 0"},
      {"onset", [](C& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Case::invalidConfiguration,
       "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
      {"offset equal", [](C& c) { c.segmentation.speechOffsetThreshold = 0.5f; }, std::nullopt, ""},
      {"offset above", [](C& c) { c.segmentation.speechOffsetThreshold = 0.6f; }, Case::invalidConfiguration,
       "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
  };
  for (const auto& row : rows) {
    // A fresh default C per row keeps one row's change from reaching the next.
    C c;
    row.change(c);
    if (!row.errorCase) {
      EXPECT_NO_THROW(c.validate()) << row.what;
      continue;
    }
    try {
      c.validate();
      ADD_FAILURE() << row.what << ": passed";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.errorCase(), *row.errorCase) << row.what;
      // errorDescription is compared as the whole text, including the case's prefix.
      EXPECT_EQ(e.errorDescription(), row.description) << row.what;
    }
  }
}

TEST(OfflineDiarizerConfig, StepsNeverFallBelowOneSample) {
  OfflineDiarizerConfig c;
  // 1e-9 × 160000 samples is 0.00016, which is raised to the one-sample floor, and validate still
  // accepts the ratio.
  c.segmentation.stepRatio = 1e-9;
  EXPECT_NO_THROW(c.validate());
  EXPECT_EQ(c.samplesPerStep(), 1);
  c.segmentation.stepRatio = 1.0;
  // A ratio of 1 makes the step equal to the whole window.
  EXPECT_EQ(c.samplesPerStep(), 160000);
  // Without validation the sizes saturate instead of overflowing.
  c.segmentation.windowDurationSeconds = 1e300;
  // 1e300 s × 16000 lies beyond int64, so window and step both saturate at its maximum.
  EXPECT_EQ(c.samplesPerWindow(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(c.samplesPerStep(), std::numeric_limits<int64_t>::max());
  c.segmentation.windowDurationSeconds = std::numeric_limits<double>::quiet_NaN();
  // A NaN window gives 0 samples, while the step stays at its floor of 1.
  EXPECT_EQ(c.samplesPerWindow(), 0);
  EXPECT_EQ(c.samplesPerStep(), 1);
}

TEST(OfflineDiarizerConfig, WithSpeakersEitherWay) {
  // Bounds set minSpeakers and maxSpeakers.
  const auto bounded = OfflineDiarizerConfig().withSpeakers(std::optional<int64_t>(2), std::optional<int64_t>(5));
  EXPECT_EQ(bounded.clustering.minSpeakers, 2);
  EXPECT_EQ(bounded.clustering.maxSpeakers, 5);
  // An exact count clears both bounds.
  const auto exact = bounded.withSpeakers(3);
  EXPECT_EQ(exact.clustering.numSpeakers, 3);
  EXPECT_FALSE(exact.clustering.minSpeakers.has_value());
  EXPECT_FALSE(exact.clustering.maxSpeakers.has_value());
  // Passing a minimum and no maximum returns to the bounded form and clears numSpeakers.
  const auto back = exact.withSpeakers(2, std::nullopt);
  EXPECT_EQ(back.clustering.minSpeakers, 2);
  EXPECT_FALSE(back.clustering.maxSpeakers.has_value());
  EXPECT_FALSE(back.clustering.numSpeakers.has_value());
  // Switching forms leaves the other clustering settings at their defaults.
  EXPECT_EQ(back.clustering.threshold, 0.6);
}

TEST(OfflineDiarizationError, DescriptionsAndCases) {
  struct Row {
    OfflineDiarizationError error;
    const char* caseName;
    const char* description;
  };
  const Row rows[] = {
      {OfflineDiarizationError::modelNotLoaded("Segmentation"), "modelNotLoaded", "Model not loaded: Segmentation"},
      {OfflineDiarizationError::invalidConfiguration("x"), "invalidConfiguration", "Invalid configuration: x"},
      {OfflineDiarizationError::invalidBatchSize("y"), "invalidBatchSize", "Invalid batch size: y"},
      {OfflineDiarizationError::processingFailed("z"), "processingFailed", "Processing failed: z"},
      {OfflineDiarizationError::exportFailed("w"), "exportFailed", "Failed to export data: w"},
      {OfflineDiarizationError::noSpeechDetected(), "noSpeechDetected", "No speech detected in audio"},
  };
  // caseName, errorDescription and what() must all agree for every factory.
  for (const auto& r : rows) {
    EXPECT_EQ(r.error.caseName(), r.caseName);
    EXPECT_EQ(r.error.errorDescription(), r.description);
    EXPECT_STREQ(r.error.what(), r.description);
  }
  // description() gives the case name alone when there is no detail, and appends the quoted detail
  // in parentheses when there is one.
  EXPECT_EQ(OfflineDiarizationError::noSpeechDetected().description(), "noSpeechDetected");
  EXPECT_EQ(OfflineDiarizationError::processingFailed("z").description(), "processingFailed(\"z\")");
}

}  // namespace
}  // namespace sonavek

/*
 * Tests the diarizer's result, settings and error types: DiarizerConfig defaults and constructor
 * order, segment identity and duration, the JSON encoding and strict decoding of ChunkEmbedding
 * and PipelineTimings, the timing totals, shares and bottleneck, and the texts of both error
 * types. Encoding is checked through a dump and reparse, so values have to survive being written
 * as text. Key order is read by walking the JSON object, and the expected orders are not
 * alphabetical, so they hold only while platform::Json keeps insertion order. Decoding is checked
 * one key at a time: each removed or mistyped key must raise platform::json::DecodingError.
 */
#include "Sonavek/Diarizer/Core/DiarizationResult.hpp"
#include "Sonavek/Diarizer/Core/DiarizerConfig.hpp"
#include "Sonavek/Diarizer/Core/DiarizerError.hpp"
#include "Sonavek/Diarizer/Core/DiarizerTimelineError.hpp"

#include "Platform/Core/JsonDecoding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace sonavek;
using platform::Json;

namespace {

// Quiet NaN for the timing cases, where a NaN stage time must neither become the bottleneck nor
// displace an earlier one.
const double kResultNaN = std::numeric_limits<double>::quiet_NaN();

// Fills every field with distinct values: 256 floats running from -1.0 in steps of 0.01, and 128
// small sine-valued doubles. The round trip therefore compares varied numbers in both precisions,
// not a repeated constant.
ChunkEmbedding sampleChunkEmbedding() {
  ChunkEmbedding e;
  e.speakerId = "S2";
  e.chunkIndex = 7;
  e.speakerIndex = 1;
  e.startTimeSeconds = 12.5;
  e.endTimeSeconds = 22.25;
  for (int i = 0; i < 256; ++i) e.embedding256.push_back(static_cast<float>(i) * 0.01f - 1.0f);
  for (int i = 0; i < 128; ++i) e.rho128.push_back(std::sin(double(i)) * 1e-3);
  return e;
}

}  // namespace

// Pins each default so that a changed preset fails here rather than somewhere downstream.
TEST(DiarizerConfig, DefaultsAndMemberwiseInitialiser) {
  const DiarizerConfig d = DiarizerConfig::defaultConfig();
  EXPECT_FLOAT_EQ(d.clusteringThreshold, 0.7f);
  EXPECT_FLOAT_EQ(d.minSpeechDuration, 1.0f);
  EXPECT_FLOAT_EQ(d.minEmbeddingUpdateDuration, 2.0f);
  EXPECT_FLOAT_EQ(d.minSilenceGap, 0.5f);
  EXPECT_EQ(d.numClusters, -1);
  EXPECT_FLOAT_EQ(d.minActiveFramesCount, 10.0f);
  EXPECT_FALSE(d.debugMode);
  EXPECT_FLOAT_EQ(d.chunkDuration, 10.0f);
  EXPECT_FLOAT_EQ(d.chunkOverlap, 0.0f);

  // Every value here differs from its default and from every other argument, so swapping any two
  // constructor parameters would fail one of the checks below.
  const DiarizerConfig c(0.6f, 0.5f, 1.5f, 0.25f, 3, 5.0f, true, 8.0f, 2.0f);
  EXPECT_FLOAT_EQ(c.clusteringThreshold, 0.6f);
  EXPECT_FLOAT_EQ(c.minSpeechDuration, 0.5f);
  EXPECT_FLOAT_EQ(c.minEmbeddingUpdateDuration, 1.5f);
  EXPECT_FLOAT_EQ(c.minSilenceGap, 0.25f);
  EXPECT_EQ(c.numClusters, 3);
  EXPECT_FLOAT_EQ(c.minActiveFramesCount, 5.0f);
  EXPECT_TRUE(c.debugMode);
  EXPECT_FLOAT_EQ(c.chunkDuration, 8.0f);
  EXPECT_FLOAT_EQ(c.chunkOverlap, 2.0f);
}

TEST(TimedSpeakerSegment, FreshIdentityAndDuration) {
  // Two segments built from identical arguments get different ids, so identity comes from
  // construction and not from content.
  const TimedSpeakerSegment a("S1", {0.5f, 0.5f}, 2.5f, 4.0f, 0.9f);
  const TimedSpeakerSegment b("S1", {0.5f, 0.5f}, 2.5f, 4.0f, 0.9f);
  EXPECT_FALSE(a.id() == b.id());
  EXPECT_EQ(a.speakerId(), "S1");
  EXPECT_EQ(a.embedding(), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_FLOAT_EQ(a.qualityScore(), 0.9f);
  EXPECT_FLOAT_EQ(a.durationSeconds(), 1.5f);
  // Duration is end minus start with no clamp, so reversed times give a negative length of -1.5.
  EXPECT_FLOAT_EQ(TimedSpeakerSegment("S1", {}, 4.0f, 2.5f, 0).durationSeconds(), -1.5f);

  // The segment is copied into the aggregate. Its id still equals the original's, so copies keep
  // their identity.
  const DiarizationResult result{{a}, std::map<std::string, std::vector<float>>{{"S1", {1.0f}}}, std::nullopt,
                                 std::nullopt};
  EXPECT_EQ(result.segments.size(), 1u);
  EXPECT_TRUE(result.segments[0].id() == a.id());
  EXPECT_EQ(result.speakerDatabase->at("S1"), std::vector<float>{1.0f});
  EXPECT_FALSE(result.chunkEmbeddings.has_value());
}

TEST(ChunkEmbedding, JsonRoundTripWritesEveryKeyInOrder) {
  const ChunkEmbedding e = sampleChunkEmbedding();
  const Json json = e.toJson();
  std::vector<std::string> keys;
  // Collects the keys in iteration order. The whole order is compared, not only the set of keys.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"speakerId", "chunkIndex", "speakerIndex", "startTimeSeconds",
                                            "endTimeSeconds", "embedding256", "rho128"}));
  // Through text, as a file would carry it.
  const ChunkEmbedding back = ChunkEmbedding::fromJson(Json::parse(json.dump()));
  EXPECT_EQ(back.speakerId, e.speakerId);
  EXPECT_EQ(back.chunkIndex, e.chunkIndex);
  EXPECT_EQ(back.speakerIndex, e.speakerIndex);
  EXPECT_EQ(back.startTimeSeconds, e.startTimeSeconds);
  EXPECT_EQ(back.endTimeSeconds, e.endTimeSeconds);
  EXPECT_EQ(back.embedding256, e.embedding256);
  EXPECT_EQ(back.rho128, e.rho128);
}

TEST(ChunkEmbedding, MissingOrMistypedKeysFail) {
  const Json full = sampleChunkEmbedding().toJson();
  // Each of the seven keys is removed in turn; none is optional.
  for (const char* key : {"speakerId", "chunkIndex", "speakerIndex", "startTimeSeconds", "endTimeSeconds",
                          "embedding256", "rho128"}) {
    Json missing = full;
    missing.erase(key);
    EXPECT_THROW(ChunkEmbedding::fromJson(missing), platform::json::DecodingError) << key;
  }
  // One bad value per case: a number for a string, a string, a fraction or 1e30 for an integer,
  // 2^63 (one past the largest int64_t), a string element in a number array, and a scalar where an
  // array belongs.
  const std::vector<std::pair<const char*, Json>> wrong = {
      {"speakerId", 3}, {"chunkIndex", "7"}, {"chunkIndex", 1.5}, {"chunkIndex", 1e30},
      {"speakerIndex", 9223372036854775808ull}, {"startTimeSeconds", "0"},
      {"embedding256", Json::array({"x"})}, {"rho128", 1.0}};
  for (const auto& [key, value] : wrong) {
    Json bad = full;
    bad[key] = value;
    EXPECT_THROW(ChunkEmbedding::fromJson(bad), platform::json::DecodingError) << key << " = " << value.dump();
  }
  // A top-level array is refused as well, not only a malformed object.
  EXPECT_THROW(ChunkEmbedding::fromJson(Json::array()), platform::json::DecodingError);
}

TEST(PipelineTimings, TotalsPercentagesAndBottleneck) {
  // Stage times 1, 2, 3, 4, 5, 5. The processing total of 20 is the sum of all six, and the
  // inference total of 12 is a partial sum. Each share is its time over 20 times 100, for example
  // 1 / 20 × 100 = 5.
  const PipelineTimings t(1, 2, 3, 4, 5, 5);
  EXPECT_DOUBLE_EQ(t.totalInferenceSeconds(), 12);
  EXPECT_DOUBLE_EQ(t.totalProcessingSeconds(), 20);
  const auto shares = t.stagePercentages();
  ASSERT_EQ(shares.size(), 6u);
  EXPECT_DOUBLE_EQ(shares.at("Model Compilation"), 5);
  EXPECT_DOUBLE_EQ(shares.at("Audio Loading"), 10);
  EXPECT_DOUBLE_EQ(shares.at("Segmentation"), 15);
  EXPECT_DOUBLE_EQ(shares.at("Embedding Extraction"), 20);
  EXPECT_DOUBLE_EQ(shares.at("Speaker Clustering"), 25);
  EXPECT_DOUBLE_EQ(shares.at("Post Processing"), 25);
  // A tie goes to the earlier stage.
  EXPECT_EQ(t.bottleneckStage(), "Speaker Clustering");
}

TEST(PipelineTimings, BottleneckAndPercentageEdgeCases) {
  // One row per case: the six stage times, the stage expected as bottleneck, and whether any
  // percentages should be produced.
  struct Case {
    std::vector<double> times;
    std::string bottleneck;
    bool percentages;
  };
  // These rows expect no percentages when the processing total is zero, negative or NaN. The
  // bottleneck rows fit a scan from the first stage that switches only on a strictly larger time.
  // That is why all zeros or all twos keep the first stage, and why the negative row picks
  // Segmentation, the first 0.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0, 0}, "Model Compilation", false},
      {{-1, -2, 0, 0, 0, 0}, "Segmentation", false},
      {{kResultNaN, 9, 9, 9, 9, 9}, "Model Compilation", false},  // a NaN first time is never replaced
      {{1, kResultNaN, 3, 2, 0, 0}, "Segmentation", false},       // a NaN never takes over
      {{0, 0, 0, 0, 0, 7}, "Post Processing", true},
      {{2, 2, 2, 2, 2, 2}, "Model Compilation", true},
  };
  for (const auto& c : cases) {
    const PipelineTimings t(c.times[0], c.times[1], c.times[2], c.times[3], c.times[4], c.times[5]);
    EXPECT_EQ(t.bottleneckStage(), c.bottleneck);
    EXPECT_EQ(t.stagePercentages().empty(), !c.percentages) << c.bottleneck;
  }
}

TEST(PipelineTimings, DecodedTotalsAreKeptAsStored) {
  // Stage times 1 to 6: the processing total is 21, and the inference total is again a partial
  // sum, 12.
  Json json = PipelineTimings(1, 2, 3, 4, 5, 6).toJson();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"modelCompilationSeconds", "audioLoadingSeconds", "segmentationSeconds",
                                            "embeddingExtractionSeconds", "speakerClusteringSeconds",
                                            "postProcessingSeconds", "totalInferenceSeconds",
                                            "totalProcessingSeconds"}));
  EXPECT_EQ(json["totalInferenceSeconds"].get<double>(), 12);
  EXPECT_EQ(json["totalProcessingSeconds"].get<double>(), 21);

  // The stored totals are edited before decoding. Reading them back unchanged shows fromJson keeps
  // the totals as written rather than recomputing them. The stored 0 processing total then empties
  // the percentages, and re-encoding gives back the edited JSON exactly.
  json["totalInferenceSeconds"] = 100.5;
  json["totalProcessingSeconds"] = 0;
  const PipelineTimings decoded = PipelineTimings::fromJson(Json::parse(json.dump()));
  EXPECT_DOUBLE_EQ(decoded.modelCompilationSeconds(), 1);
  EXPECT_DOUBLE_EQ(decoded.postProcessingSeconds(), 6);
  EXPECT_DOUBLE_EQ(decoded.totalInferenceSeconds(), 100.5);
  EXPECT_DOUBLE_EQ(decoded.totalProcessingSeconds(), 0);
  EXPECT_TRUE(decoded.stagePercentages().empty());
  const Json again = decoded.toJson();
  EXPECT_EQ(again, json);

  // All eight keys, the two totals included, are required and must be numbers. A missing key or
  // the string "1" fails each one.
  for (auto it = json.begin(); it != json.end(); ++it) {
    Json missing = json;
    missing.erase(it.key());
    EXPECT_THROW(PipelineTimings::fromJson(missing), platform::json::DecodingError) << it.key();
    Json mistyped = json;
    mistyped[it.key()] = "1";
    EXPECT_THROW(PipelineTimings::fromJson(mistyped), platform::json::DecodingError) << it.key();
  }
}

TEST(DiarizerError, EveryCaseDescribesItself) {
  // Each factory case paired with the exact text it must give. processingFailed adds its detail
  // after a fixed prefix, even when the detail is empty.
  const std::vector<std::pair<DiarizerError, std::string>> cases = {
      {DiarizerError::processingFailed("Missing segments output from segmentation model"),
       "Processing failed: Missing segments output from segmentation model"},
      {DiarizerError::processingFailed(""), "Processing failed: "},
      {DiarizerError::notInitialized(), "Diarization system not initialized. Call initialize() first."},
      {DiarizerError::modelDownloadFailed(), "Failed to download required models."},
      {DiarizerError::modelCompilationFailed(), "Failed to compile CoreML models."},
      {DiarizerError::embeddingExtractionFailed(), "Failed to extract speaker embedding from audio."},
      {DiarizerError::invalidAudioData(), "Invalid audio data provided."},
      {DiarizerError::memoryAllocationFailed(), "Failed to allocate ANE-aligned memory."},
      {DiarizerError::invalidArrayBounds(), "Array bounds exceeded for zero-copy view."},
  };
  // what() must give the same text as errorDescription().
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.errorDescription(), text);
    EXPECT_STREQ(error.what(), text.c_str());
  }
  // description() wraps the detail in quotes and escapes its inner quotes with backslashes. A case
  // with no payload is described by its bare name.
  const auto failed = DiarizerError::processingFailed("a \"b\"");
  EXPECT_EQ(failed.errorCase(), DiarizerError::Case::processingFailed);
  EXPECT_EQ(failed.detail(), "a \"b\"");
  EXPECT_EQ(failed.description(), "processingFailed(\"a \\\"b\\\"\")");
  EXPECT_EQ(DiarizerError::notInitialized().description(), "notInitialized");
  EXPECT_EQ(DiarizerError::invalidAudioData().errorCase(), DiarizerError::Case::invalidAudioData);
}

TEST(DiarizerTimelineError, TextsNameTheListAndTheCounts) {
  // Both texts give the list length first and then the speaker count, and description() gives them
  // in the same order.
  const auto f = DiarizerTimelineError::misalignedFinalizedPredictions(3, 2);
  EXPECT_EQ(f.errorDescription(), "The number of finalized predictions (3) isn't a multiple of the speaker count (2).");
  EXPECT_EQ(f.description(), "misalignedFinalizedPredictions(3, 2)");
  const auto t = DiarizerTimelineError::misalignedTentativePredictions(10, 4);
  EXPECT_EQ(t.errorDescription(), "The number of tentative predictions (10) isn't a multiple of the speaker count (4).");
  EXPECT_EQ(t.errorCase(), DiarizerTimelineError::Case::misalignedTentativePredictions);
  EXPECT_EQ(t.length(), 10);
  EXPECT_EQ(t.numSpeakers(), 4);
}

TEST(ModelPathsAndAudioValidation, CarryTheirValues) {
  // Paths are filesystem paths, so filename() returns the last component.
  const ModelPaths paths{"/m/pyannote_segmentation.mlmodelc", "/m/wespeaker_v2.mlmodelc"};
  EXPECT_EQ(paths.segmentationPath.filename(), "pyannote_segmentation.mlmodelc");
  EXPECT_EQ(paths.embeddingPath.filename(), "wespeaker_v2.mlmodelc");
  // A plain carrier: it holds exactly the validity flag, duration and issue list it is given.
  const AudioValidationResult v{false, 0.5f, {"too short"}};
  EXPECT_FALSE(v.isValid);
  EXPECT_FLOAT_EQ(v.durationSeconds, 0.5f);
  EXPECT_EQ(v.issues, std::vector<std::string>{"too short"});
}

/*
 * Builds the diarization pipeline's result types, reports on them, and converts them to and from
 * JSON. Chunk embeddings and pipeline timings write their fields under fixed keys and read them
 * back through the platform JSON helpers, which throw DecodingError for missing or mistyped
 * values. PipelineTimings derives inference and processing totals from its six stage times at
 * construction. Its percentage and bottleneck reports pair those times with kStageNames by
 * position, so both lists must keep the same order.
 */
#include "Sonavek/Diarizer/Core/DiarizationResult.hpp"

#include "Platform/Core/JsonDecoding.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace sonavek {

namespace {

using platform::Json;
using platform::json::DecodingError;

// Accepts only an object with the key present and not null. A JSON null counts as missing and
// throws keyNotFound.
const Json& resultRequireKey(const Json& object, const std::string& key) {
  platform::json::requireObject(object);
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) throw DecodingError::keyNotFound(key);
  return *it;
}

// Every element must be a JSON number. It is read as a double and then cast to T, so float targets
// are rounded.
template <typename T>
std::vector<T> resultNumberArray(const Json& object, const std::string& key) {
  const Json& value = resultRequireKey(object, key);
  if (!value.is_array()) throw DecodingError::typeMismatch(key, "array");
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    if (!element.is_number()) throw DecodingError::typeMismatch(key, "number");
    out.push_back(static_cast<T>(element.get<double>()));
  }
  return out;
}

// Writes each value widened to double.
template <typename T>
Json resultArrayOf(const std::vector<T>& values) {
  Json out = Json::array();
  for (T x : values) out.push_back(static_cast<double>(x));
  return out;
}

// The stages in their fixed order, with their names.
constexpr std::array<const char*, 6> kStageNames = {"Model Compilation",    "Audio Loading",
                                                     "Segmentation",         "Embedding Extraction",
                                                     "Speaker Clustering",   "Post Processing"};

}  // namespace

// Every segment gets a fresh random id, so two built from the same values still differ.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                                         float endTimeSeconds, float qualityScore)
    : id_(platform::UUID::random()),
      speakerId_(std::move(speakerId)),
      embedding_(std::move(embedding)),
      startTimeSeconds_(startTimeSeconds),
      endTimeSeconds_(endTimeSeconds),
      qualityScore_(qualityScore) {}

// Writes under the same keys that fromJson requires, so its output reads back.
Json ChunkEmbedding::toJson() const {
  Json out = Json::object();
  out["speakerId"] = speakerId;
  out["chunkIndex"] = chunkIndex;
  out["speakerIndex"] = speakerIndex;
  out["startTimeSeconds"] = startTimeSeconds;
  out["endTimeSeconds"] = endTimeSeconds;
  out["embedding256"] = resultArrayOf(embedding256);
  out["rho128"] = resultArrayOf(rho128);
  return out;
}

ChunkEmbedding ChunkEmbedding::fromJson(const Json& json) {
  ChunkEmbedding e;
  e.speakerId = platform::json::requireString(json, "speakerId");
  e.chunkIndex = platform::json::requireInteger(json, "chunkIndex");
  e.speakerIndex = platform::json::requireInteger(json, "speakerIndex");
  e.startTimeSeconds = platform::json::requireNumber(json, "startTimeSeconds");
  e.endTimeSeconds = platform::json::requireNumber(json, "endTimeSeconds");
  e.embedding256 = resultNumberArray<float>(json, "embedding256");
  e.rho128 = resultNumberArray<double>(json, "rho128");
  return e;
}

// The inference total counts only segmentation, embedding extraction and clustering; the
// processing total counts all six stages. Example: stage times 1 through 6 give inference 12 and
// processing 21.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds_(modelCompilationSeconds),
      audioLoadingSeconds_(audioLoadingSeconds),
      segmentationSeconds_(segmentationSeconds),
      embeddingExtractionSeconds_(embeddingExtractionSeconds),
      speakerClusteringSeconds_(speakerClusteringSeconds),
      postProcessingSeconds_(postProcessingSeconds) {
  totalInferenceSeconds_ = segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds;
  totalProcessingSeconds_ = modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                            embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds;
}

// Each stage's share of the stored processing total, as a percentage keyed by stage name. After
// fromJson that total is whatever the JSON held, not a fresh sum. Example: stage times 1 through 6
// give segmentation 3/21·100 ≈ 14.3.
std::map<std::string, double> PipelineTimings::stagePercentages() const {
  std::map<std::string, double> out;
  // Not above zero includes NaN: no shares of an unknown or empty total.
  if (!(totalProcessingSeconds_ > 0)) return out;
  const std::array<double, 6> times = {modelCompilationSeconds_,    audioLoadingSeconds_,
                                       segmentationSeconds_,        embeddingExtractionSeconds_,
                                       speakerClusteringSeconds_,   postProcessingSeconds_};
  for (size_t i = 0; i < times.size(); ++i) out[kStageNames[i]] = (times[i] / totalProcessingSeconds_) * 100.0;
  return out;
}

// The strict greater-than keeps the earliest stage among equal times, so all-zero times name Model
// Compilation.
std::string PipelineTimings::bottleneckStage() const {
  const std::array<double, 6> times = {modelCompilationSeconds_,    audioLoadingSeconds_,
                                       segmentationSeconds_,        embeddingExtractionSeconds_,
                                       speakerClusteringSeconds_,   postProcessingSeconds_};
  size_t best = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    if (times[i] > times[best]) best = i;
  }
  return kStageNames[best];
}

Json PipelineTimings::toJson() const {
  Json out = Json::object();
  out["modelCompilationSeconds"] = modelCompilationSeconds_;
  out["audioLoadingSeconds"] = audioLoadingSeconds_;
  out["segmentationSeconds"] = segmentationSeconds_;
  out["embeddingExtractionSeconds"] = embeddingExtractionSeconds_;
  out["speakerClusteringSeconds"] = speakerClusteringSeconds_;
  out["postProcessingSeconds"] = postProcessingSeconds_;
  out["totalInferenceSeconds"] = totalInferenceSeconds_;
  out["totalProcessingSeconds"] = totalProcessingSeconds_;
  return out;
}

// Reads both totals as stored instead of recomputing them from the stages, so a round trip through
// toJson keeps them exactly.
PipelineTimings PipelineTimings::fromJson(const Json& json) {
  using platform::json::requireNumber;
  PipelineTimings t;
  t.modelCompilationSeconds_ = requireNumber(json, "modelCompilationSeconds");
  t.audioLoadingSeconds_ = requireNumber(json, "audioLoadingSeconds");
  t.segmentationSeconds_ = requireNumber(json, "segmentationSeconds");
  t.embeddingExtractionSeconds_ = requireNumber(json, "embeddingExtractionSeconds");
  t.speakerClusteringSeconds_ = requireNumber(json, "speakerClusteringSeconds");
  t.postProcessingSeconds_ = requireNumber(json, "postProcessingSeconds");
  t.totalInferenceSeconds_ = requireNumber(json, "totalInferenceSeconds");
  t.totalProcessingSeconds_ = requireNumber(json, "totalProcessingSeconds");
  return t;
}

}  // namespace sonavek

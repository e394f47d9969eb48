/*
 * Encodes speakers and their history entries as JSON objects and decodes them back. Dates travel
 * as seconds since 2001-01-01T00:00:00Z, converted through nanoseconds. Decoding checks every
 * key's presence and type through the local helpers and throws `DecodingError` on the first
 * problem. Decoded values bypass the normalising constructors, so a round trip keeps embeddings
 * exactly as written.
 */
#include "Platform/Core/JsonDecoding.hpp"
#include "Sonavek/Diarizer/Clustering/Speaker.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

namespace sonavek {

namespace {

using platform::Json;
using platform::json::DecodingError;

// 2001-01-01T00:00:00Z in seconds since the Unix epoch.
constexpr int64_t kReferenceDateUnixSeconds = 978307200;

// A key holding null counts as absent and throws `keyNotFound`, just like a missing key.
const Json& requireKey(const Json& object, const std::string& key) {
  platform::json::requireObject(object);
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) throw DecodingError::keyNotFound(key);
  return *it;
}

std::vector<float> floatArray(const Json& object, const std::string& key) {
  const Json& value = requireKey(object, key);
  if (!value.is_array()) throw DecodingError::typeMismatch(key, "array");
  std::vector<float> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    if (!element.is_number()) throw DecodingError::typeMismatch(key, "number");
    // Numbers are read as double and narrowed to float, so precision beyond float is lost.
    out.push_back(static_cast<float>(element.get<double>()));
  }
  return out;
}

SpeakerDate requireDate(const Json& object, const std::string& key) {
  const double seconds = platform::json::requireNumber(object, key);
  auto date = dateFromSecondsSinceReferenceDate(seconds);
  // A date the clock cannot hold, such as a huge or infinite number, throws `dataCorrupted` with
  // the key's name.
  if (!date) throw DecodingError::dataCorrupted("date out of range for key " + key);
  return *date;
}

Json arrayOf(const std::vector<float>& v) {
  Json out = Json::array();
  for (float x : v) out.push_back(static_cast<double>(x));
  return out;
}

}  // namespace

double secondsSinceReferenceDate(SpeakerDate date) {
  using namespace std::chrono;
  const auto sinceUnix = duration_cast<nanoseconds>(date.time_since_epoch());
  // The offset is subtracted in whole nanoseconds before dividing. For example, Unix second
  // 978307260 gives 60.0.
  return static_cast<double>(sinceUnix.count() - kReferenceDateUnixSeconds * 1'000'000'000) / 1e9;
}

std::optional<SpeakerDate> dateFromSecondsSinceReferenceDate(double seconds) {
  using namespace std::chrono;
  // Seconds 0 become 978307200e9 nanoseconds, well within range. Rounding picks the nearest
  // nanosecond.
  const double unixNanos = std::round((seconds + double(kReferenceDateUnixSeconds)) * 1e9);
  // The clock counts in a 64-bit integer; a date it cannot hold is refused
  // rather than converted with an undefined result.
  if (!std::isfinite(unixNanos) || unixNanos < -9.2e18 || unixNanos > 9.2e18) return std::nullopt;
  const nanoseconds ns(static_cast<int64_t>(unixNanos));
  return SpeakerDate(duration_cast<SpeakerDate::duration>(ns));
}

Json RawEmbedding::toJson() const {
  Json out = Json::object();
  out["segmentId"] = segmentId.uuidString();
  out["embedding"] = arrayOf(embedding);
  out["timestamp"] = secondsSinceReferenceDate(timestamp);
  return out;
}

RawEmbedding RawEmbedding::fromJson(const Json& json) {
  const std::string idText = platform::json::requireString(json, "segmentId");
  auto id = platform::UUID::parse(idText);
  // Decoding stops at the first bad field, in key order: segmentId, then embedding, then
  // timestamp.
  if (!id) throw DecodingError::dataCorrupted("Attempted to decode UUID from invalid UUID string.");
  auto embedding = floatArray(json, "embedding");
  const SpeakerDate timestamp = requireDate(json, "timestamp");
  // The `Stored` constructor keeps the embedding as read instead of normalising it again.
  return RawEmbedding(Stored{}, *id, std::move(embedding), timestamp);
}

Json Speaker::toJson() const {
  Json out = Json::object();
  out["id"] = id_;
  out["name"] = name;
  out["currentEmbedding"] = arrayOf(currentEmbedding);
  // Duration is written as a double and read back as a float, so a float survives the trip
  // unchanged.
  out["duration"] = static_cast<double>(duration);
  out["createdAt"] = secondsSinceReferenceDate(createdAt);
  out["updatedAt"] = secondsSinceReferenceDate(updatedAt);
  out["updateCount"] = updateCount;
  Json raws = Json::array();
  for (const auto& entry : rawEmbeddings) raws.push_back(entry.toJson());
  out["rawEmbeddings"] = std::move(raws);
  out["isPermanent"] = isPermanent;
  return out;
}

Speaker Speaker::fromJson(const Json& json) {
  // The private default constructor sets no random id or clock dates; every field is then filled
  // from the JSON.
  Speaker s;
  s.id_ = platform::json::requireString(json, "id");
  s.name = platform::json::requireString(json, "name");
  s.currentEmbedding = floatArray(json, "currentEmbedding");
  s.duration = static_cast<float>(platform::json::requireNumber(json, "duration"));
  s.createdAt = requireDate(json, "createdAt");
  s.updatedAt = requireDate(json, "updatedAt");
  // updateCount must be an integer; a fractional number is left to `requireInteger` to handle.
  s.updateCount = platform::json::requireInteger(json, "updateCount");
  const Json& raws = requireKey(json, "rawEmbeddings");
  if (!raws.is_array()) throw DecodingError::typeMismatch("rawEmbeddings", "array");
  // Each history entry is decoded in order; the 50-entry limit is not applied here, so a stored
  // list of any length is kept.
  for (const Json& entry : raws) s.rawEmbeddings.push_back(RawEmbedding::fromJson(entry));
  s.isPermanent = platform::json::requireBool(json, "isPermanent");
  return s;
}

}  // namespace sonavek

#pragma once

#include "Platform/Core/Clock.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Core/UUID.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonavek {

using SpeakerDate = platform::WallClock::time_point;

struct SendableSpeaker;

/// One segment's embedding in a speaker's history.
struct RawEmbedding {
  platform::UUID segmentId;
  std::vector<float> embedding;
  SpeakerDate timestamp;

  /// Stores the embedding L2-normalised.
  RawEmbedding(platform::UUID segmentId, const std::vector<float>& embedding, SpeakerDate timestamp);

  /// Keys "segmentId", "embedding", "timestamp", in that order; dates as
  /// seconds since 2001-01-01T00:00:00Z.
  platform::Json toJson() const;
  /// Every key required; values kept exactly as read (no normalisation).
  /// Throws `platform::json::DecodingError`.
  static RawEmbedding fromJson(const platform::Json& json);

 private:
  struct Stored {};
  RawEmbedding(Stored, platform::UUID segmentId, std::vector<float> embedding, SpeakerDate timestamp);
};

/// A known voice: identity, display name, main embedding, speech time, a
/// bounded history of segment embeddings, counters, dates and a permanence
/// flag. Equal (and hashed) by id alone.
class Speaker {
 public:
  /// How many history entries additions keep.
  static constexpr size_t maxRawEmbeddings = 50;

  /// Without an id a random UUID text is used; without a name, the id. The
  /// embedding is stored L2-normalised; absent dates are now.
  Speaker(std::optional<std::string> id, std::optional<std::string> name, const std::vector<float>& currentEmbedding,
          float duration = 0, std::optional<SpeakerDate> createdAt = std::nullopt,
          std::optional<SpeakerDate> updatedAt = std::nullopt, bool isPermanent = false);

  const std::string& id() const { return id_; }

  std::string name;
  std::vector<float> currentEmbedding;
  float duration = 0;
  SpeakerDate createdAt;
  SpeakerDate updatedAt;
  int64_t updateCount = 1;
  std::vector<RawEmbedding> rawEmbeddings;
  bool isPermanent = false;

  /// Ignores an entry whose sum of squares is not above 0.01; otherwise
  /// drops the front entry at 50 or more, appends and recomputes the main
  /// embedding.
  void addRawEmbedding(const RawEmbedding& entry);
  /// Adds the normalised embedding to the history, then blends the
  /// recomputed main embedding (weight alpha) with it (weight 1 − alpha);
  /// adds the duration, bumps the count and the update time. Ignores an
  /// embedding whose sum of squares is not above 0.01.
  void updateMainEmbedding(float duration, const std::vector<float>& embedding, platform::UUID segmentId, float alpha);
  /// The normalised mean of the history entries that have the first entry's
  /// length; nothing changes when the history or its first entry is empty.
  void recalculateMainEmbedding();
  /// Removes the first entry of that segment and recomputes.
  std::optional<RawEmbedding> removeRawEmbedding(platform::UUID segmentId);
  /// Absorbs `other`'s history (the 50 newest, newest first, when the two
  /// together hold more), duration and update count; takes `keepName` as
  /// name when given.
  void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

  SendableSpeaker toSendable() const;

  /// Keys in field order: "id", "name", "currentEmbedding", "duration",
  /// "createdAt", "updatedAt", "updateCount", "rawEmbeddings", "isPermanent".
  platform::Json toJson() const;
  /// Every key required; values kept exactly as read. Throws
  /// `platform::json::DecodingError`.
  static Speaker fromJson(const platform::Json& json);

  friend bool operator==(const Speaker& a, const Speaker& b) { return a.id_ == b.id_; }

 private:
  Speaker() = default;
  std::string id_;
};

/// A read-only summary of a speaker with a numeric id and no history.
struct SendableSpeaker {
  int64_t id = 0;
  std::string name;
  float duration = 0;
  std::vector<float> mainEmbedding;
  SpeakerDate createdAt;
  SpeakerDate updatedAt;

  SendableSpeaker(int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                  SpeakerDate createdAt, SpeakerDate updatedAt);
  explicit SendableSpeaker(const Speaker& speaker);

  /// `name`, or "Speaker #<id>" when the name is empty.
  std::string label() const;

  /// The value of a numeric id text (optional sign, decimal digits, within
  /// 64 bits), else the magnitude of a hash of the text that is stable
  /// across runs.
  static int64_t numericId(const std::string& idText);
  /// |h|, with the one value that has no positive counterpart mapped to the
  /// largest 64-bit value.
  static int64_t hashMagnitude(int64_t h);

  friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
    return a.id == b.id && a.name == b.name;
  }
};

/// How a list of known speakers is loaded into the speaker database.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

/// Dates in encoded records: seconds since 2001-01-01T00:00:00Z.
double secondsSinceReferenceDate(SpeakerDate date);
/// Absent when the value is not finite or lies outside the clock's range.
std::optional<SpeakerDate> dateFromSecondsSinceReferenceDate(double seconds);

}  // namespace sonavek

template <>
struct std::hash<sonavek::Speaker> {
  size_t operator()(const sonavek::Speaker& s) const noexcept { return std::hash<std::string>{}(s.id()); }
};
template <>
struct std::hash<sonavek::SendableSpeaker> {
  size_t operator()(const sonavek::SendableSpeaker& s) const noexcept { return std::hash<int64_t>{}(s.id); }
};

/*
 * Keeps a speaker's main embedding in step with a bounded history of segment embeddings.
 * Additions, removals and merges all change the history and then call `recalculateMainEmbedding`,
 * which averages the history and stamps `updatedAt`. `updateMainEmbedding` adds to the history
 * first and then blends its new mean with the incoming vector. `SendableSpeaker` copies the
 * summary fields and derives a numeric id from the text id.
 */
#include "Sonavek/Diarizer/Clustering/Speaker.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/DSP/VDSPOperations.hpp"
#include "Platform/DSP/Vector.hpp"

#include <algorithm>
#include <limits>

namespace sonavek {

using platform::dsp::VDSPOperations;

namespace {

// An L2-normalised embedding has a sum of squares of 1, so this cut-off refuses near-zero vectors.
constexpr float kMinEnergy = 0.01f;

float sumOfSquares(const std::vector<float>& v) { return platform::dsp::sumOfSquares(v.data(), v.size()); }

/// Counts read from outside may be anywhere in the 64-bit range; their sum
/// stops at the ends instead of wrapping.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // The sign of b chooses the end it stops at: max + 1 gives max, and min + (−1) gives min.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

}  // namespace

RawEmbedding::RawEmbedding(platform::UUID segmentId, const std::vector<float>& embedding, SpeakerDate timestamp)
    : segmentId(segmentId), embedding(VDSPOperations::l2Normalize(embedding)), timestamp(timestamp) {}

RawEmbedding::RawEmbedding(Stored, platform::UUID segmentId, std::vector<float> embedding, SpeakerDate timestamp)
    : segmentId(segmentId), embedding(std::move(embedding)), timestamp(timestamp) {}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& currentEmbedding, float duration, std::optional<SpeakerDate> createdAt,
                 std::optional<SpeakerDate> updatedAt, bool isPermanent)
    : isPermanent(isPermanent) {
  // One reading of the clock serves both dates, so a new speaker without dates has equal created
  // and updated times.
  const SpeakerDate now = platform::WallClock::now();
  id_ = id ? *id : platform::uuidString();
  // The name falls back to `id_` after the id is chosen, so it copies a generated UUID text too.
  this->name = name ? *name : id_;
  this->currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
  this->duration = duration;
  this->createdAt = createdAt.value_or(now);
  this->updatedAt = updatedAt.value_or(now);
}

void Speaker::addRawEmbedding(const RawEmbedding& entry) {
  // `!(x > t)` also turns away a NaN energy.
  if (!(sumOfSquares(entry.embedding) > kMinEnergy)) return;
  // Removing the front drops the oldest appended entry, so the history never exceeds 50.
  if (rawEmbeddings.size() >= maxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
  rawEmbeddings.push_back(entry);
  recalculateMainEmbedding();
}

void Speaker::updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding,
                                  platform::UUID segmentId, float alpha) {
  // A refused embedding leaves duration, count and update time untouched.
  if (!(sumOfSquares(embedding) > kMinEnergy)) return;
  const std::vector<float> n = VDSPOperations::l2Normalize(embedding);
  addRawEmbedding(RawEmbedding(segmentId, n, platform::WallClock::now()));
  // `addRawEmbedding` has already replaced `currentEmbedding` with the history mean, so the blend
  // mixes that mean with the new vector. With alpha 0.9, each component is 0.9·mean + 0.1·new. On
  // a length mismatch, the mean stays unblended.
  if (currentEmbedding.size() == n.size()) {
    std::vector<float> blended(n.size());
    for (size_t i = 0; i < n.size(); ++i) blended[i] = alpha * currentEmbedding[i] + (1 - alpha) * n[i];
    currentEmbedding = VDSPOperations::l2Normalize(blended);
  }
  duration += segmentDuration;
  updatedAt = platform::WallClock::now();
  updateCount = saturatingAdd(updateCount, 1);
}

void Speaker::recalculateMainEmbedding() {
  // Empty history leaves `currentEmbedding` and `updatedAt` as they were; this happens, for
  // example, after removing the last entry.
  if (rawEmbeddings.empty() || rawEmbeddings.front().embedding.empty()) return;
  const size_t d = rawEmbeddings.front().embedding.size();
  std::vector<float> total(d, 0.0f);
  size_t count = 0;
  for (const auto& entry : rawEmbeddings) {
    // Entries of another length are skipped. The first entry always matches, so `count` is at
    // least 1 and the division below is defined.
    if (entry.embedding.size() != d) continue;
    platform::dsp::add(total.data(), entry.embedding.data(), total.data(), d);
    ++count;
  }
  for (float& x : total) x /= static_cast<float>(count);
  currentEmbedding = VDSPOperations::l2Normalize(total);
  updatedAt = platform::WallClock::now();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(platform::UUID segmentId) {
  auto it = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                         [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
  if (it == rawEmbeddings.end()) return std::nullopt;
  // The entry is copied before `erase` invalidates the iterator.
  RawEmbedding removed = *it;
  rawEmbeddings.erase(it);
  recalculateMainEmbedding();
  return removed;
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  std::vector<RawEmbedding> combined = rawEmbeddings;
  combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
  if (combined.size() > maxRawEmbeddings) {
    std::stable_sort(combined.begin(), combined.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    combined.erase(combined.begin() + maxRawEmbeddings, combined.end());
  }
  rawEmbeddings = std::move(combined);
  duration += other.duration;
  if (keepName) name = *keepName;
  recalculateMainEmbedding();
  updatedAt = platform::WallClock::now();
  // Saturation keeps the combined count from wrapping when either count is near the 64-bit limit.
  updateCount = saturatingAdd(updateCount, other.updateCount);
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

// MARK: - SendableSpeaker

SendableSpeaker::SendableSpeaker(int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 SpeakerDate createdAt, SpeakerDate updatedAt)
    : id(id),
      name(std::move(name)),
      duration(duration),
      mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(numericId(speaker.id()), speaker.name, speaker.duration, speaker.currentEmbedding,
                      speaker.createdAt, speaker.updatedAt) {}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

int64_t SendableSpeaker::numericId(const std::string& idText) {
  // A numeric text keeps its value and sign, so "-7" gives −7. Other text hashes to a value that
  // is never negative.
  if (auto n = platform::numtext::parseInteger(idText)) return *n;
  // FNV-1a: the same number for the same text in every run.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : idText) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return hashMagnitude(static_cast<int64_t>(h));
}

int64_t SendableSpeaker::hashMagnitude(int64_t h) {
  // −2^63 has no positive counterpart in int64, so negating it would overflow.
  if (h == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  return h < 0 ? -h : h;
}

}  // namespace sonavek

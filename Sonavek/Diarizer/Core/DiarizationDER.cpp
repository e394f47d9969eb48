/*
 * Computes a frame-level diarization error rate by rasterising reference and hypothesis turns onto
 * one shared grid of frameStep-second frames, with one flag per frame and speaker. Hypothesis
 * speakers are matched one-to-one with reference speakers by the Hungarian solver, on a cost that
 * falls as shared frames rise. collarMask excuses the frames around each reference boundary. Every
 * scored frame adds misses, false alarms and confusions from its speaker counts, and the frame
 * totals are turned back into seconds. Invalid settings, oversized grids and allocation failure
 * all give the default result.
 */
#include "Sonavek/Diarizer/Core/DiarizationDER.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <unordered_map>

namespace sonavek {

namespace {

// Above this many frame flags (rasters and mask together) the grid is
// refused: a stray end time of years at a 10 ms step must not take the
// machine's memory.
constexpr double kMaxGridCells = 1073741824.0;  // 2^30

// The shortest-augmenting-path method's stand-in for infinity.
constexpr int64_t kAssignmentInfinity = 2305843009213693951;  // 2^61 - 1

// A frame number computed in double precision, clipped to [0, numFrames];
// NaN clips to 0.
int64_t derClipFrame(double frame, int64_t numFrames) {
  if (!(frame > 0)) return 0;
  // Values at or past numFrames are clipped before the cast, so the cast only sees in-range
  // values.
  if (frame >= static_cast<double>(numFrames)) return numFrames;
  return static_cast<int64_t>(frame);
}

// The nearest frame of a time; halfway goes to the lower frame.
int64_t derFrameOfTime(double t, double frameStep, int64_t numFrames) {
  // Example with step 0.5: t=0.75 gives 1.5 − 0.5 = 1, so frame 1; t=0.8 gives 1.1, which rounds
  // up to frame 2.
  return derClipFrame(std::ceil(t / frameStep - 0.5), numFrames);
}

// Gives each distinct label an index in first-seen order; labels[i] is the label with index i.
struct DerSpeakerTable {
  std::vector<std::string> labels;
  std::unordered_map<std::string, size_t> index;

  size_t add(const std::string& label) {
    // emplace leaves an existing entry alone, so a repeated label returns its first index.
    auto [it, inserted] = index.emplace(label, labels.size());
    if (inserted) labels.push_back(label);
    return it->second;
  }
};

}  // namespace

// Each reference boundary t unscores the frames from floor((t − collar/2)/step) up to, but not
// including, ceil((t + collar/2)/step). Example: step 0.1, collar 0.5 and t=1.0 unscore frames 7
// through 12. Segments whose start is not before their end are ignored. A zero or NaN collar
// leaves every frame scored.
std::vector<uint8_t> DiarizationDER::collarMask(const std::vector<DERSpeakerSegment>& ref, int64_t numFrames,
                                                double frameStep, double collar) {
  std::vector<uint8_t> mask(static_cast<size_t>(std::max<int64_t>(numFrames, 0)), 1);
  if (!(collar > 0)) return mask;
  const double half = collar * 0.5;
  auto unscore = [&](double t) {
    const int64_t lo = derClipFrame(std::floor((t - half) / frameStep), numFrames);
    const int64_t hi = derClipFrame(std::ceil((half + t) / frameStep), numFrames);
    for (int64_t f = lo; f < hi; ++f) mask[static_cast<size_t>(f)] = 0;
  };
  for (const auto& segment : ref) {
    if (!(segment.start < segment.end)) continue;
    unscore(segment.start);
    unscore(segment.end);
  }
  return mask;
}

// Uses 1-based arrays with index 0 as a dummy column. p[j] is the row matched to column j, u and v
// are the row and column potentials, minv is the cheapest reduced cost reaching each column, and
// way is the previous column on that path. Each outer pass adds row i by growing a path from the
// dummy column until it reaches a free column, then shifts the matches along that path. The work
// is O(n³).
std::vector<int64_t> DiarizationDER::Hungarian::solve(const std::vector<int64_t>& costSquare, int64_t n) {
  if (n <= 0) return {};
  const size_t size = static_cast<size_t>(n) + 1;
  std::vector<int64_t> u(size, 0), v(size, 0), minv(size, 0);
  std::vector<size_t> p(size, 0), way(size, 0);
  std::vector<bool> used(size, false);
  auto cost = [&](size_t row, size_t column) { return costSquare[(row - 1) * static_cast<size_t>(n) + (column - 1)]; };

  for (size_t i = 1; i < size; ++i) {
    p[0] = i;
    size_t j0 = 0;
    // Reset for every row: no column has been reached yet, at any cost.
    std::fill(minv.begin(), minv.end(), kAssignmentInfinity);
    std::fill(used.begin(), used.end(), false);
    do {
      used[j0] = true;
      const size_t i0 = p[j0];
      int64_t delta = kAssignmentInfinity;
      size_t j1 = 0;
      for (size_t j = 1; j < size; ++j) {
        if (used[j]) continue;
        const int64_t cur = cost(i0, j) - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      // Shifting the potentials by delta keeps every reduced cost non-negative and makes column j1
      // reachable at zero reduced cost.
      for (size_t j = 0; j < size; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    // Walks way back from the free column to the dummy, moving each column's row one step along
    // the path.
    do {
      const size_t j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }

  // Converts back to 0-based indices: assignment[row] is that row's column.
  std::vector<int64_t> assignment(static_cast<size_t>(n), -1);
  for (size_t j = 1; j < size; ++j) {
    if (p[j] != 0) assignment[p[j] - 1] = static_cast<int64_t>(j) - 1;
  }
  return assignment;
}

// Example: step 0.5, collar 0, ref A over 0–2, hyp X over 0–1.5 and Y over 1.5–2. A covers frames
// 0–3, X covers 0–2 and Y covers 3. X gets A, and Y gets only a padding column, so it stays
// unmatched. Frame 3 is a confusion, giving confusion 0.5 s, reference speech 2 s and a DER of
// 0.25.
DERResult DiarizationDER::compute(const std::vector<DERSpeakerSegment>& ref,
                                  const std::vector<DERSpeakerSegment>& hyp, double frameStep, double collar) {
  // A NaN frameStep or collar also fails these negated tests.
  if (!(frameStep > 0) || !(collar >= 0)) return {};

  DerSpeakerTable refSpeakers, hypSpeakers;
  double lastEnd = 0;
  // Every label is registered, even one whose segments are all skipped later for start ≥ end, so
  // such a speaker still gets an index and a raster column.
  for (const auto& s : ref) {
    refSpeakers.add(s.speaker);
    if (s.end > lastEnd) lastEnd = s.end;
  }
  for (const auto& s : hyp) {
    hypSpeakers.add(s.speaker);
    if (s.end > lastEnd) lastEnd = s.end;
  }
  const size_t nRef = refSpeakers.labels.size();
  const size_t nHyp = hypSpeakers.labels.size();
  if (nRef == 0 && nHyp == 0) return {};

  // One frame past the last end. Example: lastEnd 2 and step 0.5 give 5 frames.
  const double framesWanted = std::ceil(lastEnd / frameStep) + 1;
  // Counts both rasters plus the mask. The negated form also refuses an infinite or NaN product.
  if (!(framesWanted * static_cast<double>(nRef + nHyp + 1) <= kMaxGridCells)) return {};
  const int64_t numFrames = static_cast<int64_t>(framesWanted);
  const size_t frames = static_cast<size_t>(numFrames);

  // A failed allocation anywhere below yields the default result.
  try {
    std::vector<uint8_t> refActive(frames * nRef, 0), hypActive(frames * nHyp, 0);
    auto mark = [&](const std::vector<DERSpeakerSegment>& segments, const DerSpeakerTable& table,
                    std::vector<uint8_t>& raster) {
      const size_t count = table.labels.size();
      for (const auto& s : segments) {
        if (!(s.start < s.end)) continue;
        // at cannot miss, because every label was added above.
        const size_t speaker = table.index.at(s.speaker);
        const int64_t from = derFrameOfTime(s.start, frameStep, numFrames);
        const int64_t to = derFrameOfTime(s.end, frameStep, numFrames);
        // The rasters are frame-major: speaker s at frame f sits at f·count + s. Frames in [from,
        // to) are marked, so the end frame itself is not.
        for (int64_t f = from; f < to; ++f) raster[static_cast<size_t>(f) * count + speaker] = 1;
      }
    };
    mark(ref, refSpeakers, refActive);
    mark(hyp, hypSpeakers, hypActive);

    // overlap[h·nRef + r] counts the frames where hypothesis h and reference r are both active,
    // collar or not.
    std::vector<int64_t> overlap(nHyp * nRef, 0);
    for (size_t f = 0; f < frames; ++f) {
      for (size_t h = 0; h < nHyp; ++h) {
        if (!hypActive[f * nHyp + h]) continue;
        for (size_t r = 0; r < nRef; ++r) {
          if (refActive[f * nRef + r]) overlap[h * nRef + r] += 1;
        }
      }
    }

    // The matrix is square with side max(nRef, nHyp). Padding cells keep cost most, the same as a
    // real pair with no shared frames.
    const size_t n = std::max(nRef, nHyp);
    const int64_t most = overlap.empty() ? 0 : *std::max_element(overlap.begin(), overlap.end());
    std::vector<int64_t> cost(n * n, most);
    for (size_t h = 0; h < nHyp; ++h) {
      // Minimising most − overlap maximises the total shared frames and keeps every cost
      // non-negative.
      for (size_t r = 0; r < nRef; ++r) cost[h * n + r] = most - overlap[h * nRef + r];
    }
    const std::vector<int64_t> columns = Hungarian::solve(cost, static_cast<int64_t>(n));
    std::vector<int64_t> assigned(nHyp, -1);
    for (size_t h = 0; h < nHyp; ++h) {
      const int64_t r = columns[h];
      // A hypothesis speaker stays unmatched if it got a padding column or a reference speaker
      // with no shared frames.
      if (r >= 0 && static_cast<size_t>(r) < nRef && overlap[h * nRef + static_cast<size_t>(r)] > 0) assigned[h] = r;
    }

    const std::vector<uint8_t> scored = collarMask(ref, numFrames, frameStep, collar);
    int64_t missed = 0, falseAlarms = 0, confused = 0, refFrames = 0;
    for (size_t f = 0; f < frames; ++f) {
      // Excused frames count toward nothing, including reference speech.
      if (!scored[f]) continue;
      int64_t refCount = 0, hypCount = 0, correct = 0;
      for (size_t r = 0; r < nRef; ++r) refCount += refActive[f * nRef + r];
      for (size_t h = 0; h < nHyp; ++h) {
        if (!hypActive[f * nHyp + h]) continue;
        hypCount += 1;
        if (assigned[h] >= 0 && refActive[f * nRef + static_cast<size_t>(assigned[h])]) correct += 1;
      }
      // Per frame, the surplus on either side is missed or false-alarm speech. Of the min(ref,
      // hyp) paired speakers, those not correctly mapped are confusions. Example: two reference
      // speakers and one hypothesis speaker mapped to one of them give miss 1 and confusion 0.
      missed += std::max<int64_t>(0, refCount - hypCount);
      falseAlarms += std::max<int64_t>(0, hypCount - refCount);
      confused += std::min(refCount, hypCount) - correct;
      refFrames += refCount;
    }

    DERResult result;
    // Frame counts become speaker-seconds when multiplied by the step.
    result.confusion = static_cast<double>(confused) * frameStep;
    result.falseAlarm = static_cast<double>(falseAlarms) * frameStep;
    result.miss = static_cast<double>(missed) * frameStep;
    result.totalRefSpeech = static_cast<double>(refFrames) * frameStep;
    result.der = result.totalRefSpeech > 0
                     ? (result.confusion + (result.falseAlarm + result.miss)) / result.totalRefSpeech
                     : 0;
    // Only matched hypothesis speakers appear in the mapping.
    for (size_t h = 0; h < nHyp; ++h) {
      if (assigned[h] >= 0) result.mapping[hypSpeakers.labels[h]] = refSpeakers.labels[static_cast<size_t>(assigned[h])];
    }
    return result;
  } catch (const std::bad_alloc&) {
    return {};
  }
}

}  // namespace sonavek

/*
 * Routes interval begin and end marks from Signposter objects to one process-wide SignpostSink,
 * held in a function-local static shared_ptr behind a function-local static mutex. Each mark
 * copies the shared_ptr under the lock and calls the sink after releasing it, so a sink replaced
 * by setSink during a call stays alive until that call returns. An Interval keeps a pointer to its
 * Signposter, which must outlive it, and sends its end at most once. RecordingSignpostSink stores
 * marks in arrival order under its own lock and checks their balance afterwards.
 */
#include "Platform/System/Signpost.hpp"

#include <algorithm>
#include <utility>

namespace platform::system {

namespace {

// Function-local statics are built on first use, so a mark made during another file's static
// initialisation still finds the lock and the sink.
std::mutex& signpostSinkLock() {
  static std::mutex m;
  return m;
}

std::shared_ptr<SignpostSink>& installedSignpostSink() {
  static std::shared_ptr<SignpostSink> sink;
  return sink;
}

// The copy is returned after the lock is released, so no sink call runs while signpostSinkLock is
// held.
std::shared_ptr<SignpostSink> currentSignpostSink() {
  std::lock_guard lock(signpostSinkLock());
  return installedSignpostSink();
}

}  // namespace

Signposter::Signposter(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

// The counter is shared by every Signposter; relaxed order suffices because only uniqueness
// matters. Counting starts at 1, so the default id value 0 is not handed out.
SignpostID Signposter::makeExclusiveID() const {
  static std::atomic<uint64_t> next{1};
  return SignpostID{next.fetch_add(1, std::memory_order_relaxed)};
}

// The begin is sent only if a sink is installed now; the Interval is returned either way, and its
// end looks the sink up again.
Signposter::Interval Signposter::beginInterval(std::string_view name, SignpostID id) const {
  if (auto sink = currentSignpostSink()) sink->beginInterval(subsystem_, category_, name, id);
  return Interval(this, std::string(name), id);
}

// std::swap puts the new sink in place and leaves the old one in the parameter, which is then
// returned.
std::shared_ptr<SignpostSink> Signposter::setSink(std::shared_ptr<SignpostSink> sink) {
  std::lock_guard lock(signpostSinkLock());
  std::swap(installedSignpostSink(), sink);
  return sink;
}

Signposter::Interval::Interval(const Signposter* owner, std::string name, SignpostID id)
    : owner_(owner), name_(std::move(name)), id_(id) {}

// Nulling the source's owner_ makes its destructor's end() return at once, so only the moved-to
// object sends the end.
Signposter::Interval::Interval(Interval&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)), id_(other.id_) {}

void Signposter::Interval::end() {
  if (!owner_) return;
  // Clearing owner_ first makes any later end(), including the destructor's, a no-op.
  const Signposter* owner = std::exchange(owner_, nullptr);
  // A sink installed while the interval ran still gets the end; the check
  // of balance is the sink's business.
  if (auto sink = currentSignpostSink()) sink->endInterval(owner->subsystem_, owner->category_, name_, id_);
}

void RecordingSignpostSink::beginInterval(const std::string& subsystem, const std::string& category,
                                          std::string_view name, SignpostID id) {
  std::lock_guard lock(lock_);
  marks_.push_back({true, subsystem, category, std::string(name), id});
}

void RecordingSignpostSink::endInterval(const std::string& subsystem, const std::string& category,
                                        std::string_view name, SignpostID id) {
  std::lock_guard lock(lock_);
  marks_.push_back({false, subsystem, category, std::string(name), id});
}

std::vector<RecordingSignpostSink::Mark> RecordingSignpostSink::marks() const {
  std::lock_guard lock(lock_);
  return marks_;
}

size_t RecordingSignpostSink::beganCount(std::string_view name) const {
  std::lock_guard lock(lock_);
  return static_cast<size_t>(
      std::count_if(marks_.begin(), marks_.end(), [&](const Mark& m) { return m.begin && m.name == name; }));
}

// Each end is paired with the earliest still-open begin of the same four fields. Example: begin
// A#1, begin A#1, end A#1 leaves one A#1 open, so false. The pointers into marks_ stay valid
// because the lock is held throughout.
bool RecordingSignpostSink::allIntervalsClosed() const {
  std::lock_guard lock(lock_);
  std::vector<const Mark*> open;
  for (const Mark& m : marks_) {
    if (m.begin) {
      open.push_back(&m);
      continue;
    }
    const auto match = std::find_if(open.begin(), open.end(), [&](const Mark* o) {
      return o->subsystem == m.subsystem && o->category == m.category && o->name == m.name && o->id == m.id;
    });
    if (match == open.end()) return false;
    open.erase(match);
  }
  return open.empty();
}

}  // namespace platform::system

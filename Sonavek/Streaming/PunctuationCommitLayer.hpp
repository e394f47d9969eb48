#pragma once

#include "Platform/Core/Clock.hpp"
#include "Platform/Core/Executor.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

namespace sonavek {

/// Why a commit layer update committed text.
class CommitReason {
 public:
  enum class Kind { punctuation, debounceTimeout, manualCommit, endOfUtterance };

  static CommitReason punctuation(char32_t mark) { return CommitReason(Kind::punctuation, mark); }
  static CommitReason debounceTimeout() { return CommitReason(Kind::debounceTimeout, 0); }
  static CommitReason manualCommit() { return CommitReason(Kind::manualCommit, 0); }
  static CommitReason endOfUtterance() { return CommitReason(Kind::endOfUtterance, 0); }

  Kind kind() const { return kind_; }
  /// The punctuation mark (0 for the other cases).
  char32_t mark() const { return mark_; }
  bool operator==(const CommitReason&) const = default;

 private:
  CommitReason(Kind kind, char32_t mark) : kind_(kind), mark_(mark) {}
  Kind kind_;
  char32_t mark_;
};

/// The state a commit layer operation left.
struct CommitLayerUpdate {
  std::string committedText;
  std::string ghostText;
  /// The committed text followed directly by the ghost text.
  std::string totalText;
  /// Absent for a partial text without a mark and for a reset.
  std::optional<CommitReason> lastCommitReason;
  platform::WallClock::time_point timestamp;
};

/// Splits a streaming hypothesis into committed text (final, only grows)
/// and ghost text (the tentative tail). Text is committed through the last
/// punctuation mark of a partial text, at an end of utterance, on request,
/// or, when `commitOnTimeout`, once no partial text arrived for the debounce
/// time (measured on the injected clock).
///
/// An actor: operations run one at a time under its lock. Every update goes
/// to the update callback, without the lock held, the callbacks starting in
/// the order of the updates; a callback may call the layer. The debounce
/// timer runs on an executor the layer owns; destroying the layer cancels it.
class PunctuationCommitLayer {
 public:
  using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

  /// Throws `std::invalid_argument` for a negative or non-finite timeout.
  PunctuationCommitLayer(double debounceTimeout, std::set<char32_t> punctuationMarks, bool commitOnTimeout,
                         platform::Clock& clock = platform::Clock::system());
  ~PunctuationCommitLayer();
  PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
  PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

  /// `text` is everything after what was committed already.
  CommitLayerUpdate processPartialText(const std::string& text);
  CommitLayerUpdate processEOU();
  CommitLayerUpdate manualCommit();
  void reset();
  void setUpdateCallback(UpdateCallback callback);

  std::string committedText() const;
  std::string ghostText() const;

 private:
  using Lock = std::unique_lock<std::mutex>;
  void invalidateLocked();
  void startTimerLocked();
  void onTimer(uint64_t generation, std::stop_token stop);
  /// Appends the ghost text to the committed text; false when it was empty.
  bool commitGhostLocked();
  CommitLayerUpdate makeUpdateLocked(std::optional<CommitReason> reason) const;
  CommitLayerUpdate commitNow(CommitReason reason);
  /// Hands `update` to the callback in update order, releasing `lock` first.
  void deliver(const CommitLayerUpdate& update, Lock& lock);

  const double debounceTimeout_;
  const std::set<char32_t> punctuationMarks_;
  const bool commitOnTimeout_;
  platform::Clock& clock_;

  mutable std::mutex m_;
  std::string committedText_;
  std::string ghostText_;
  std::optional<std::stop_source> debounceTask_;
  uint64_t debounceGeneration_ = 0;
  UpdateCallback updateCallback_;
  // Delivery order: each update takes a ticket under the lock; a callback
  // starts once every earlier ticket's callback has started.
  uint64_t ticketsIssued_ = 0;
  uint64_t ticketsStarted_ = 0;
  std::condition_variable turn_;

  // Last: joined before the state above goes away.
  platform::Executor executor_{1};
};

}  // namespace sonavek

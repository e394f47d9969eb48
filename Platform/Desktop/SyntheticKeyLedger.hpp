#pragma once

#include "Platform/Core/Clock.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::desktop {

/// The modifier keys (Control, Shift) that the key synthesizer presses and
/// releases itself. On X a synthetic Ctrl+V presses a real Control key; the
/// input watch drops exactly these raw events, in order, so the
/// application's own paste never looks like the user holding Control.
class SyntheticKeyLedger {
 public:
  struct Entry {
    unsigned xKeyCode = 0;
    bool press = false;
    platform::SteadyClock::time_point postedAt;
  };

  /// What one watcher has still to drop.
  class Queue {
   public:
    /// Whether the raw event (`xKeyCode`, `press`) seen at `now` is one the
    /// synthesizer posted; it is then taken off the queue. Entries older than
    /// the expiry are forgotten first (their events never came).
    bool takeIfPosted(unsigned xKeyCode, bool press, platform::SteadyClock::time_point now);
    /// What the watcher runs before new entries are added: it takes in
    /// every event that happened before, so that a user's own press of the
    /// same key just before a paste is not mistaken for ours. Cleared with
    /// `setCatchUp({})` before the watcher goes.
    void setCatchUp(std::function<void()> catchUp);

   private:
    friend class SyntheticKeyLedger;
    std::mutex m_;
    std::deque<Entry> entries_;
    std::mutex catchUpMutex_;
    std::function<void()> catchUp_;
  };

  /// Each watcher subscribes while it runs.
  std::shared_ptr<Queue> subscribe();
  /// Records the modifier events about to be posted, for every watcher.
  void willPost(const std::vector<Entry>& entries);

  static constexpr std::chrono::seconds expiry{2};

 private:
  std::mutex m_;
  std::vector<std::weak_ptr<Queue>> queues_;
};

}  // namespace platform::desktop

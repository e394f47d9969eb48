/*
 * Records key events that the program is about to post, so that each subscriber's Queue can
 * recognise them when they come back. willPost copies the entries into every live queue and
 * forgets subscribers that have gone away. takeIfPosted consumes a matching entry.
 */
#include "Platform/Desktop/SyntheticKeyLedger.hpp"

namespace platform::desktop {

// Entries older than expiry are dropped first. Only the oldest entry of the given key counts: a
// press where a release is due, or the reverse, returns false and keeps that entry.
bool SyntheticKeyLedger::Queue::takeIfPosted(unsigned xKeyCode, bool press, platform::SteadyClock::time_point now) {
  std::lock_guard lock(m_);
  while (!entries_.empty() && now - entries_.front().postedAt > expiry) entries_.pop_front();
  // In order for each key: the next posted event of this key must be this one.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->xKeyCode != xKeyCode) continue;
    if (it->press != press) return false;
    entries_.erase(it);
    return true;
  }
  return false;
}

void SyntheticKeyLedger::Queue::setCatchUp(std::function<void()> catchUp) {
  std::lock_guard lock(catchUpMutex_);
  catchUp_ = std::move(catchUp);
}

std::shared_ptr<SyntheticKeyLedger::Queue> SyntheticKeyLedger::subscribe() {
  auto q = std::make_shared<Queue>();
  std::lock_guard lock(m_);
  queues_.push_back(q);
  return q;
}

void SyntheticKeyLedger::willPost(const std::vector<Entry>& entries) {
  std::lock_guard lock(m_);
  // Queues are held weakly, so a queue whose subscriber has released it is removed here.
  for (auto it = queues_.begin(); it != queues_.end();) {
    if (auto q = it->lock()) {
      {
        std::lock_guard cl(q->catchUpMutex_);
        // Each queue's catch-up runs before the new entries are added, while the ledger's lock is
        // still held.
        if (q->catchUp_) q->catchUp_();
      }
      std::lock_guard ql(q->m_);
      q->entries_.insert(q->entries_.end(), entries.begin(), entries.end());
      ++it;
    } else {
      it = queues_.erase(it);
    }
  }
}

}  // namespace platform::desktop

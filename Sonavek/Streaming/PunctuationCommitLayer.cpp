/*
 * Keeps a streaming transcript split into committed text and ghost text under one mutex, and sends
 * every change to an update callback. A partial text is read as UTF-8 code points: everything
 * through its last punctuation mark, plus the white space after that mark, is committed, and the
 * rest becomes the ghost. A partial with no mark restarts a debounce timer on the single-thread
 * executor. A generation counter and a stop source let any later operation cancel that timer. Each
 * operation builds its update under the lock and passes it to deliver, which drops the lock and
 * then calls back in ticket order.
 */
#include "Sonavek/Streaming/PunctuationCommitLayer.hpp"

#include "Platform/Core/Error.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace sonavek {

namespace {

// One decoded code point and the half-open byte range [begin, end) it covers in the source string,
// so callers can cut the original text on code point boundaries.
struct CodePoint {
  char32_t value;
  size_t begin;
  size_t end;
};

/// The code points of UTF-8 text with their byte ranges; a malformed byte
/// stands alone as U+FFFD.
std::vector<CodePoint> codePointsOf(const std::string& text) {
  std::vector<CodePoint> out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    // The lead byte's high bits give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
    // 11110xxx is 4; a continuation byte or 0xF8 and above gives 0, which marks the byte as
    // malformed.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    char32_t value = 0xFFFD;
    if (length == 1) {
      value = lead;
    } else if (length > 1 && i + length <= n) {
      // Keeps the payload bits of the lead byte; for example C3 A9 gives 0xC3 & 0x1F = 0x03, then
      // (0x03 << 6) | 0x29 = 0xE9.
      value = lead & (0xFF >> (length + 1));
      for (size_t k = 1; k < length; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) {
          length = 0;
          break;
        }
        value = (value << 6) | (s[i + k] & 0x3F);
      }
      if (length == 0) value = 0xFFFD;
    } else {
      length = 0;
    }
    // A truncated sequence or a bad continuation byte becomes U+FFFD covering the lead byte only,
    // and decoding resumes at the very next byte.
    if (length == 0) {
      out.push_back({0xFFFD, i, i + 1});
      ++i;
    } else {
      out.push_back({value, i, i + length});
      i += length;
    }
  }
  return out;
}

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the whole string to read its final code point, so a trailing multi-byte space such as
// U+3000 also counts.
bool endsWithWhiteSpace(const std::string& text) {
  const auto points = codePointsOf(text);
  return !points.empty() && isWhiteSpace(points.back().value);
}

}  // namespace

PunctuationCommitLayer::PunctuationCommitLayer(double debounceTimeout, std::set<char32_t> punctuationMarks,
                                               bool commitOnTimeout, platform::Clock& clock)
    : debounceTimeout_(debounceTimeout),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      clock_(clock) {
  // The upper bound keeps debounceTimeout * 1e9 within int64_t, because onTimer converts the
  // timeout to whole nanoseconds.
  if (!std::isfinite(debounceTimeout) || debounceTimeout < 0 ||
      debounceTimeout * 1e9 >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    throw std::invalid_argument("PunctuationCommitLayer: the debounce timeout must be a finite, non-negative "
                                "number of seconds");
  }
}

PunctuationCommitLayer::~PunctuationCommitLayer() {
  std::lock_guard lock(m_);
  invalidateLocked();
}

// The caller must hold m_. A stop request interrupts a timer that is still sleeping; bumping the
// generation also voids a timer that has already woken and is waiting for the lock.
void PunctuationCommitLayer::invalidateLocked() {
  if (debounceTask_) {
    debounceTask_->request_stop();
    debounceTask_.reset();
  }
  ++debounceGeneration_;
}

void PunctuationCommitLayer::startTimerLocked() {
  invalidateLocked();
  // Read after invalidateLocked, so only a later invalidation can make this task's generation
  // stale.
  const uint64_t generation = debounceGeneration_;
  std::stop_source stop;
  debounceTask_ = stop;
  executor_.post([this, generation, token = stop.get_token()] { onTimer(generation, token); });
}

void PunctuationCommitLayer::onTimer(uint64_t generation, std::stop_token stop) {
  try {
    clock_.sleep(std::chrono::nanoseconds(static_cast<int64_t>(debounceTimeout_ * 1e9)), stop);
  } catch (...) {
    return;  // interrupted
  }
  // A stop request seen here means a newer operation replaced this timer. With commitOnTimeout
  // off, the timer waits but never commits.
  if (stop.stop_requested() || !commitOnTimeout_) return;
  Lock lock(m_);
  // A timer superseded after its sleep (its cancellation too late) finds a
  // newer generation and leaves the texts alone.
  if (generation != debounceGeneration_) return;
  // An empty ghost gives no commit and no update.
  if (!commitGhostLocked()) return;
  const CommitLayerUpdate update = makeUpdateLocked(CommitReason::debounceTimeout());
  deliver(update, lock);
}

bool PunctuationCommitLayer::commitGhostLocked() {
  if (ghostText_.empty()) return false;
  // Adds one separating space unless the committed text is empty or already ends in white space;
  // committed "Hi." plus ghost "there" gives "Hi. there".
  if (!committedText_.empty() && !endsWithWhiteSpace(committedText_)) committedText_ += ' ';
  committedText_ += ghostText_;
  ghostText_.clear();
  return true;
}

CommitLayerUpdate PunctuationCommitLayer::makeUpdateLocked(std::optional<CommitReason> reason) const {
  // A plain join with no separator; the branches only avoid building a new string when one side is
  // empty.
  std::string total = ghostText_.empty() ? committedText_ : committedText_.empty() ? ghostText_ : committedText_ + ghostText_;
  return {committedText_, ghostText_, std::move(total), reason, clock_.now()};
}

void PunctuationCommitLayer::deliver(const CommitLayerUpdate& update, Lock& lock) {
  // Tickets follow the order in which updates are built under the lock. The callback is copied
  // here too, so a later setUpdateCallback does not affect this update.
  const uint64_t ticket = ticketsIssued_++;
  const UpdateCallback callback = updateCallback_;
  // The wait releases the lock, so other operations can run and take later tickets; this update
  // proceeds once every earlier ticket has started its callback.
  turn_.wait(lock, [&] { return ticketsStarted_ == ticket; });
  ++ticketsStarted_;
  // Dropping the lock before the callback lets the callback call the layer without deadlock;
  // notify_all wakes the waiter holding the next ticket.
  lock.unlock();
  turn_.notify_all();
  if (callback) callback(update);
}

CommitLayerUpdate PunctuationCommitLayer::processPartialText(const std::string& text) {
  Lock lock(m_);
  invalidateLocked();
  const auto points = codePointsOf(text);
  std::optional<size_t> markAt;
  // Scans backwards, so the last mark in the text wins.
  for (size_t i = points.size(); i-- > 0;) {
    if (punctuationMarks_.count(points[i].value)) {
      markAt = i;
      break;
    }
  }
  CommitLayerUpdate update;
  if (markAt) {
    size_t restAt = *markAt + 1;
    while (restAt < points.size() && isWhiteSpace(points[restAt].value)) ++restAt;
    const size_t markEnd = points[*markAt].end;
    const size_t restBegin = restAt < points.size() ? points[restAt].begin : text.size();
    committedText_ += text.substr(0, markEnd);
    // With marks {'.'} and text "Hi. How", markEnd is 3 and the space makes restBegin 4: committed
    // gains "Hi." and " ", and the ghost becomes "How". For "Hi.there", restBegin equals markEnd,
    // so a single space is appended instead.
    committedText_ += restBegin > markEnd ? text.substr(markEnd, restBegin - markEnd) : std::string(" ");
    ghostText_ = text.substr(restBegin);
    update = makeUpdateLocked(CommitReason::punctuation(points[*markAt].value));
  } else {
    ghostText_ = text;
    // Only a partial without a mark arms the timer; the punctuation branch leaves it cancelled.
    startTimerLocked();
    update = makeUpdateLocked(std::nullopt);
  }
  deliver(update, lock);
  return update;
}

CommitLayerUpdate PunctuationCommitLayer::commitNow(CommitReason reason) {
  Lock lock(m_);
  invalidateLocked();
  // Even when the ghost is empty and nothing is committed, an update carrying the reason is still
  // built and delivered.
  commitGhostLocked();
  const CommitLayerUpdate update = makeUpdateLocked(reason);
  deliver(update, lock);
  return update;
}

CommitLayerUpdate PunctuationCommitLayer::processEOU() { return commitNow(CommitReason::endOfUtterance()); }

CommitLayerUpdate PunctuationCommitLayer::manualCommit() { return commitNow(CommitReason::manualCommit()); }

void PunctuationCommitLayer::reset() {
  Lock lock(m_);
  invalidateLocked();
  committedText_.clear();
  ghostText_.clear();
  const CommitLayerUpdate update = makeUpdateLocked(std::nullopt);
  deliver(update, lock);
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
  std::lock_guard lock(m_);
  updateCallback_ = std::move(callback);
}

std::string PunctuationCommitLayer::committedText() const {
  std::lock_guard lock(m_);
  return committedText_;
}

std::string PunctuationCommitLayer::ghostText() const {
  std::lock_guard lock(m_);
  return ghostText_;
}

}  // namespace sonavek

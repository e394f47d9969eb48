#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

/// A stream of values from producers to one consumer, which iterates with
/// blocking reads. Producers `yield` values and end the stream with
/// `finish()` or `finish(error)`; the consumer receives every buffered value
/// first and then, for a failed stream, the error rethrown by `next()`.
///
/// The buffer is unbounded by default. A bounded channel keeps at most
/// `limit` values: `DropPolicy::oldest` drops the oldest buffered value to
/// make room (keep newest), `DropPolicy::newest` drops the value being
/// yielded (keep oldest).
///
/// A channel is shared by copies of this handle.
template <typename T>
class AsyncChannel {
 public:
  enum class DropPolicy { oldest, newest };
  enum class YieldResult { enqueued, dropped, terminated };

  static constexpr size_t unbounded = std::numeric_limits<size_t>::max();

  explicit AsyncChannel(size_t limit = unbounded, DropPolicy policy = DropPolicy::oldest)
      : s_(std::make_shared<State>()) {
    s_->limit = limit;
    s_->policy = policy;
  }

  YieldResult yield(T value) const {
    std::lock_guard lock(s_->m);
    if (s_->finished) return YieldResult::terminated;
    if (s_->limit == 0) return YieldResult::dropped;
    YieldResult result = YieldResult::enqueued;
    if (s_->buffer.size() >= s_->limit) {
      if (s_->policy == DropPolicy::newest) return YieldResult::dropped;
      s_->buffer.pop_front();
      result = YieldResult::dropped;
    }
    s_->buffer.push_back(std::move(value));
    s_->cv.notify_all();
    return result;
  }

  /// Ends the stream normally. Later yields and finishes are ignored.
  void finish() const { end(nullptr); }
  /// Ends the stream with an error, rethrown to the consumer after the
  /// buffered values.
  void finish(std::exception_ptr error) const { end(std::move(error)); }

  /// Called once when the stream ends (by finish or by the consumer
  /// cancelling).
  void onTermination(std::function<void()> handler) const {
    std::lock_guard lock(s_->m);
    s_->onTermination = std::move(handler);
  }

  /// Consumer side: stop reading. Ends the stream; buffered values are dropped.
  void cancel() const {
    std::function<void()> handler;
    {
      std::lock_guard lock(s_->m);
      s_->buffer.clear();
      if (!s_->finished) {
        s_->finished = true;
        handler = std::move(s_->onTermination);
      }
      s_->cv.notify_all();
    }
    if (handler) handler();
  }

  /// Blocks for the next value; absent once the stream has ended and its
  /// buffer is empty. Rethrows the error of a failed stream, once.
  std::optional<T> next() const {
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return !s_->buffer.empty() || s_->finished; });
    if (!s_->buffer.empty()) {
      T v = std::move(s_->buffer.front());
      s_->buffer.pop_front();
      return v;
    }
    if (s_->error) {
      auto e = std::exchange(s_->error, nullptr);
      std::rethrow_exception(e);
    }
    return std::nullopt;
  }

  /// Non-blocking read.
  std::optional<T> tryNext() const {
    std::lock_guard lock(s_->m);
    if (s_->buffer.empty()) return std::nullopt;
    T v = std::move(s_->buffer.front());
    s_->buffer.pop_front();
    return v;
  }

  bool isFinished() const {
    std::lock_guard lock(s_->m);
    return s_->finished;
  }

  /// Range-for support: `for (auto& v : channel)`.
  class iterator {
   public:
    iterator() = default;
    explicit iterator(const AsyncChannel* c) : c_(c) { advance(); }
    T& operator*() { return *cur_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    bool operator==(const iterator& o) const { return c_ == o.c_; }

   private:
    void advance() {
      cur_ = c_->next();
      if (!cur_) c_ = nullptr;
    }
    const AsyncChannel* c_ = nullptr;
    std::optional<T> cur_;
  };
  iterator begin() const { return iterator(this); }
  iterator end() const { return iterator(); }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> buffer;
    size_t limit = unbounded;
    DropPolicy policy = DropPolicy::oldest;
    bool finished = false;
    std::exception_ptr error;
    std::function<void()> onTermination;
  };

  void end(std::exception_ptr error) const {
    std::function<void()> handler;
    {
      std::lock_guard lock(s_->m);
      if (s_->finished) return;
      s_->finished = true;
      s_->error = std::move(error);
      handler = std::move(s_->onTermination);
      s_->cv.notify_all();
    }
    if (handler) handler();
  }

  std::shared_ptr<State> s_;
};

}  // namespace platform

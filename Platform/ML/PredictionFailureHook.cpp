/*
 * Lets a test make chosen predictions of one named model fail. The constructor stores the name and
 * predicate in process-wide state under a mutex, resets the counters and raises an atomic flag.
 * `checkInjectedPredictionFailure` numbers each matching prediction from 1 and throws when the
 * predicate picks one. The destructor lowers the flag and drops the predicate.
 */
#include "Platform/ML/PredictionFailureHook.hpp"

#include "Platform/ML/ModelError.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace platform::ml {

namespace {

struct HookState {
  std::mutex m;
  std::string model;
  std::function<bool(int64_t)> fails;
  int64_t seen = 0;
  int64_t injected = 0;
};

std::atomic<bool> hookArmed{false};

HookState& hookState() {
  static HookState state;
  return state;
}

}  // namespace

ScopedPredictionFailure::ScopedPredictionFailure(std::string modelName, std::function<bool(int64_t)> fails) {
  HookState& s = hookState();
  std::lock_guard lock(s.m);
  s.model = std::move(modelName);
  s.fails = std::move(fails);
  s.seen = 0;
  s.injected = 0;
  hookArmed.store(true, std::memory_order_release);
}

ScopedPredictionFailure::~ScopedPredictionFailure() {
  HookState& s = hookState();
  std::lock_guard lock(s.m);
  hookArmed.store(false, std::memory_order_release);
  s.fails = nullptr;
}

int64_t ScopedPredictionFailure::predictionsSeen() const {
  HookState& s = hookState();
  std::lock_guard lock(s.m);
  return s.seen;
}

int64_t ScopedPredictionFailure::failuresInjected() const {
  HookState& s = hookState();
  std::lock_guard lock(s.m);
  return s.injected;
}

namespace detail {

void checkInjectedPredictionFailure(const std::string& modelName) {
  if (!hookArmed.load(std::memory_order_acquire)) return;
  HookState& s = hookState();
  int64_t ordinal = 0;
  {
    std::lock_guard lock(s.m);
    // The flag is read without the lock, so a prediction may get past it while the destructor
    // runs. The destructor clears `fails` under this same lock, so such a prediction finds nothing
    // to do.
    if (!s.fails || modelName != s.model) return;
    ordinal = ++s.seen;
    if (!s.fails(ordinal)) return;
    ++s.injected;
  }
  // The error is built and thrown after the lock is released.
  throw ModelError::predictionFailed(modelName, "injected failure of prediction " + std::to_string(ordinal));
}

}  // namespace detail

}  // namespace platform::ml

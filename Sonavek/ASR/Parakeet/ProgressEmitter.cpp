/*
 * Guards one optional progress channel with a mutex. `ensureSession` creates it and sends 0.0,
 * `report` forwards clamped fractions, and finish or fail close it and clear the state, so the
 * next `ensureSession` opens a new one.
 */
#include "Sonavek/ASR/Parakeet/ProgressEmitter.hpp"

#include <algorithm>

namespace sonavek {

ProgressEmitter::Stream ProgressEmitter::ensureSession() {
  std::lock_guard lock(m_);
  return startSessionLocked();
}

ProgressEmitter::Stream ProgressEmitter::startSessionLocked() {
  // A repeated call returns the open channel without sending a second 0.0.
  if (streamStorage_) return *streamStorage_;
  Stream stream;  // unbounded: no fraction is dropped while it is read
  streamStorage_ = stream;
  isActive_ = true;
  stream.yield(0.0);
  return stream;
}

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(m_);
  if (!isActive_ || !streamStorage_) return;
  // For example, 1.3 is sent as 1.0 and -0.2 as 0.0.
  streamStorage_->yield(std::min(std::max(progress, 0.0), 1.0));
}

void ProgressEmitter::finishSession() {
  std::lock_guard lock(m_);
  if (!isActive_) return;
  if (streamStorage_) {
    streamStorage_->yield(1.0);
    streamStorage_->finish();
  }
  streamStorage_.reset();
  isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::lock_guard lock(m_);
  if (streamStorage_) streamStorage_->finish(std::move(error));
  streamStorage_.reset();
  isActive_ = false;
}

bool ProgressEmitter::isActive() const {
  std::lock_guard lock(m_);
  return isActive_;
}

}  // namespace sonavek

#pragma once

#include "Platform/App/WorkQueues.hpp"
#include "Platform/Core/Executor.hpp"

#include <memory>

namespace platform::app {

/// Worker queues on real threads: a pool per quality and one thread per
/// serial queue. The destructor runs what was queued and joins.
class SystemWorkQueues final : public WorkQueues {
 public:
  SystemWorkQueues();
  ~SystemWorkQueues() override;

  void async(QualityOfService quality, Work work) override;
  std::shared_ptr<SerialQueue> makeSerialQueue(const std::string& label) override;
  bool wait(Semaphore& semaphore, Seconds timeout) override;

 private:
  platform::Executor userInitiated_;
  platform::Executor utility_;
};

/// A serial queue on its own thread; the destructor runs what was queued.
class ThreadSerialQueue final : public SerialQueue {
 public:
  explicit ThreadSerialQueue(std::string label);
  ~ThreadSerialQueue() override;
  void async(Work work) override;
  void sync(Work work) override;
  const std::string& label() const override { return label_; }

 private:
  struct State;
  std::string label_;
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive the queue
  std::thread thread_;
};

}  // namespace platform::app

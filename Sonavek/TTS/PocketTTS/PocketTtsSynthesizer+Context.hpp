#pragma once

// What the PocketTTS synthesis operations share: the model store bound
// around a call, the synthesizer's logger and one generated audio frame.

#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace sonavek {
class PocketTtsModelStore;
}

namespace sonavek::PocketTtsSynthesizer {

/// One generated 80 ms frame: 1920 mono samples at 24 kHz as the Mimi
/// decoder gave them.
struct AudioFrame {
  std::vector<float> samples;
  int frameIndex = 0;  ///< within its chunk, from 0
  int chunkIndex = 0;
  int chunkCount = 0;
  std::optional<int> utteranceIndex;  ///< sessions only: the text piece
  bool operator==(const AudioFrame&) const = default;
};

/// The logger of every synthesis operation ("PocketTtsSynthesizer").
const AppLogger& logger();

namespace Context {
/// The store bound on this thread, or null. A binding covers one call on
/// the calling thread; work handed to other threads takes what it needs
/// from the store before it starts.
PocketTtsModelStore* modelStore();

/// Binds `store` on this thread until destroyed, then restores what was
/// bound before (also when the operation threw).
class Binding {
 public:
  explicit Binding(PocketTtsModelStore& store);
  ~Binding();
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

 private:
  PocketTtsModelStore* previous_;
};
}  // namespace Context

/// The bound store; throws PocketTTSError.processingFailed ("PocketTtsSynthesizer
/// requires a model store context.") without one.
PocketTtsModelStore& requireModelStore();

/// Runs `operation` with `store` bound and returns its result (or passes its
/// error on); the binding ends with the call either way.
template <typename Operation>
decltype(auto) withModelStore(PocketTtsModelStore& store, Operation&& operation) {
  Context::Binding binding(store);
  return std::forward<Operation>(operation)();
}

}  // namespace sonavek::PocketTtsSynthesizer

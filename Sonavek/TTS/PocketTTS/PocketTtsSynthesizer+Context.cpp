/*
 * Keeps a per-thread pointer to the current model store. Binding saves what was bound, installs
 * its store and restores the saved one on destruction, so bindings nest; requireModelStore throws
 * when nothing is bound.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsSynthesizer+Context.hpp"

#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"

namespace sonavek::PocketTtsSynthesizer {

namespace {
namespace synthcontext {
thread_local PocketTtsModelStore* bound = nullptr;
}
}  // namespace

const AppLogger& logger() {
  static const AppLogger log("PocketTtsSynthesizer");
  return log;
}

PocketTtsModelStore* Context::modelStore() { return synthcontext::bound; }

Context::Binding::Binding(PocketTtsModelStore& store) : previous_(synthcontext::bound) { synthcontext::bound = &store; }

Context::Binding::~Binding() { synthcontext::bound = previous_; }

PocketTtsModelStore& requireModelStore() {
  if (!synthcontext::bound) {
    throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
  }
  return *synthcontext::bound;
}

}  // namespace sonavek::PocketTtsSynthesizer

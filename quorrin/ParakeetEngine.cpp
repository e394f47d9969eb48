#include "quorrin/ParakeetEngine.hpp"

#include <stdexcept>

namespace quorrin {

namespace {
class UnavailableEngine : public Engine {
 public:
  void prepare() override { throw std::runtime_error("the Parakeet model road is not built yet"); }
  std::unique_ptr<Transcription> beginTranscription() override {
    throw std::runtime_error("the Parakeet model road is not built yet");
  }
};
}  // namespace

std::unique_ptr<Engine> makeParakeetEngine() { return std::make_unique<UnavailableEngine>(); }

}  // namespace quorrin

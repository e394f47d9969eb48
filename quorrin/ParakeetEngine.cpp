#include "quorrin/ParakeetEngine.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "Sonavek/ASR/Parakeet/AsrModelVersion.hpp"
#include "Sonavek/ASR/Parakeet/AsrModels.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"

#include <cerrno>
#include <filesystem>
#include <vector>

namespace quorrin {

namespace {

using sonavek::AsrManager;
using sonavek::AsrModels;
using sonavek::AsrModelVersion;
using sonavek::ParakeetEncoderPrecision;

constexpr AsrModelVersion kVersion = AsrModelVersion::v2;
constexpr ParakeetEncoderPrecision kPrecision = ParakeetEncoderPrecision::int8;
constexpr int kDecoderLayers = 2;

class ParakeetTranscription : public Transcription {
 public:
  ParakeetTranscription(std::shared_ptr<AsrManager> manager, sonavek::TdtDecoderState state)
      : manager_(std::move(manager)), state_(std::move(state)) {}

  std::string run(const std::string& path) override {
    // A request path is bytes up to its line's end; a NUL inside it would
    // silently cut it short and open another file.
    if (path.find('\0') != std::string::npos) throw platform::SystemError::fromErrno(ENOENT, path);
    return manager_->transcribe(std::filesystem::absolute(path), state_, std::nullopt).text;
  }

 private:
  std::shared_ptr<AsrManager> manager_;
  sonavek::TdtDecoderState state_;
};

class ParakeetEngine : public Engine {
 public:
  void prepare() override {
    const auto folder = AsrModels::download(std::nullopt, false, kVersion, kPrecision);
    auto models = AsrModels::load(folder, std::nullopt, kVersion, kPrecision, std::nullopt);
    loaded_ = {models.encoder, models.preprocessor, models.decoder, models.joint, models.ctcHead};
    manager_ = std::make_shared<AsrManager>(sonavek::ASRConfig::defaultConfig(), std::move(models));
  }

  std::unique_ptr<Transcription> beginTranscription() override {
    // A model file changed in place under the running sidecar (a copy over
    // it, a sync tool) fails every prediction of the loaded model: the set
    // is loaded again before the request, and a load that fails is this
    // request's error (the next request tries again).
    if (modelFilesChanged()) {
      manager_.reset();
      loaded_.clear();
      prepare();
    }
    return std::make_unique<ParakeetTranscription>(manager_, sonavek::TdtDecoderState::make(kDecoderLayers));
  }

 private:
  bool modelFilesChanged() const {
    if (!manager_) return true;  // an earlier reload failed
    for (const auto& m : loaded_)
      if (m && m->weightFilesChangedOnDisk()) return true;
    return false;
  }

  std::shared_ptr<AsrManager> manager_;
  std::vector<std::shared_ptr<platform::ml::Model>> loaded_;
};

}  // namespace

std::unique_ptr<Engine> makeParakeetEngine() { return std::make_unique<ParakeetEngine>(); }

}  // namespace quorrin

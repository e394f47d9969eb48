/*
 * Declares how a language-specific Parakeet set describes itself and how that description becomes
 * runtime values. A type meeting `ParakeetLanguageModelConfig` is copied by
 * `ParakeetLanguageModelSpec::of` into a plain spec, which the non-template functions in
 * `ParakeetLanguageModelLoading` take. `ParakeetLanguageModels<Config>` builds that spec on each
 * call and forwards to those functions. `load` returns a `ParakeetLanguageModelSet`, whose values
 * `from` moves into the template's identically ordered fields.
 */
#pragma once

#include "Sonavek/ASR/Parakeet/ParakeetVocabulary.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sonavek {

/// What a language-specific Parakeet model set states about itself, as
/// static members:
///
///     struct KlingonParakeet {
///       static constexpr int64_t blankTokenId = 1024;
///       static constexpr Repo repo = Repo::parakeetJa;
///       static constexpr std::string_view displayName = "Klingon Parakeet";
///       static constexpr std::string_view logCategory = "KlingonParakeet";
///       static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
///       static constexpr std::string_view encoderFile = "Encoder.mlmodelc";
///       static constexpr std::string_view decoderFile = "Decoder.mlmodelc";
///       static constexpr std::string_view vocabularyFile = "vocab.json";
///       static constexpr std::optional<std::string_view> jointFile = "Joint.mlmodelc";
///       static constexpr bool hasEncoderPrecisionVariants = false;
///       static constexpr std::optional<std::string_view> fp32EncoderFile = std::nullopt;
///     };
template <class C>
concept ParakeetLanguageModelConfig = requires {
  { C::blankTokenId } -> std::convertible_to<int64_t>;
  { C::repo } -> std::convertible_to<Repo>;
  { C::displayName } -> std::convertible_to<std::string_view>;
  { C::logCategory } -> std::convertible_to<std::string_view>;
  { C::preprocessorFile } -> std::convertible_to<std::string_view>;
  { C::encoderFile } -> std::convertible_to<std::string_view>;
  { C::decoderFile } -> std::convertible_to<std::string_view>;
  { C::vocabularyFile } -> std::convertible_to<std::string_view>;
  { C::jointFile } -> std::convertible_to<std::optional<std::string_view>>;
  { C::hasEncoderPrecisionVariants } -> std::convertible_to<bool>;
  { C::fp32EncoderFile } -> std::convertible_to<std::optional<std::string_view>>;
};

/// A configuration's properties as plain values.
struct ParakeetLanguageModelSpec {
  // Copied unchanged to the loaded set's `blankId`; it is not checked against the vocabulary.
  int64_t blankTokenId = 0;
  // Selects the hub repository and also names the set's folder under a cache root.
  Repo repo{};
  std::string displayName;
  std::string logCategory;
  // File names are taken relative to the set's folder; the vocabulary is read directly, and the
  // models are fetched and loaded through the hub.
  std::string preprocessorFile;
  std::string encoderFile;
  std::string decoderFile;
  std::string vocabularyFile;
  // When set, the joint model is fetched, required by `load` and checked by `modelsExist`.
  std::optional<std::string> jointFile;
  // When true, `encoderFile` is the int8 encoder and `fp32EncoderFile` the fp32 one; when false,
  // `fp32EncoderFile` is ignored.
  bool hasEncoderPrecisionVariants = false;
  std::optional<std::string> fp32EncoderFile;

  // Each string_view is copied into an owned string; the two optionals stay empty when the config
  // holds nullopt.
  template <ParakeetLanguageModelConfig C>
  static ParakeetLanguageModelSpec of() {
    ParakeetLanguageModelSpec s;
    s.blankTokenId = C::blankTokenId;
    s.repo = C::repo;
    s.displayName = std::string(std::string_view(C::displayName));
    s.logCategory = std::string(std::string_view(C::logCategory));
    s.preprocessorFile = std::string(std::string_view(C::preprocessorFile));
    s.encoderFile = std::string(std::string_view(C::encoderFile));
    s.decoderFile = std::string(std::string_view(C::decoderFile));
    s.vocabularyFile = std::string(std::string_view(C::vocabularyFile));
    // The if-initializer converts the config's value to optional<string_view> first, then copies
    // only when it holds a name.
    if (std::optional<std::string_view> j = C::jointFile) s.jointFile = std::string(*j);
    s.hasEncoderPrecisionVariants = C::hasEncoderPrecisionVariants;
    if (std::optional<std::string_view> f = C::fp32EncoderFile) s.fp32EncoderFile = std::string(*f);
    return s;
  }
};

/// The loaded models of a language-specific set.
struct ParakeetLanguageModelSet {
  std::shared_ptr<platform::ml::Model> preprocessor;
  std::shared_ptr<platform::ml::Model> encoder;
  std::shared_ptr<platform::ml::Model> decoder;
  std::shared_ptr<platform::ml::Model> joint;  ///< absent when the set names none
  // The configuration actually used: the caller's, or the default when none was given.
  platform::ml::ModelConfiguration configuration;
  Vocabulary vocabulary;
  int64_t blankId = 0;
};

/// The configuration-independent work behind `ParakeetLanguageModels`.
namespace ParakeetLanguageModelLoading {
using ProgressHandler = ModelHub::ProgressHandler;
// Throws `loadingFailed` when the hub result lacks a required model, and the errors of
// `loadVocabulary` for the vocabulary.
ParakeetLanguageModelSet load(const ParakeetLanguageModelSpec& spec,
                              const std::filesystem::path& folder, bool useInt8Encoder,
                              const std::optional<platform::ml::ModelConfiguration>& configuration,
                              const ProgressHandler& progressHandler);
// Returns the given folder, or the default one, whether or not anything was fetched.
std::filesystem::path download(const ParakeetLanguageModelSpec& spec,
                               const std::optional<std::filesystem::path>& folder,
                               bool useInt8Encoder, bool downloadBothEncoders, bool force,
                               const ProgressHandler& progressHandler);
bool modelsExist(const ParakeetLanguageModelSpec& spec, const std::filesystem::path& folder);
// Reads `folder / spec.vocabularyFile`, capped at `ParakeetVocabulary::maxFileBytes`.
Vocabulary loadVocabulary(const ParakeetLanguageModelSpec& spec, const std::filesystem::path& folder);
std::filesystem::path defaultCacheDirectory(const ParakeetLanguageModelSpec& spec);
platform::ml::ModelConfiguration defaultConfiguration();
}  // namespace ParakeetLanguageModelLoading

/// Downloads, checks and loads a Parakeet TDT model set made for one
/// language, in the package's model cache with the hub's one-time loader.
/// A set's folder is a cache root joined with the repository's folder name.
template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels {
  using ProgressHandler = ModelHub::ProgressHandler;

  // These fields are filled by `from` through brace initialisation in this exact order, so
  // reordering them breaks it.
  std::shared_ptr<platform::ml::Model> preprocessor;
  std::shared_ptr<platform::ml::Model> encoder;
  std::shared_ptr<platform::ml::Model> decoder;
  std::shared_ptr<platform::ml::Model> joint;
  platform::ml::ModelConfiguration configuration;
  Vocabulary vocabulary;
  int64_t blankId = 0;

  // Built afresh on each call from `Config`'s static members.
  static ParakeetLanguageModelSpec spec() { return ParakeetLanguageModelSpec::of<Config>(); }

  // Loads the int8 encoder unless told otherwise.
  static ParakeetLanguageModels load(
      const std::filesystem::path& folder, bool useInt8Encoder = true,
      const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
      const ProgressHandler& progressHandler = {}) {
    return from(ParakeetLanguageModelLoading::load(spec(), folder, useInt8Encoder, configuration,
                                                   progressHandler));
  }

  static std::filesystem::path download(
      const std::optional<std::filesystem::path>& folder = std::nullopt,
      bool useInt8Encoder = true, bool downloadBothEncoders = false, bool force = false,
      const ProgressHandler& progressHandler = {}) {
    return ParakeetLanguageModelLoading::download(spec(), folder, useInt8Encoder,
                                                  downloadBothEncoders, force, progressHandler);
  }

  static ParakeetLanguageModels downloadAndLoad(
      const std::optional<std::filesystem::path>& folder = std::nullopt,
      bool useInt8Encoder = true,
      const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
      const ProgressHandler& progressHandler = {}) {
    // Never forces and fetches only the chosen encoder; the same `progressHandler` is handed to
    // both the download and the load.
    const auto dir = download(folder, useInt8Encoder, false, false, progressHandler);
    return load(dir, useInt8Encoder, configuration, progressHandler);
  }

  static bool modelsExist(const std::filesystem::path& folder) {
    return ParakeetLanguageModelLoading::modelsExist(spec(), folder);
  }
  static std::filesystem::path defaultCacheDirectory() {
    return ParakeetLanguageModelLoading::defaultCacheDirectory(spec());
  }
  static platform::ml::ModelConfiguration defaultConfiguration() {
    return ParakeetLanguageModelLoading::defaultConfiguration();
  }

 private:
  // The set is taken by value, so its models and vocabulary are moved out rather than copied.
  static ParakeetLanguageModels from(ParakeetLanguageModelSet set) {
    return {std::move(set.preprocessor), std::move(set.encoder), std::move(set.decoder),
            std::move(set.joint),        set.configuration,      std::move(set.vocabulary),
            set.blankId};
  }
};

}  // namespace sonavek

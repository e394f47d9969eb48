/*
 * Wraps the BPE tokenizer for CTC keyword work. `load` checks the folder for tokenizer.json, loads
 * the BPE tokenizer from it, and turns any failure of that load into `initializationFailed`. The
 * parameterless `load` first resolves the default model folder, which can throw
 * `applicationSupportNotFound`. The encode methods call the BPE tokenizer with or without a
 * leading word-boundary piece and never add special tokens.
 */
#include "Sonavek/ASR/CustomVocabulary/Tokenization/CtcTokenizer.hpp"

#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include "Platform/Core/Environment.hpp"

namespace sonavek {

namespace fs = std::filesystem;

namespace {

// Rethrows only to read what(); a null pointer or an exception not derived from std::exception
// gives "unknown error".
std::string messageOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

CtcTokenizer::Error::Error(Kind kind, std::string caseName, std::string message, std::vector<std::string> payload,
                           std::exception_ptr underlying)
    : platform::Error(std::move(caseName), std::move(message), std::move(payload)),
      kind_(kind),
      underlying_(std::move(underlying)) {}

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const fs::path& folder) {
  return Error(Kind::tokenizerNotFound, "tokenizerNotFound", "tokenizer.json not found at " + folder.string(),
               {platform::diag::quoted(folder.string())});
}

CtcTokenizer::Error CtcTokenizer::Error::missingFile(const std::string& name, const fs::path& folder) {
  return Error(Kind::missingFile, "missingFile", "Missing required file '" + name + "' in " + folder.string(),
               {platform::diag::quoted(name), platform::diag::quoted(folder.string())});
}

CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(std::exception_ptr wrapped) {
  const std::string message = messageOf(wrapped);
  return Error(Kind::initializationFailed, "initializationFailed",
               "Failed to initialize HuggingFace tokenizer: " + message, {platform::diag::quoted(message)},
               std::move(wrapped));
}

CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
  return Error(Kind::applicationSupportNotFound, "applicationSupportNotFound",
               "Application Support directory not found", {});
}

CtcTokenizer::CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const fs::path& folder) {
  std::error_code ec;
  // Checked before loading so that this case gets its own error naming the folder instead of being
  // wrapped as initializationFailed.
  if (!fs::exists(folder / "tokenizer.json", ec)) throw Error::tokenizerNotFound(folder);
  std::shared_ptr<const BpeTokenizer> bpe;
  try {
    bpe = BpeTokenizer::load(folder);
  } catch (...) {
    // current_exception keeps the original error, which underlying() returns later.
    throw Error::initializationFailed(std::current_exception());
  }
  return std::make_shared<const CtcTokenizer>(std::move(bpe));
}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

fs::path CtcTokenizer::getCtcModelDirectory() {
  // The application data folder always resolves here ($XDG_DATA_HOME, else
  // the home folder's); an empty one is the platform reporting none.
  const fs::path support = platform::paths::applicationSupport();
  // The support path is only tested for emptiness; the folder returned comes from CtcModels for
  // the 110M variant.
  if (support.empty()) throw Error::applicationSupportNotFound();
  return CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
}

std::vector<int> CtcTokenizer::encode(const std::string& text) const { return bpeTokenizer_->encode(text, false, true); }

std::vector<int> CtcTokenizer::encodeWithoutBoundary(const std::string& text) const {
  return bpeTokenizer_->encode(text, false, false);
}

std::vector<std::vector<int>> CtcTokenizer::encodeVariants(const std::string& text) const {
  std::vector<std::vector<int>> variants{encode(text)};
  auto bare = encodeWithoutBoundary(text);
  // When the leading boundary piece merges away so both encodings are equal, only one variant is
  // returned.
  if (bare != variants.front()) variants.push_back(std::move(bare));
  return variants;
}

}  // namespace sonavek

#pragma once

#include "Sonavek/ASR/CustomVocabulary/Tokenization/BpeTokenizer.hpp"

#include "Platform/Core/Error.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sonavek {

/// Vocabulary terms and transcript words to the token ids of the CTC model
/// set, through the BPE tokenizer in the model's folder ("tokenizer.json").
/// Two forms: with the word-boundary piece (U+2581) in front, and without.
/// Immutable; encoding never fails and may run on any thread.
class CtcTokenizer {
 public:
  class Error : public platform::Error {
   public:
    enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
    /// "tokenizer.json not found at <folder>"
    static Error tokenizerNotFound(const std::filesystem::path& folder);
    /// "Missing required file '<name>' in <folder>"; no operation throws it.
    static Error missingFile(const std::string& name, const std::filesystem::path& folder);
    /// "Failed to initialize HuggingFace tokenizer: <the wrapped error's message>"
    static Error initializationFailed(std::exception_ptr wrapped);
    /// "Application Support directory not found"
    static Error applicationSupportNotFound();

    Kind kind() const { return kind_; }
    /// The error `initializationFailed` wraps; null for the other cases.
    std::exception_ptr underlying() const { return underlying_; }

   private:
    Error(Kind kind, std::string caseName, std::string message, std::vector<std::string> payload,
          std::exception_ptr underlying = nullptr);
    Kind kind_;
    std::exception_ptr underlying_;
  };

  /// The tokenizer of a CTC model folder. Throws `tokenizerNotFound` (naming
  /// the folder) when it holds no "tokenizer.json", and `initializationFailed`
  /// around any error of reading it.
  static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder);
  /// The same for the default folder: the 110M CTC set's cache folder.
  static std::shared_ptr<const CtcTokenizer> load();

  /// Ids of `text` with one word-boundary piece in front ("" gives that piece alone).
  std::vector<int> encode(const std::string& text) const;
  /// Ids of `text` without the leading boundary piece ("" gives none).
  std::vector<int> encodeWithoutBoundary(const std::string& text) const;
  /// `encode(text)`, then `encodeWithoutBoundary(text)` when it differs.
  std::vector<std::vector<int>> encodeVariants(const std::string& text) const;

  explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer);

 private:
  static std::filesystem::path getCtcModelDirectory();
  std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace sonavek

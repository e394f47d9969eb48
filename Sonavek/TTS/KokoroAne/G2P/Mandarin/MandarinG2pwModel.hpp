#pragma once

#include "Platform/Core/Error.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinBertTokenizer.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sonavek {

/// The polyphone model: for chosen character positions of a sentence, which
/// reading (catalogue label) each character takes there. The sentence is
/// encoded once; each target costs one prediction. Calls are serialised.
class MandarinG2pwModel {
 public:
  class InferenceError : public platform::Error {
   public:
    /// "g2pW model output '<name>' is missing"
    static InferenceError missingOutput(const std::string& name);
    /// "g2pW shape mismatch: <detail>"
    static InferenceError shapeMismatch(const std::string& detail);

   private:
    using platform::Error::Error;
  };

  MandarinG2pwModel(std::shared_ptr<platform::ml::Model> model, MandarinBertTokenizer tokenizer,
                    MandarinPolyphoneCatalog catalog, int maxLength = MandarinBertTokenizer::defaultMaxLength);

  /// Character position → chosen label. Positions outside the text or the
  /// encoded window, and characters without candidates, are left out; the
  /// first prediction error ends the call.
  std::map<int, std::string> disambiguate(const std::vector<std::string>& chars, const std::vector<int>& targets);

  const MandarinPolyphoneCatalog& catalog() const { return catalog_; }

 private:
  std::vector<float> runOne(const std::vector<int32_t>& inputIds, const std::vector<int32_t>& attentionMask,
                            const std::vector<int32_t>& tokenTypeIds, int32_t targetPosition);
  static platform::ml::MultiArray makeInt32Array(const std::vector<int32_t>& values,
                                                 const std::vector<int64_t>& shape);
  static std::vector<float> flatten(const platform::ml::MultiArray& array);

  std::mutex mutex_;
  const std::shared_ptr<platform::ml::Model> model_;
  const MandarinBertTokenizer tokenizer_;
  const MandarinPolyphoneCatalog catalog_;
  const int maxLength_;
};

}  // namespace sonavek

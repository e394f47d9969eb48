#pragma once

#include "Sonavek/TTS/PocketTTS/SentencePieceTokenizer.hpp"

#include <optional>
#include <vector>

namespace sonavek {

/// The fixed data of a PocketTTS language pack.
struct PocketTtsConstantsBundle {
  std::vector<float> bosEmbedding;    ///< 32 values: the beginning-of-sequence latent
  std::vector<float> textEmbedTable;  ///< rows × 1024 values; row i embeds token id i
  SentencePieceTokenizer tokenizer;
  /// 1024 values put before a cloned voice's prompt; absent in older packs.
  std::optional<std::vector<float>> bosBeforeVoice;
};

}  // namespace sonavek

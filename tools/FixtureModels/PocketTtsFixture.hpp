#pragma once

// Language-pack data of the PocketTTS fixture voice.

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

/// One entry of a SentencePiece model file. Type 1 is an ordinary piece,
/// 2 the unknown piece, 3 a control piece.
struct SentencePieceEntry {
  std::string piece;
  float score = 0;
  int type = 1;
};

/// A SentencePiece model file (a Protocol Buffers message) holding `entries`
/// as its piece table, with empty trainer and normaliser settings.
std::vector<std::uint8_t> sentencePieceModel(const std::vector<SentencePieceEntry>& entries);

/// The pieces of the fixture voice's "tokenizer.model": "<unk>", each tone
/// word of the recogniser fixture with the word-boundary mark U+2581 (also
/// capitalised), ".", the mark alone and single letters.
std::vector<SentencePieceEntry> pocketTtsTokenizerEntries();

/// Writes a language pack's "constants_bin" folder under `languageRoot`:
/// "bos_emb.bin" (32 floats), "text_embed_table.bin" (a 1024-float row per
/// tokenizer piece), "tokenizer.model" (the pieces above),
/// "bos_before_voice.bin" (1024 floats), the shipped voice `voice` as
/// "<voice>.safetensors" with a cache of `cacheSeqLen` positions for each of
/// `layers` layers, every layer's offset being `cacheSeqLen`, and the Mimi
/// decoder's initial state in "mimi_init_state/<input>.bin".
///
/// Every conditioning row (text rows, the voice-start row, the voice's cache
/// rows) is laid out as the fixture models read it (see
/// `pockettts::tokenColumn`...), the rest of the row a small deterministic
/// ramp so tests can check what was read: text row r starts with r, the
/// voice-start row with -1, layer l's cache rows with l.
void writePocketTtsConstants(const std::filesystem::path& languageRoot, int layers, int cacheSeqLen = 4,
                             const std::string& voice = "narrator");

namespace pockettts {

/// Columns of a conditioning row (1024 floats) that the fixture models read:
/// the token id of a text row, 1 on text rows (every piece but the bare
/// word-boundary mark, which speaks for no frames), the voice's level on
/// voice rows, and 1 on the rows the flow-LM step writes for its frames.
inline constexpr int tokenColumn = 0;
inline constexpr int textColumn = 1;
inline constexpr int levelColumn = 2;
inline constexpr int stepColumn = 3;

/// The level (peak amplitude) a shipped fixture voice speaks at.
float voiceLevel(const std::string& voice);

/// One streaming-state input of the fixture Mimi decoder.
struct MimiStateInput {
  std::string name;
  std::vector<std::int64_t> shape;
};
/// "attn0_offset" [1] (the running sample phase of the tone, audible),
/// "attn1_offset" [1] (frames decoded) and "conv0_prev" [1, 32] (the
/// previous latent).
const std::vector<MimiStateInput>& mimiStates();
/// The tone phase, in cycles, that "mimi_init_state/attn0_offset.bin" holds.
inline constexpr float initialPhase = 0.25f;

inline constexpr int samplesPerFrame = 1920;
inline constexpr int sampleRate = 24000;
/// Frames a token sounds for, then frames of silence after it.
inline constexpr int soundingFrames = 3;
inline constexpr int silentFrames = 3;

/// The tone of each token id (0 for pieces that are no word of the
/// recogniser's tone language): a word's pieces, capitalised or not, sound
/// as that word, "." as "period".
std::vector<double> frequencyTable();

/// The models of the pack (Platform/ML manifests), for `layers` layers:
///
/// - "cond_prefill" (joint caches "cache<i>" [2, 1, 512, 16, 64]) and
///   "cond_prefill_ane" (split "k_cache<i>"/"v_cache<i>" [1, 512, 16, 64]):
///   "conditioning" [1, N, 1024] (N 1...256) and, optional for a single
///   vector, "valid_len" [1] → each valid vector written into every layer's
///   key and value row at "position0" onwards; every position advanced.
///   Joint outputs are named "new_cache_<2i+1>_..." and "var_position_<i>",
///   split ones "new_k_cache<i>", "new_v_cache<i>", "new_position<i>".
/// - "flowlm_step", "flowlm_stepv2" (joint, with "bos_emb") and
///   "flowlm_step_ane" (split): "sequence" [1, 1, 32] → a transformer output
///   [1, 1, 1024] whose first value is the token to speak and second the
///   voice's level (the largest level column of layer 0's keys), and the
///   end-of-speech logit [1, 1, 1]. The frame g (rows the step wrote before)
///   speaks the k-th text row of the cache (k = g / 6) for frames 6k...6k+2
///   and is silent for three; from g = 6 x text rows the logit is 2 instead
///   of -10. Each step writes its own row (step column 1) at the position
///   and advances it.
/// - "flow_decoder_fused": "latent_final" = the first 32 values of
///   "transformer_out" + "latent_init" / 1000.
/// - "mimi_decoder": "latent" and the states of `mimiStates()` → "audio_out"
///   [1, 1, 1920]: level x sin(2 pi (phase + f t / 24000)) with f the
///   token's tone (silence for a piece without one), and the next states "var_offset_3" (phase), "var_offset_11"
///   (frame count), "var_latent_7" (the latent).
/// - "pocket_state": functions "generate" (default: "sequence",
///   "latent_init", "position" → "latent_final", "is_eos") and "prefill"
///   ("conditioning" [1, 256, 1024], "valid_len", "position" →
///   "new_position") over float16 states "k_cache<i>"/"v_cache<i>"
///   [1, 512, 16, 64], computing what the tensor models compute ("prefill"
///   writes every layer's rows; "generate" writes its own row into
///   "k_cache0" only, the cache it reads).
ModelBuilder condPrefillModel(int layers, bool split);
ModelBuilder flowlmStepModel(int layers, bool split, const std::string& name);
ModelBuilder flowDecoderModel();
ModelBuilder mimiDecoderModel(platform::ml::ArrayDataType audioType = platform::ml::ArrayDataType::float32);
/// `withNewPosition` false: "prefill" gives no "new_position"; `withEos`
/// false: "generate" gives no "is_eos".
ModelBuilder stateModel(int layers, bool withNewPosition = true, bool withEos = true);
/// "mimi_encoderv2": "audio" [1, 1, 240000] → "conditioning" [1, 125, 1024]
/// (elements of `type`): per 1920-sample frame a voice row whose level
/// column is the frame's peak, so a voice cloned from a rendered recording
/// speaks at that recording's level.
ModelBuilder mimiEncoderModel(platform::ml::ArrayDataType type = platform::ml::ArrayDataType::float32);
/// Writes all of the above into `languageRoot`.
void writeModels(const std::filesystem::path& languageRoot, int layers);

/// Writes the fixture language pack at `languageRoot`: the models and
/// "constants_bin" with the voice "narrator".
void writePack(const std::filesystem::path& languageRoot, int layers = 6);

/// `fixture-models pocket-tts <language-root> [--layers 6|24]` and
/// `fixture-models pocket-tts-encoder <repository-folder>` (the Mimi encoder
/// of `mimiEncoderModel()` as "mimi_encoderv2.mlmodelc" in that folder);
/// absent for other commands.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace pockettts

}  // namespace fixtures

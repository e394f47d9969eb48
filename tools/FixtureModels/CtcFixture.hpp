#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// A CTC model set (keyword spotting's) that hears the tone language of the
/// Parakeet fixture, and custom terms spelled with pieces of their own.
///
/// Every CTC piece but "<unk>" is a tone. The pieces of the Parakeet
/// fixture's words ("▁one", ".", "▁да", ...) sound at those words' tones, so
/// the batch model and this model hear the same word. The pieces of the
/// custom terms ("▁ni" "na" for Nina, "▁ku" "ber" "net" "es" for Kubernetes,
/// "▁par" "lo" "wen" for Parlowen) and the word-boundary piece "▁" sound at
/// tones above every word's, in bands the batch model does not listen to.
///
/// - MelSpectrogram: "audio" ([1, 240000] float32 for 110m, [240000]
///   float16 for 06b) and "audio_length" int32 [1] → "melspectrogram_features"
///   float32 [1, 80, 1501] (log-mel, 25 ms Hann windows, 10 ms hop), and for
///   110m "mel_length" int32 [1].
/// - AudioEncoder: "melspectrogram_features", "mel_length" int32 [1],
///   "input_1" float16 [1, 1, 1, 1] → for 110m "ctc_head_raw_output" float32
///   [1, T, V] (raw logits), for 06b only the post-softmax "ctc_head_output"
///   [1, V, 1, T]. One frame is 80 ms (8 mel frames; T = 188 for 15 s); the
///   blank is the last output (V - 1, the number of "vocab.json" entries).
///   A piece's logit is its gain times a steep sigmoid of the mean log energy
///   of its band over the frame (a term's piece must also be louder than the
///   bands on either side, since term pieces sit in neighbouring bands): a
///   word's piece gains 30, a term's piece 36 (so a term sounding over a word
///   wins), the blank is 20 throughout. Silence is blank at about 0, an
///   absent piece about -20 per frame.
/// - "vocab.json": id → piece; "tokenizer.json": a BPE tokenizer whose
///   merges build exactly these pieces from the words and terms.
namespace fixtures::ctc {

enum class Variant { ctc110m, ctc06b };

/// "110m", "06b".
std::string variantName(Variant variant);
std::optional<Variant> variantNamed(const std::string& name);

struct Piece {
  std::string text;    ///< the vocabulary piece
  double frequencyHz;  ///< its tone; 0 for "<unk>", which never sounds
  bool termPiece;      ///< a custom term's piece (or "▁"), above the words' tones
};

/// The pieces in id order (id = index).
const std::vector<Piece>& pieces();
/// Id of a piece; absent when unknown.
std::optional<int> pieceId(const std::string& piece);
/// The blank: one past the last piece.
int blankId();
/// Outputs per frame: pieces and the blank.
int outputCount();

/// A custom term the fixture can sound: its text and pieces.
struct Term {
  std::string text;
  std::vector<std::string> pieces;
};
const std::vector<Term>& terms();
const Term* termNamed(const std::string& text);
/// The term's piece ids, word-boundary piece first as the tokenizer gives them.
std::vector<int> termIds(const Term& term);

inline constexpr int sampleRate = 16000;
inline constexpr int modelSamples = 240000;
inline constexpr int melBins = 80;
inline constexpr int melFrames = 1501;
inline constexpr int encoderFrames = 188;
inline constexpr int samplesPerFrame = 1280;
/// Frames each piece of a term sounds for.
inline constexpr int pieceFrames = 2;
inline constexpr float wordGain = 30.0f;
inline constexpr float termGain = 36.0f;
inline constexpr float blankLogit = 20.0f;

ModelBuilder melSpectrogramModel(Variant variant);
ModelBuilder audioEncoderModel(Variant variant);
std::string vocabularyJson();
std::string tokenizerJson();

/// Writes MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, vocab.json and
/// tokenizer.json into `folder`.
void writeModelSet(const std::filesystem::path& folder, Variant variant);

/// One item of a rendering: a Parakeet fixture word, a custom term, or both
/// at once (a chord, heard by the batch model as the word and by this model
/// as the term).
struct Item {
  std::optional<std::string> word;
  std::optional<std::string> term;
  /// "one", "Nina", "nine+Nina".
  static Item parse(const std::string& text);
};

/// Where an item sounds, in 80 ms frames from the start of the audio.
struct RenderedItem {
  Item item;
  int startFrame = 0;
  /// One past the last sounding frame.
  int endFrame = 0;
};

struct Rendering {
  std::vector<float> samples;
  std::vector<RenderedItem> items;
};

/// 16 kHz samples: 2 silent frames, then per item its sound (a word's
/// 3-frame burst, a term's pieces 2 frames each, both from the item's first
/// frame in a chord) and 3 silent frames, then 2 more silent frames; the
/// Parakeet fixture's timing for plain words. `leadFrames` silent frames go
/// in front instead of 2 when given. Throws std::invalid_argument for an
/// unknown word or term.
Rendering render(const std::vector<Item>& items, int leadFrames = 2);

/// `ctc <110m|06b> <folder>` and `ctc-render <out.wav> <item>...`; absent when
/// `args` is neither.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::ctc

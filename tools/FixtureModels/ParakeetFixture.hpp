#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// A Parakeet TDT model set that really transcribes a synthetic "tone
/// language": every word is a short tone burst at its own frequency.
///
/// The models honour the Parakeet contracts (feature names, element types,
/// shapes) and run through the interpreter like any model set:
///
/// - Preprocessor: "audio_signal" float32 [1, N] and "audio_length" int32 [1]
///   → "mel" float32 [1, nMels, frames] (log-mel, 25 ms Hann windows, 10 ms
///   hop) and "mel_length" int32 [1]. For the fused set (tdtCtc110m) it also
///   runs the encoder and gives "encoder" and "encoder_length".
/// - Encoder: "mel", "mel_length" → "encoder" float32 ([1, H, T] for v2,
///   tdtCtc110m and tdtJa, [1, T, H] for v3) and "encoder_length" int32 [1],
///   T = ceil(frames / 8). Each encoder frame averages the log energy of 8
///   mel frames in the mel band of every word (dimension 1 + word index),
///   puts a fixed threshold on dimension 0 (the blank), and gives on
///   dimensions 64 + class the word's run by this frame in the window: how
///   many of its bursts have begun since a burst of another word began.
/// - Decoder: "targets" int32 [1, 1], "target_length" int32 [1], "h_in",
///   "c_in" float32 [layers, 1, 640] → "decoder" ([1, 640, 1], or [1, 1, 640]
///   for v3), "h_out", "c_out". A gated recurrent cell per layer whose output
///   marks the last token fed; layer 0's cell and the output also carry, on
///   dimensions 32 + class, the run of the last token fed (how many times in
///   a row it was fed; 0 for every other class), so a state carried from
///   window to window stays comparable with the next window's runs.
/// - Joint: "encoder_step" float32 [1, H, 1], "decoder_step" float32
///   [1, 640, 1] → "token_id" int32, "token_prob" float32, "duration" int32
///   (each [1, 1, 1]), and for v3 "top_k_ids" int32 [1, 8] and
///   "top_k_logits" float32 [1, 8]. Class scores are the encoder frame's
///   first C dimensions minus half the decoder output's; as in a real
///   transducer they depend on what the decoder was fed: a word whose run in
///   the audio equals the run of it just fed loses 20 (a word is not said
///   twice from one burst; a repetition's new burst is a word again).
///   The token is their arg-max, its probability the soft-max maximum. The duration class is the
///   arg-max of a per-class table (blank → class 1, a word → class 4) plus
///   the encoder frame's dimensions 32...37, which the real encoder leaves at 0.
///
/// A rendered word is a burst of 3 encoder frames (3840 samples) followed
/// by 3 silent frames, so each burst yields exactly one token: the word is
/// found on the burst's first frame and its duration of 4 frames lands in
/// the silence after it.
namespace fixtures::parakeet {

enum class Version { v2, v3, tdtCtc110m, tdtJa };

/// "v2", "v3", "tdtCtc110m", "tdtJa".
std::string versionName(Version version);
std::optional<Version> versionNamed(const std::string& name);

struct ToneWord {
  std::string text;      ///< the name used on the command line ("one", "period")
  std::string piece;     ///< the vocabulary piece ("▁one", ".")
  double frequencyHz;    ///< the tone of its burst
};

/// The words of the language, in class order (class = index + 1).
const std::vector<ToneWord>& toneWords();
/// Index of a word by text; absent for an unknown word.
std::optional<size_t> wordIndex(const std::string& text);

/// Classes of the joint: 0 is the blank, 1 + i is word i.
int classCount();
/// First encoder dimension of the duration votes, one per duration class.
inline constexpr int durationVoteOffset = 32;
/// Duration classes of the joint: 0...4 are the standard bins; class 5 lies
/// outside them and is only ever chosen by a frame's vote.
inline constexpr int durationClassCount = 6;
inline constexpr int topKCount = 8;
inline constexpr int samplesPerFrame = 1280;
inline constexpr int burstFrames = 3;
inline constexpr int gapFrames = 3;
inline constexpr int leadFrames = 2;
inline constexpr int tailFrames = 2;
/// Blank score on encoder dimension 0; a sounding word scores about 8.
inline constexpr float blankThreshold = 2.0f;
/// First encoder dimension of the word runs (one per class).
inline constexpr int burstCountOffset = 64;
/// First decoder output and cell dimension of the run of the token fed.
inline constexpr int fedCountOffset = 32;
/// What the joint takes off a word that is not due (scaled by how far).
inline constexpr float notDuePenalty = 20.0f;
/// The burst count of scripted frames: every word stays due.
inline constexpr float scriptedBursts = 1000.0f;

/// What differs between versions.
struct Layout {
  Version version;
  int blankId;
  int encoderHiddenSize;
  int decoderLayers;
  int melBins;
  bool fusedEncoder;
  bool topK;
  bool encoderTimeMajor;   ///< encoder output [1, T, H] instead of [1, H, T]
  bool decoderTimeMajor;   ///< decoder output [1, 1, 640] instead of [1, 640, 1]
  std::string preprocessorFile;
  std::vector<std::string> encoderFiles;  ///< empty for the fused set
  std::string decoderFile;
  std::string jointFile;
  std::string vocabularyFile;
};
Layout layout(Version version);

/// Token id of word i in a version's vocabulary.
int tokenId(Version version, size_t wordIndexValue);
/// Token id of each class (class 0: the blank).
std::vector<int> classTokenIds(Version version);

ModelBuilder preprocessorModel(const Layout& layout);
ModelBuilder encoderModel(const Layout& layout, const std::string& name = "Encoder");
ModelBuilder decoderModel(const Layout& layout);
ModelBuilder jointModel(const Layout& layout);
/// The vocabulary file's text: the array form for v2 and tdtCtc110m, the
/// object form for v3 and tdtJa.
std::string vocabularyJson(Version version);

/// How model folders are written: our manifest, or compiled ML programs.
enum class FolderFormat { manifest, mlProgram };

/// Writes the version's whole set (models and vocabulary) into `folder`.
void writeModelSet(const std::filesystem::path& folder, Version version,
                   FolderFormat format = FolderFormat::manifest);

/// The word that renders as a silent word slot (3 + 3 frames of silence),
/// for separating utterances.
inline constexpr const char* pauseWord = "pause";

/// 16 kHz samples of a word sequence: 2 silent frames, then per word a
/// 3-frame burst and 3 silent frames (a pause: 6 silent frames), then 2 more
/// silent frames. Throws std::invalid_argument for an unknown word.
std::vector<float> renderWords(const std::vector<std::string>& words);
/// Writes 16 kHz mono 16-bit PCM WAV.
void writeWav(const std::filesystem::path& file, const std::vector<float>& samples,
              int sampleRate = 16000);
/// Encoder frame at which word `position` of a rendered sequence starts.
int burstStartFrame(size_t position);

/// One scripted encoder frame for decoder tests: which class the joint
/// picks, and optionally which duration class it gives.
struct ScriptedFrame {
  ScriptedFrame(int classIndex = 0, std::optional<int> durationClass = std::nullopt,
                std::optional<int> runnerUpClass = std::nullopt)
      : classIndex(classIndex), durationClass(durationClass), runnerUpClass(runnerUpClass) {}
  int classIndex;                      ///< scores 20
  std::optional<int> durationClass;    ///< votes 50 for this duration class
  std::optional<int> runnerUpClass;    ///< scores 10
};
/// Encoder output values in the layout [1, H, T] (hidden-major) for
/// `frames`, to be wrapped into a float32 multi-array by the caller.
std::vector<float> scriptedEncoderValues(int hiddenSize, const std::vector<ScriptedFrame>& frames);

/// The command line: `parakeet <version> <folder> [--ml-program]` and
/// `render-words <out.wav> <word>...`. Returns the exit code, or absent
/// when `args` (without the program name) is no Parakeet command.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::parakeet

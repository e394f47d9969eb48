#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// Model sets of the two single-pass utterance recognisers (Paraformer and
/// SenseVoice) that hear a tone language of their own: each word is a
/// 240 ms tone burst (four 60 ms feature frames) at its own frequency.
///
/// Both preprocessors take "waveform" [1, n] (the samples × 32768, as the
/// recognisers scale them) and give "features" [1, F, 560]: they undo the
/// scaling, take an 80-band log-mel spectrum every 60 ms (F = n / 960 + 1)
/// and stack it seven times, as the real sets stack seven 10 ms frames.
/// Samples left unscaled are 32768 times too quiet and read as silence.
///
/// Paraformer ("paraformer-large-zh"): the encoder (any bucket of 128, 256,
/// 512, 1024 or 1800 frames) gives each frame a row of 512 values whose
/// column at a word's vocabulary id is how surely that word's band sounds
/// (a steep sigmoid of its log energy) and whose last column is the sum of
/// those over four, so a word's firing weights add up to one over its burst
/// and the integrate-and-fire step alone decides where tokens end. The CIF
/// model reads that last column as "alphas"; the decoder's logits are the
/// first vocabulary-size values of each acoustic embedding. Pieces are
/// Chinese characters; "vocab.json" is an array.
///
/// SenseVoice ("sensevoice-small"): the encoder's "ctc_logits" [1, 4 + B,
/// V] open with four tag frames (the language tag chosen by "language", an
/// emotion tag, an event tag, the text-normalisation tag chosen by
/// "textnorm"), then per frame the piece of each sounding word, blank (id 0)
/// elsewhere. "language" also chooses the pieces: English words for 4,
/// Chinese characters for every other language. "vocab.json" is an object
/// with decimal keys.
namespace fixtures::utterance {

inline constexpr int sampleRate = 16000;
/// Samples per feature frame, and frames per word burst.
inline constexpr int samplesPerFrame = 960;
inline constexpr int burstFrames = 4;

struct Word {
  std::string text;     ///< the name used on the command line ("ni")
  std::string chinese;  ///< its Chinese character piece
  std::string english;  ///< its English piece ("▁one")
  double frequencyHz;
};
const std::vector<Word>& words();
std::optional<size_t> wordIndex(const std::string& text);

/// 16 kHz samples: two silent frames, then each word's burst followed by
/// three silent frames, then two more; bursts start half a frame into their
/// first frame so that exactly four feature frames hear them. At another
/// `rate` (a multiple of 100 Hz, e.g. 44100) the same sound, resampled
/// exactly: each burst starts and ends at the same instants.
std::vector<float> render(const std::vector<std::string>& words, int rate = sampleRate);

/// Which form each model of a set is written in.
enum class Form {
  compiled,  ///< compiled folders (ours, and ML programs where said)
  package,   ///< every model an uncompiled package, compiled at load
};

ModelBuilder paraformerPreprocessor();
ModelBuilder paraformerEncoder(bool int8);
ModelBuilder paraformerCifAlphas();
ModelBuilder paraformerDecoder(bool int8);
/// Every Paraformer model: the fp16 pair as float16 weights in our format,
/// the int8 pair as ML programs, the rest in our format (all as packages
/// with `Form::package`), and "vocab.json".
void writeParaformerSet(const std::filesystem::path& folder, Form form = Form::compiled);
/// "<s>"-style specials first, then one Chinese character per word.
std::vector<std::string> paraformerVocabulary();

ModelBuilder senseVoicePreprocessor();
/// `precision`: "fp16", "int8" or "fp32".
ModelBuilder senseVoiceEncoder(const std::string& precision);
/// The preprocessor and the three encoders ("SenseVoiceSmall" in float16,
/// "_int8" as an ML program, "_fp32" in float32), and "vocab.json".
void writeSenseVoiceSet(const std::filesystem::path& folder);
/// Id → piece: blank, the tags, the Chinese then the English pieces.
std::vector<std::string> senseVoiceVocabulary();
/// What the set transcribes `words` as with the language prompt `language`.
std::string senseVoiceText(const std::vector<std::string>& words, int32_t language);
std::string paraformerText(const std::vector<std::string>& words);

/// `paraformer <folder> [--package]`, `sensevoice <folder>`,
/// `render-utterance <out.wav> <word>...`; absent for other commands.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::utterance

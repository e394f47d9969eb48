/*
 * Turns 16 kHz samples into text in three stages. The preprocessor makes feature frames, the
 * encoder turns them and the two prompt values into CTC logits, and a greedy decode collapses
 * those into token ids whose text loses its tags. `transcript` runs the stages in that order and
 * caps the frames before the encoder. The CTC vocabulary is built once in the constructor, and
 * every later method only reads the manager's members.
 */
#include "Sonavek/ASR/SenseVoice/SenseVoiceManager.hpp"

#include "Sonavek/ASR/Paraformer/UtteranceArrays.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/Text/Regex.hpp"

#include <algorithm>
#include <limits>

namespace sonavek {

using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;

namespace {

const AppLogger& senseVoiceManagerLogger() {
  static const AppLogger logger("SenseVoiceManager");
  return logger;
}

// A missing output and a null one both throw `processingFailed` with the caller's message.
MultiArray senseVoiceOutput(const DictionaryFeatureProvider& out, const std::string& name, const char* missing) {
  auto array = out.multiArray(name);
  if (!array || array->isNull()) throw ASRError::processingFailed(missing);
  return *array;
}

/// Spaces and tabs trimmed at both ends; other blanks and line breaks stay.
std::string senseVoiceTrimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  // Text made only of spaces and tabs, or empty text, trims to "".
  if (begin == std::string::npos) return "";
  // Once a non-blank exists, `find_last_not_of` cannot be npos, so the length is positive: "  hi
  // \t" gives "hi".
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

/// The vocabulary keyed as the CTC helpers want it; ids outside their range
/// can never be a frame's best id there, so they are left out.
CtcVocabulary senseVoiceCtcVocabulary(const std::map<int64_t, std::string>& vocabulary) {
  CtcVocabulary out;
  for (const auto& [id, piece] : vocabulary) {
    // Negative ids and ids above `int`'s range are dropped. `decode` never emits such ids, so
    // nothing it produces is lost.
    if (id >= 0 && id <= std::numeric_limits<int>::max()) out.emplace(static_cast<int>(id), piece);
  }
  return out;
}

}  // namespace

// `ctcVocabulary_` is built from `models_`, so it must stay declared after `models_`.
SenseVoiceManager::SenseVoiceManager(SenseVoiceModels models, int32_t language, int32_t textNorm)
    : models_(std::move(models)),
      language_(language),
      textNorm_(textNorm),
      ctcVocabulary_(senseVoiceCtcVocabulary(models_.vocabulary)) {}

SenseVoiceManager SenseVoiceManager::load(SenseVoiceEncoderPrecision precision,
                                          const SenseVoiceModels::ProgressHandler& progressHandler) {
  // Without force, an existing complete folder is used as is.
  const auto folder = SenseVoiceModels::download(precision, false, progressHandler);
  return SenseVoiceManager(SenseVoiceModels::load(folder, precision));
}

std::string SenseVoiceManager::transcribe(const std::filesystem::path& audioURL) const {
  const AudioConverter converter;
  return transcribe(converter.resampleAudioFile(audioURL));
}

std::string SenseVoiceManager::transcribe(const std::vector<float>& audio) const { return transcript(audio).text; }

UtteranceTranscript SenseVoiceManager::transcript(const std::vector<float>& audio) const {
  const MultiArray features = runPreprocessor(audio);
  UtteranceTranscript out;
  // Axis 1 of the rank-3 features checked by `runPreprocessor` is the frame count.
  out.featureFrames = features.shape()[1];
  out.framesUsed = out.featureFrames;
  if (out.framesUsed > SenseVoiceConfig::maxFrames) {
    senseVoiceManagerLogger().warning("Audio exceeds max length; truncating " + std::to_string(out.featureFrames) +
                                      " \u2192 " + std::to_string(SenseVoiceConfig::maxFrames) + " frames");
    // For example, 2400 feature frames give `featureFrames` 2400 and `framesUsed` 1800; only the
    // first 1800 reach the encoder.
    out.framesUsed = SenseVoiceConfig::maxFrames;
  }
  const MultiArray logits = runEncoder(features, out.framesUsed);
  // The prompts' output frames come ahead of the audio's.
  out.text = decode(logits, out.framesUsed + SenseVoiceConfig::numQueryTokens);
  return out;
}

MultiArray SenseVoiceManager::runPreprocessor(const std::vector<float>& audio) const {
  DictionaryFeatureProvider input;
  input.set("waveform", UtteranceArrays::scaledWaveform(audio, SenseVoiceConfig::waveformScale));
  const MultiArray features =
      senseVoiceOutput(models_.preprocessor->prediction(input), "features", "SenseVoice preprocessor produced no `features`");
  if (!UtteranceArrays::hasRank(features, 3) || features.shape()[2] != SenseVoiceConfig::featureDim) {
    throw ASRError::processingFailed("SenseVoice preprocessor produced malformed `features`");
  }
  return features;
}

MultiArray SenseVoiceManager::runEncoder(const MultiArray& features, int64_t frames) const {
  // The input is zero-padded up to the bucket shape, while `speech_lengths` carries the real
  // count. With 300 frames, the speech is 512 frames long and the length is 300.
  const int bucket = SenseVoiceConfig::pickBucket(static_cast<int>(frames));
  DictionaryFeatureProvider input;
  input.set("speech", UtteranceArrays::paddedFeatures(features, frames, bucket, SenseVoiceConfig::featureDim));
  input.set("speech_lengths", UtteranceArrays::scalarInt32(static_cast<int32_t>(frames)));
  input.set("language", UtteranceArrays::scalarInt32(language_));
  input.set("textnorm", UtteranceArrays::scalarInt32(textNorm_));
  const MultiArray logits = senseVoiceOutput(models_.encoder->prediction(input), "ctc_logits",
                                             "SenseVoice encoder produced no `ctc_logits`");
  if (!UtteranceArrays::hasRank(logits, 3)) {
    throw ASRError::processingFailed("SenseVoice encoder produced malformed `ctc_logits`");
  }
  return logits;
}

std::string SenseVoiceManager::decode(const MultiArray& logits, int64_t validFrames) const {
  // Axis 1 counts output frames and axis 2 counts vocabulary scores. A zero width skips the loop
  // and yields no ids.
  const int64_t frames = std::min(logits.shape()[1], validFrames);
  const int64_t width = logits.shape()[2];
  std::vector<int> ids;
  std::optional<int64_t> previous;
  for (int64_t t = 0; t < frames && width > 0; ++t) {
    const std::vector<float> scores = UtteranceArrays::values(logits, t * width, width);
    int64_t best = 0;
    for (int64_t j = 1; j < width; ++j) {
      // Strict `>` keeps the lowest index on a tie.
      if (scores[static_cast<size_t>(j)] > scores[static_cast<size_t>(best)]) best = j;
    }
    // Repeats collapse, and a blank between two equal tokens keeps both. For example, best ids
    // 5,5,0,5 give 5,5, because `previous` is also updated on blanks.
    if (best != SenseVoiceConfig::blankId && best != previous && best <= std::numeric_limits<int>::max()) {
      ids.push_back(static_cast<int>(best));
    }
    previous = best;
  }
  const std::string text = decodeCtcTokenIds(ids, ctcVocabulary_);
  // Removes every "<|…|>" tag that has no '|' inside, then trims the spaces left behind.
  static const platform::text::Regex tag("<\\|[^|]*\\|>");
  return senseVoiceTrimmed(tag.replaceAll(text, ""));
}

}  // namespace sonavek

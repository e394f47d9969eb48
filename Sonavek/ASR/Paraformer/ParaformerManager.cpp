/*
 * Runs the four Paraformer models in sequence on one utterance. `transcript` calls, in order, the
 * preprocessor for features, the encoder for rows, the CIF model for one weight per row,
 * `ParaformerCif` to turn the rows into token embeddings, and the decoder. The decoder's logits
 * are then read greedily into text. Each `run*` step checks its model's output shape against the
 * frame or token count the next step reads, so later flat-index reads stay inside the arrays.
 * Nothing is stored between calls except the models.
 */
#include "Sonavek/ASR/Paraformer/ParaformerManager.hpp"

#include "Sonavek/ASR/Paraformer/ParaformerCif.hpp"
#include "Sonavek/ASR/Paraformer/UtteranceArrays.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include "Platform/ML/FeatureProvider.hpp"

#include <algorithm>
#include <limits>

namespace sonavek {

using platform::ml::ArrayDataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;

namespace {

// The function-local static is built once, on first use, and its initialisation is thread-safe in
// C++11 and later.
const AppLogger& paraformerManagerLogger() {
  static const AppLogger logger("ParaformerManager");
  return logger;
}

/// The named output of a prediction; a missing one is `processingFailed`
/// with `missing`.
MultiArray paraformerOutput(const DictionaryFeatureProvider& out, const std::string& name, const char* missing) {
  auto array = out.multiArray(name);
  // A present but null array is treated the same as a missing one.
  if (!array || array->isNull()) throw ASRError::processingFailed(missing);
  return *array;
}

/// Spaces and tabs trimmed at both ends; other blanks and line breaks stay.
std::string paraformerTrimmed(const std::string& text) {
  // For example, "  ni hao \t" gives "ni hao", and a text made only of spaces and tabs gives "".
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

ParaformerManager::ParaformerManager(ParaformerModels models) : models_(std::move(models)) {}

ParaformerManager ParaformerManager::load(ParaformerPrecision precision,
                                          const ParaformerModels::ProgressHandler& progressHandler) {
  const auto folder = ParaformerModels::download(precision, false, progressHandler);
  return ParaformerManager(ParaformerModels::load(folder, precision));
}

std::string ParaformerManager::transcribe(const std::filesystem::path& audioURL) const {
  const AudioConverter converter;
  return transcribe(converter.resampleAudioFile(audioURL));
}

std::string ParaformerManager::transcribe(const std::vector<float>& audio) const { return transcript(audio).text; }

// `featureFrames` and `framesUsed` are filled even when no token fires, so an early return still
// reports how much audio was seen.
UtteranceTranscript ParaformerManager::transcript(const std::vector<float>& audio) const {
  const MultiArray features = runPreprocessor(audio);
  UtteranceTranscript out;
  // `runPreprocessor` has already checked rank 3 with width 560, so axis 1 is the frame count.
  out.featureFrames = features.shape()[1];
  // The count is clamped to the `int` range before narrowing, so a huge extent cannot wrap to a
  // negative value.
  int frames = static_cast<int>(std::min<int64_t>(out.featureFrames, std::numeric_limits<int>::max()));
  // For example, 700 frames becomes 512, which selects bucket 512. Frames beyond 512 are dropped,
  // not passed to a later call.
  if (frames > ParaformerConfig::decoderEncFrames) {
    paraformerManagerLogger().warning("audio too long (" + std::to_string(frames) + " frames); truncating to " +
                                      std::to_string(ParaformerConfig::decoderEncFrames));
    frames = ParaformerConfig::decoderEncFrames;
  }
  out.framesUsed = frames;
  const int bucket = ParaformerConfig::pickEncoderBucket(frames);
  const MultiArray encOut = runEncoder(features, frames, bucket);
  const std::vector<float> alphas = runCifAlphas(encOut, frames);
  // Row i starts at flat offset i × 512 of batch 0. This is valid because `runEncoder` checked
  // that axis 2 is 512 wide and axis 1 holds at least `frames` rows.
  const auto encRows = rows(encOut, frames, ParaformerConfig::encoderDim);
  auto embeds = ParaformerCif::integrateAndFire(encRows, alphas);
  if (embeds.size() > static_cast<size_t>(ParaformerConfig::decoderMaxTokens)) {
    // The decoder has 128 token slots; the rest of a very long utterance is
    // lost, which a reader of the log should be able to tell.
    paraformerManagerLogger().warning("too many tokens (" + std::to_string(embeds.size()) + "); truncating to " +
                                      std::to_string(ParaformerConfig::decoderMaxTokens));
    embeds.resize(ParaformerConfig::decoderMaxTokens);
  }
  const int tokenCount = static_cast<int>(embeds.size());
  // When no token fires, the decoder is skipped and the text stays empty.
  if (tokenCount == 0) return out;
  const MultiArray logits = runDecoder(encRows, frames, embeds, tokenCount);
  out.text = decode(logits, tokenCount);
  return out;
}

MultiArray ParaformerManager::runPreprocessor(const std::vector<float>& audio) const {
  DictionaryFeatureProvider input;
  // For example, a sample of 0.5 becomes 16384 before it reaches the preprocessor.
  input.set("waveform", UtteranceArrays::scaledWaveform(audio, ParaformerConfig::waveformScale));
  const MultiArray features =
      paraformerOutput(models_.preprocessor->prediction(input), "features", "Paraformer preprocessor produced no `features`");
  if (!UtteranceArrays::hasRank(features, 3) || features.shape()[2] != ParaformerConfig::featureDim) {
    throw ASRError::processingFailed("Paraformer preprocessor produced malformed `features`");
  }
  return features;
}

MultiArray ParaformerManager::runEncoder(const MultiArray& features, int validLen, int bucket) const {
  DictionaryFeatureProvider input;
  // The features are laid out in a `bucket`-long input. `speech_lengths` tells the encoder how
  // many of those frames are real.
  input.set("speech", UtteranceArrays::paddedFeatures(features, validLen, bucket, ParaformerConfig::featureDim));
  input.set("speech_lengths", UtteranceArrays::scalarInt32(validLen));
  const MultiArray encOut =
      paraformerOutput(models_.encoder->prediction(input), "enc_out", "Paraformer encoder produced no `enc_out`");
  // The encoder may return up to the bucket length. It only has to cover `validLen` rows because
  // `rows` and `runCifAlphas` read no further.
  if (!UtteranceArrays::hasRank(encOut, 3) || encOut.shape()[1] < validLen ||
      encOut.shape()[2] != ParaformerConfig::encoderDim) {
    throw ASRError::processingFailed("Paraformer encoder produced malformed `enc_out`");
  }
  return encOut;
}

std::vector<float> ParaformerManager::runCifAlphas(const MultiArray& encOut, int validLen) const {
  DictionaryFeatureProvider input;
  input.set("enc_out", encOut);
  const MultiArray alphas =
      paraformerOutput(models_.cifAlphas->prediction(input), "alphas", "Paraformer CifAlphas produced no `alphas`");
  if (!UtteranceArrays::hasRank(alphas, 2) || alphas.shape()[1] < validLen) {
    throw ASRError::processingFailed("Paraformer CifAlphas produced malformed `alphas`");
  }
  // Only the first `validLen` weights of batch 0 are taken, one per encoder row used.
  return UtteranceArrays::values(alphas, 0, validLen);
}

std::vector<std::vector<float>> ParaformerManager::rows(const MultiArray& array, int count, int dim) {
  std::vector<std::vector<float>> out;
  out.reserve(static_cast<size_t>(count));
  // The offset is computed in 64 bits so that i × dim cannot overflow `int`.
  for (int i = 0; i < count; ++i) out.push_back(UtteranceArrays::values(array, int64_t{i} * dim, dim));
  return out;
}

MultiArray ParaformerManager::runDecoder(const std::vector<std::vector<float>>& encRows, int validLen,
                                         const std::vector<std::vector<float>>& embeds, int tokenCount) const {
  constexpr int dim = ParaformerConfig::encoderDim;
  // Both inputs have the fixed decoder shapes. Only the first `validLen` and `tokenCount` rows are
  // written, and `elen` and `tn` pass those counts to the decoder.
  MultiArray enc({1, ParaformerConfig::decoderEncFrames, dim}, ArrayDataType::float32);
  MultiArray ac({1, ParaformerConfig::decoderMaxTokens, dim}, ArrayDataType::float32);
  const auto fill = [](MultiArray& array, const std::vector<std::vector<float>>& source, int count) {
    float* out = array.data<float>();
    for (int i = 0; i < count; ++i) {
      const auto& row = source[static_cast<size_t>(i)];
      // A row wider than `dim` is cut to `dim`, and a shorter row writes only its own values.
      std::copy_n(row.begin(), std::min<size_t>(row.size(), dim), out + int64_t{i} * dim);
    }
  };
  fill(enc, encRows, validLen);
  fill(ac, embeds, tokenCount);
  DictionaryFeatureProvider input;
  input.set("enc", enc);
  input.set("elen", UtteranceArrays::scalarInt32(validLen));
  input.set("ac", ac);
  input.set("tn", UtteranceArrays::scalarInt32(tokenCount));
  const MultiArray logits =
      paraformerOutput(models_.decoder->prediction(input), "logits", "Paraformer decoder produced no `logits`");
  // Axis 2 is not checked here because `decode` takes the vocabulary size from it.
  if (!UtteranceArrays::hasRank(logits, 3) || logits.shape()[1] < tokenCount) {
    throw ASRError::processingFailed("Paraformer decoder produced malformed `logits`");
  }
  return logits;
}

std::string ParaformerManager::decode(const MultiArray& logits, int tokenCount) const {
  // With a vocabulary size of zero the loop never runs, and the text is empty.
  const int64_t vocabularySize = logits.shape()[2];
  std::string text;
  for (int i = 0; i < tokenCount && vocabularySize > 0; ++i) {
    const std::vector<float> scores = UtteranceArrays::values(logits, int64_t{i} * vocabularySize, vocabularySize);
    float best = -std::numeric_limits<float>::infinity();
    int64_t bestId = 0;
    for (int64_t j = 0; j < vocabularySize; ++j) {
      // The strict comparison lets the first of equal scores win. NaN never wins, so a row of only
      // NaN or −inf leaves id 0, which is skipped below.
      if (scores[static_cast<size_t>(j)] > best) {
        best = scores[static_cast<size_t>(j)];
        bestId = j;
      }
    }
    // Ids 0 to 2 (blank, start and end) are dropped, and an id missing from the vocabulary is
    // dropped silently.
    if (bestId <= ParaformerConfig::eosId) continue;
    if (const auto it = models_.vocabulary.find(bestId); it != models_.vocabulary.end()) text += it->second;
  }
  // Each word-start marker U+2581 is compared by its bytes and turned into a space. For example,
  // "▁ni▁hao" becomes " ni hao", which trimming turns into "ni hao".
  static const std::string wordStart = "\u2581";
  std::string spaced;
  for (size_t at = 0; at < text.size();) {
    if (text.compare(at, wordStart.size(), wordStart) == 0) {
      spaced.push_back(' ');
      at += wordStart.size();
    } else {
      spaced.push_back(text[at++]);
    }
  }
  return paraformerTrimmed(spaced);
}

}  // namespace sonavek

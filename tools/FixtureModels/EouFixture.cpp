/*
 * Builds the streaming end-of-utterance fixture: a chunked encoder, a prediction network, a joint
 * decision and, optionally, a decoder fused with the joint, all hearing the Parakeet fixture's
 * tone words, plus a vocab.json. The encoder turns each word's mel band into per-frame onset
 * counts and an end-of-utterance flag. It keeps its running state (the last frame's sounding, the
 * counts, the silence run and a primed flag) in the first row of the channel cache, so the caller
 * must feed each chunk's new caches into the next call. The prediction network's c state counts
 * how often each word was emitted. The joint emits a word while its onset count exceeds that
 * emitted count, emits the end-of-utterance token when flagged, and emits blank otherwise.
 */
#include "tools/FixtureModels/EouFixture.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/ToolUsage.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <iostream>
#include <stdexcept>

namespace fixtures::eou {

namespace {

using platform::ml::format::Attributes;

Attributes eouAttrs(std::initializer_list<std::pair<const std::string, platform::ml::format::AttributeValue>> l) {
  return Attributes(l);
}

int64_t eouI64(int v) { return static_cast<int64_t>(v); }
std::vector<int64_t> dims(std::initializer_list<int64_t> l) { return std::vector<int64_t>(l); }

// Number of tone words; word w takes token id w + 1, encoder dimension 1 + w and joint class 1 +
// w.
int wordCount() { return static_cast<int>(parakeet::toneWords().size()); }
/// Joint classes: blank, the words, the end of utterance.
int jointClasses() { return wordCount() + 2; }

// First-row layout of the channel cache.
constexpr int kPrevOffset = 0;     // word sounded on the previous frame
// The previous-frame slots start at 0 and the counts at 32, so the two ranges stay apart only
// while there are at most 32 words.
constexpr int kCountOffset = 32;   // bursts of each word so far
constexpr int kSilenceSlot = 64;   // silent frames since the last speech
constexpr int kPrimedSlot = 65;    // speech heard since the caches were reset
// Rows of the channel cache once flattened: 17 layers of 70 frames, matching its [17, 1, 70,
// encoderHidden] shape; only row 0 carries state.
constexpr int kChannelRows = 17 * 70;

/// step(x) = 1 for x ≥ 0, else 0, for integer-valued x.
void integerStep(ModelBuilder& b, const std::string& x, const std::string& out) {
  // x + 1, then relu, then a cap at 1: x = -1 gives 0, x = 0 gives 1, x = 3 gives 1, and anything
  // below -1 is cut to 0 by the relu; a fraction between -1 and 0 would pass through as a
  // fraction, which is why the callers floor first or feed integer counts.
  b.op("scale", {x}, {out + "_plus"}, eouAttrs({{"scale", 1.0}, {"bias", 1.0}}));
  b.op("relu", {out + "_plus"}, {out + "_pos"});
  b.op("minimum", {out + "_pos", "one"}, {out});
}

/// The prediction network: "targets", "h_in", "c_in" → "<p>decoder_flat"
/// [1, 640] (counts of each class fed, the token fed now included),
/// "<p>h_new", "<p>c_new" [1, 1, 640].
void addPredictionNetwork(ModelBuilder& b, const std::string& p) {
  const int classes = jointClasses();
  // Class order is blank, then the words in toneWords order, then end of utterance; the joint's
  // score vector uses the same order.
  std::vector<float> ids{static_cast<float>(blankTokenId)};
  for (int w = 0; w < wordCount(); ++w) ids.push_back(static_cast<float>(wordTokenId(static_cast<size_t>(w))));
  ids.push_back(static_cast<float>(eouTokenId));
  b.weight(p + "class_ids", {classes}, ids);
  b.op("reshape", {"targets"}, {p + "target_flat"}, eouAttrs({{"shape", dims({1})}}));
  // One-hot by distance: 1 - |id - target| is 1 only for the class whose id equals the target and
  // at most 0 for any other integer id, which relu clamps; a target matching no class gives all
  // zeros.
  b.op("sub", {p + "class_ids", p + "target_flat"}, {p + "id_diff"});
  b.op("abs", {p + "id_diff"}, {p + "id_dist"});
  b.op("scale", {p + "id_dist"}, {p + "one_minus"}, eouAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  b.op("relu", {p + "one_minus"}, {p + "one_hot"});
  // Only words are counted: the blank fed at the start counts nothing.
  std::vector<float> place(static_cast<size_t>(decoderHidden * classes), 0.0f);
  // Row w picks class w for w from 1 to the word count, so feeding word index w - 1 adds 1 to
  // dimension w of c, the dimension the joint reads as that word's emitted count; this needs
  // decoderHidden above the word count.
  for (int w = 1; w <= wordCount(); ++w) place[static_cast<size_t>(w * classes + w)] = 1.0f;
  b.weight(p + "place_fed", {decoderHidden, classes}, place);
  b.op("reshape", {p + "one_hot"}, {p + "one_hot_row"}, eouAttrs({{"shape", dims({1, classes})}}));
  b.op("linear", {p + "one_hot_row", p + "place_fed"}, {p + "fed_row"});
  b.op("reshape", {"c_in"}, {p + "c_row"}, eouAttrs({{"shape", dims({1, decoderHidden})}}));
  // decoder_flat is the carried counts plus the token fed now: c_in holding 2 at dimension 3 and
  // target wordTokenId(2) = 3 gives 3 there, and c_new carries the same values to the next step.
  b.op("add", {p + "c_row", p + "fed_row"}, {p + "decoder_flat"});
  b.op("reshape", {p + "decoder_flat"}, {p + "c_new"}, eouAttrs({{"shape", dims({1, 1, decoderHidden})}}));
  std::vector<float> marker(static_cast<size_t>(decoderHidden * classes), 0.0f);
  for (int c = 0; c < classes; ++c) marker[static_cast<size_t>(c * classes + c)] = 1.0f;
  b.weight(p + "place_marker", {decoderHidden, classes}, marker);
  // h is only a one-hot marker of the class just fed, at that class's index, and does not depend
  // on h_in.
  b.op("linear", {p + "one_hot_row", p + "place_marker"}, {p + "h_row"});
  b.op("reshape", {p + "h_row"}, {p + "h_new"}, eouAttrs({{"shape", dims({1, 1, decoderHidden})}}));
}

/// The joint decision: "<p>enc" [1, 512] and "<p>dec" [1, 640] → "token_id".
void addJointDecision(ModelBuilder& b, const std::string& p) {
  const int words = wordCount();
  // Word w's cumulative onset count sits on encoder dimension 1 + w and its emitted count on
  // decoder dimension 1 + w, so both slices line up word by word.
  b.op("slice", {p + "enc"}, {p + "bursts"}, eouAttrs({{"axis", eouI64(1)}, {"begin", eouI64(1)}, {"end", eouI64(1 + words)}}));
  b.op("slice", {p + "enc"}, {p + "eou_flag"},
       eouAttrs({{"axis", eouI64(1)}, {"begin", eouI64(eouDimension)}, {"end", eouI64(eouDimension + 1)}}));
  b.op("slice", {p + "dec"}, {p + "fed"}, eouAttrs({{"axis", eouI64(1)}, {"begin", eouI64(1)}, {"end", eouI64(1 + words)}}));
  // A word is due while its bursts outnumber the times it was emitted.
  b.op("sub", {p + "bursts", p + "fed"}, {p + "lead"});
  b.constant(p + "one", {1}, {1.0});
  // Capping at 1 and then relu turns the integer lead into 0 or 1: bursts 3 and fed 1 give lead 2,
  // capped to 1; bursts 1 and fed 2 give -1, clamped to 0.
  b.op("minimum", {p + "lead", p + "one"}, {p + "lead_capped"});
  b.op("relu", {p + "lead_capped"}, {p + "due"});
  b.op("scale", {p + "due"}, {p + "word_scores"}, eouAttrs({{"scale", 20.0}}));
  b.op("scale", {p + "eou_flag"}, {p + "eou_score"}, eouAttrs({{"scale", 30.0}}));
  // Blank scores a constant 10 because the flag is scaled by 0: a due word's 20 beats it, the
  // flag's 30 beats both, and with nothing due and no flag blank wins.
  b.op("scale", {p + "eou_flag"}, {p + "blank_score"}, eouAttrs({{"scale", 0.0}, {"bias", 10.0}}));
  b.op("concat", {p + "blank_score", p + "word_scores", p + "eou_score"}, {p + "scores"}, eouAttrs({{"axis", eouI64(1)}}));
  // argmax gives a class index in blank, words, end-of-utterance order, which the gather maps to
  // its token id.
  b.op("argmax", {p + "scores"}, {p + "best"}, eouAttrs({{"axis", eouI64(-1)}, {"keepDims", true}}));
  std::vector<int32_t> ids{blankTokenId};
  for (int w = 0; w < words; ++w) ids.push_back(wordTokenId(static_cast<size_t>(w)));
  ids.push_back(eouTokenId);
  b.weightInt32(p + "class_token_ids", {jointClasses()}, ids);
  b.op("gather", {p + "class_token_ids", p + "best"}, {p + "token"}, eouAttrs({{"axis", eouI64(0)}}));
  b.op("reshape", {p + "token"}, {"token_id"}, eouAttrs({{"shape", dims({1, 1, 1})}}));
}

void declareOutput(ModelBuilder& b, const Variant& v, const std::string& name, ArrayDataType type, Shape shape) {
  // Outputs named in the variant's omitOutputs are left undeclared; only the declaration is
  // skipped, and the ops producing the tensor stay in the graph.
  if (!v.omitOutputs.count(name)) b.output(name, type, std::move(shape));
}

}  // namespace

const std::vector<ChunkGeometry>& chunkGeometries() {
  // Geometries by chunk name; the encoder takes its mel frame count, pre-cache size, output frame
  // count, mel frames per encoder frame and frame length from the chosen one.
  static const std::vector<ChunkGeometry> table = {
      {"160ms", 2560, 1280, 17, 2, 16},
      {"320ms", 10080, 5120, 64, 4, 9},
      {"1280ms", 20480, 20480, 129, 16, 16},
  };
  return table;
}

std::optional<ChunkGeometry> geometryNamed(const std::string& name) {
  // Exact-name linear search; the first match wins and any other name gives nullopt.
  for (const auto& g : chunkGeometries())
    if (g.name == name) return g;
  return std::nullopt;
}

// Token 0 is left to "<unk>" in the vocabulary, so the first word is token 1.
int wordTokenId(size_t wordIndex) { return static_cast<int>(wordIndex) + 1; }

std::vector<int> wordBands() {
  // The filterbank is laid over a 512-point spectrum of 16 kHz audio from 0 to 8000 Hz, so
  // spectrum bin k sits at k * 31.25 Hz.
  const auto bank = sonavek::AudioMelSpectrogram::createMelFilterbank(512, melBands, 16000, 0.0f, 8000.0f);
  std::vector<int> bands;
  for (const auto& word : parakeet::toneWords()) {
    // A tone's spectrum bin: 1000 Hz gives round(1000 * 512 / 16000) = 32.
    const int bin = static_cast<int>(std::lround(word.frequencyHz * 512.0 / 16000.0));
    int best = 0;
    // Picks the band whose filter weighs most at that bin; the strict comparison keeps the lower
    // band on a tie.
    for (int m = 1; m < melBands; ++m)
      if (bank[static_cast<size_t>(m)][static_cast<size_t>(bin)] > bank[static_cast<size_t>(best)][static_cast<size_t>(bin)]) best = m;
    bands.push_back(best);
  }
  return bands;
}

ModelBuilder encoderModel(const ChunkGeometry& g, const Variant& v) {
  ModelBuilder b("streaming_encoder");
  const int words = wordCount();
  const int frames = g.validOutputLen;
  const int per = g.melPerFrame();
  b.input("audio_signal", ArrayDataType::float32, {1, melBands, g.melFrames});
  b.input("audio_length", ArrayDataType::int32, {1});
  b.input("pre_cache", ArrayDataType::float32, {1, melBands, g.preCacheSize});
  b.input("cache_last_channel", ArrayDataType::float32, {17, 1, 70, encoderHidden});
  b.input("cache_last_time", ArrayDataType::float32, {17, 1, encoderHidden, 8});
  b.input("cache_last_channel_len", ArrayDataType::int32, {1});
  b.constant("one", {1}, {1.0});

  // The chunk's own part: the mel frames of its first shift.
  b.op("slice", {"audio_signal"}, {"current"},
       eouAttrs({{"axis", eouI64(2)}, {"begin", eouI64(0)}, {"end", eouI64(frames * per)}}));
  // Mean log-mel of each word's band over each encoder frame.
  const auto bands = wordBands();
  // Conv weight [words, mel bands, per]: output channel w weighs only word w's band, 1 / per over
  // per mel frames, and stride per gives one output per encoder frame, the mean over that frame's
  // mel frames; with per = 8 each weight is 0.125.
  std::vector<float> select(static_cast<size_t>(words * melBands * per), 0.0f);
  for (int w = 0; w < words; ++w)
    for (int k = 0; k < per; ++k)
      select[static_cast<size_t>((w * melBands + bands[static_cast<size_t>(w)]) * per + k)] = 1.0f / static_cast<float>(per);
  b.weight("band_select", {words, melBands, per}, select);
  b.op("conv1d", {"current", "band_select"}, {"band_means"}, eouAttrs({{"stride", eouI64(per)}}));
  // Sounding: the mean is at or above the threshold (a hard decision, so a
  // burst's frames read 1 and the gaps 0).
  b.op("scale", {"band_means"}, {"above"}, eouAttrs({{"scale", 1.0}, {"bias", -static_cast<double>(soundingThreshold)}}));
  // Floor, then step: mean - threshold floored is ≥ 0 exactly when the mean reaches the threshold,
  // so a mean 0.3 below gives floor -1 and 0, and a mean at the threshold gives 1.
  b.op("floor", {"above"}, {"above_floor"});
  integerStep(b, "above_floor", "sounding");  // [1, W, T]

  // The carried state: the first row of the channel cache.
  b.op("reshape", {"cache_last_channel"}, {"channel_rows"}, eouAttrs({{"shape", dims({kChannelRows, encoderHidden})}}));
  // Row 0 is read and rewritten; the remaining rows pass unchanged into the new cache.
  b.op("slice", {"channel_rows"}, {"state"}, eouAttrs({{"axis", eouI64(0)}, {"begin", eouI64(0)}, {"end", eouI64(1)}}));
  b.op("slice", {"channel_rows"}, {"other_rows"},
       eouAttrs({{"axis", eouI64(0)}, {"begin", eouI64(1)}, {"end", eouI64(kChannelRows)}}));
  // Slices count values from begin along the state row and reshapes them so they broadcast against
  // the [1, W, T] or [1, 1, T] tensors.
  const auto stateSlice = [&](const std::string& out, int begin, int count, Shape shape) {
    b.op("slice", {"state"}, {out + "_row"},
         eouAttrs({{"axis", eouI64(1)}, {"begin", eouI64(begin)}, {"end", eouI64(begin + count)}}));
    b.op("reshape", {out + "_row"}, {out}, eouAttrs({{"shape", std::vector<int64_t>(shape.begin(), shape.end())}}));
  };
  stateSlice("prev_in", kPrevOffset, words, {1, words, 1});
  stateSlice("counts_in", kCountOffset, words, {1, words, 1});
  stateSlice("silence_in", kSilenceSlot, 1, {1, 1, 1});
  stateSlice("primed_in", kPrimedSlot, 1, {1, 1, 1});

  // Onsets: sounding now, silent on the frame before (the previous chunk's
  // last frame for frame 0).
  b.op("slice", {"sounding"}, {"sounding_head"},
       eouAttrs({{"axis", eouI64(2)}, {"begin", eouI64(0)}, {"end", eouI64(frames - 1)}}));
  // sounding_before is sounding shifted right by one frame, with the previous chunk's carried last
  // frame in front; sounding minus sounding times before is 1 only where a silent frame turns
  // sounding.
  b.op("concat", {"prev_in", "sounding_head"}, {"sounding_before"}, eouAttrs({{"axis", eouI64(2)}}));
  b.op("mul", {"sounding", "sounding_before"}, {"held"});
  b.op("sub", {"sounding", "held"}, {"onsets"});
  b.weight("running_sum", {words, 1, frames}, std::vector<float>(static_cast<size_t>(words * frames), 1.0f));
  // All-ones kernel as long as the chunk, with frames - 1 zeros padded on the left and one group
  // per word: output t is the sum of onsets 0 through t, so onsets [0, 1, 0, 0] give [0, 1, 1, 1],
  // and a carried count of 2 makes counts [2, 3, 3, 3].
  b.op("conv1d", {"onsets", "running_sum"}, {"onsets_so_far"},
       eouAttrs({{"groups", eouI64(words)}, {"padding", std::vector<int64_t>{frames - 1, 0}}}));
  b.op("add", {"onsets_so_far", "counts_in"}, {"counts"});  // [1, W, T]

  // Silence after speech: frames since the last sounding frame of the chunk,
  // or, without one, the carried count plus the frames so far (once primed).
  b.op("reduce_max", {"sounding"}, {"speech"}, eouAttrs({{"axis", eouI64(1)}, {"keepDims", true}}));  // [1, 1, T]
  std::vector<double> index;
  for (int j = 1; j <= frames; ++j) index.push_back(j);
  // Frame numbers run from 1, so a max of 0 below means no speech yet.
  b.constant("frame_number", {1, 1, frames}, index);
  b.op("mul", {"speech", "frame_number"}, {"speech_at"});
  std::vector<float> causal(static_cast<size_t>(frames * frames), 0.0f);
  for (int j = 0; j < frames; ++j)
    for (int k = 0; k <= j; ++k) causal[static_cast<size_t>(j * frames + k)] = 1.0f;
  b.weight("causal", {frames, frames}, causal);
  b.op("reshape", {"speech_at"}, {"speech_at_k"}, eouAttrs({{"shape", dims({1, 1, 1, frames})}}));
  b.op("mul", {"speech_at_k", "causal"}, {"speech_before"});  // [1, 1, T, T]
  // causal[j][k] keeps speech_at only for k ≤ j, so the max over k is the number of the latest
  // speech frame at or before frame j, or 0 when there is none.
  b.op("reduce_max", {"speech_before"}, {"last_speech"}, eouAttrs({{"axis", eouI64(3)}, {"keepDims", false}}));
  b.op("minimum", {"last_speech", "one"}, {"has_speech"});
  b.op("sub", {"frame_number", "last_speech"}, {"since_speech"});
  b.op("add", {"silence_in", "frame_number"}, {"carried_run"});
  b.op("mul", {"carried_run", "primed_in"}, {"carried_silence"});
  b.op("mul", {"has_speech", "since_speech"}, {"silence_a"});
  b.op("scale", {"has_speech"}, {"no_speech"}, eouAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  b.op("mul", {"no_speech", "carried_silence"}, {"silence_b"});
  // With 4 frames, speech only at frame number 2, a carried silence of 5 and primed set:
  // last_speech [0, 2, 2, 2], since_speech [1, 0, 1, 2], carried [6, 7, 8, 9], silence [6, 0, 1,
  // 2]; before any speech primed_in is 0, so silence stays 0.
  b.op("add", {"silence_a", "silence_b"}, {"silence"});  // [1, 1, T]
  // primed turns 1 from the first speech frame on and, through the carried state, stays 1 in later
  // chunks.
  b.op("maximum", {"primed_in", "has_speech"}, {"primed"});
  // End of utterance: enough silence, in a run that began before this chunk.
  const int threshold = eouSilenceMs / g.frameMs();
  b.op("scale", {"silence"}, {"silence_over"}, eouAttrs({{"scale", 1.0}, {"bias", -static_cast<double>(threshold)}}));
  integerStep(b, "silence_over", "long_enough");
  // run_before equals the carried silence when the run continues from earlier chunks and is
  // negative once speech has fallen in this chunk (or before priming), and minus 1 then step asks
  // for it to be at least 1.
  b.op("sub", {"silence", "frame_number"}, {"run_before"});
  b.op("scale", {"run_before"}, {"run_before_m1"}, eouAttrs({{"scale", 1.0}, {"bias", -1.0}}));
  integerStep(b, "run_before_m1", "began_before");
  b.op("mul", {"long_enough", "began_before"}, {"eou_run"});
  // Not while the chunk holds speech: the decoder stops at the first end of
  // utterance, so speech later in the chunk would be cut off.
  b.op("reduce_max", {"speech"}, {"chunk_speech"}, eouAttrs({{"axis", eouI64(2)}, {"keepDims", true}}));
  b.op("scale", {"chunk_speech"}, {"chunk_silent"}, eouAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  b.op("mul", {"eou_run", "chunk_silent"}, {"eou"});  // [1, 1, T]

  // Encoder frames: word w's bursts on dimension 1 + w, the end of utterance
  // on eouDimension; then one right-context frame that always predicts it.
  b.op("concat", {"counts", "eou"}, {"features"}, eouAttrs({{"axis", eouI64(1)}}));  // [1, W+1, T]
  b.op("slice", {"features"}, {"last_features"},
       eouAttrs({{"axis", eouI64(2)}, {"begin", eouI64(frames - 1)}, {"end", eouI64(frames)}}));
  // The right-context frame keeps the last frame's counts but forces its end-of-utterance entry to
  // 1: the mask zeroes that entry, the subtraction keeps the rest, and adding the mask sets it.
  std::vector<float> contextEou(static_cast<size_t>(words + 1), 1.0f);
  for (int w = 0; w < words; ++w) contextEou[static_cast<size_t>(w)] = 0.0f;
  b.weight("context_eou", {1, words + 1, 1}, contextEou);
  b.op("mul", {"last_features", "context_eou"}, {"context_zeroed"});
  b.op("sub", {"last_features", "context_zeroed"}, {"context_kept"});
  b.op("add", {"context_kept", "context_eou"}, {"context_frame"});
  b.op("concat", {"features", "context_frame"}, {"all_features"}, eouAttrs({{"axis", eouI64(2)}}));
  b.op("transpose", {"all_features"}, {"features_t"}, eouAttrs({{"perm", dims({0, 2, 1})}}));
  std::vector<float> place(static_cast<size_t>(encoderHidden * (words + 1)), 0.0f);
  // Column w (word w's count) lands on hidden dimension 1 + w and column W (the flag) on
  // eouDimension; every other dimension, dimension 0 included, stays 0.
  for (int w = 0; w < words; ++w) place[static_cast<size_t>((1 + w) * (words + 1) + w)] = 1.0f;
  place[static_cast<size_t>(eouDimension * (words + 1) + words)] = 1.0f;
  b.weight("place_features", {encoderHidden, words + 1}, place);
  b.op("linear", {"features_t", "place_features"}, {"encoded_t"});
  b.op("transpose", {"encoded_t"}, {"encoded_output"}, eouAttrs({{"perm", dims({0, 2, 1})}}));

  // The new state row: the last frame's sounding, counts, silence and primed
  // flag in their slots; the rest of the row kept.
  b.op("slice", {"sounding"}, {"sounding_last"},
       eouAttrs({{"axis", eouI64(2)}, {"begin", eouI64(frames - 1)}, {"end", eouI64(frames)}}));
  b.op("slice", {"counts"}, {"counts_last"},
       eouAttrs({{"axis", eouI64(2)}, {"begin", eouI64(frames - 1)}, {"end", eouI64(frames)}}));
  b.op("slice", {"silence"}, {"silence_last"},
       eouAttrs({{"axis", eouI64(2)}, {"begin", eouI64(frames - 1)}, {"end", eouI64(frames)}}));
  b.op("slice", {"primed"}, {"primed_last"},
       eouAttrs({{"axis", eouI64(2)}, {"begin", eouI64(frames - 1)}, {"end", eouI64(frames)}}));
  b.op("concat", {"sounding_last", "counts_last", "silence_last", "primed_last"}, {"new_values"},
       eouAttrs({{"axis", eouI64(1)}}));  // [1, 2W+2, 1]
  // The n values in order: W sounding flags, W counts, the silence run and the primed flag.
  const int n = 2 * words + 2;
  b.op("reshape", {"new_values"}, {"new_values_row"}, eouAttrs({{"shape", dims({1, n})}}));
  std::vector<float> slots(static_cast<size_t>(encoderHidden * n), 0.0f);
  std::vector<float> keep(static_cast<size_t>(encoderHidden), 1.0f);
  // slot routes value index value to state dimension dim and clears dim in keep, so the new row is
  // the old row with just these dimensions replaced.
  const auto slot = [&](int dim, int value) {
    slots[static_cast<size_t>(dim * n + value)] = 1.0f;
    keep[static_cast<size_t>(dim)] = 0.0f;
  };
  for (int w = 0; w < words; ++w) {
    slot(kPrevOffset + w, w);
    slot(kCountOffset + w, words + w);
  }
  slot(kSilenceSlot, 2 * words);
  slot(kPrimedSlot, 2 * words + 1);
  b.weight("state_slots", {encoderHidden, n}, slots);
  b.weight("state_keep", {1, encoderHidden}, keep);
  b.op("linear", {"new_values_row", "state_slots"}, {"state_placed"});
  b.op("mul", {"state", "state_keep"}, {"state_kept"});
  b.op("add", {"state_kept", "state_placed"}, {"new_state"});
  b.op("concat", {"new_state", "other_rows"}, {"new_rows"}, eouAttrs({{"axis", eouI64(0)}}));
  b.op("reshape", {"new_rows"}, {"new_cache_last_channel"}, eouAttrs({{"shape", dims({17, 1, 70, encoderHidden})}}));
  // The time cache passes through untouched.
  b.op("identity", {"cache_last_time"}, {"new_cache_last_time"});
  b.constant("frames_per_chunk", {1}, {static_cast<double>(frames)});
  b.constant("cache_frames", {1}, {70.0});
  b.op("add", {"cache_last_channel_len", "frames_per_chunk"}, {"len_grown"});
  // The length grows by the chunk's frames and stops at 70, the cache's frame count: 60 plus 16
  // gives 70.
  b.op("minimum", {"len_grown", "cache_frames"}, {"len_capped"});
  b.op("cast", {"len_capped"}, {"new_cache_last_channel_len"}, eouAttrs({{"dataType", std::string("int32")}}));
  // The pre-cache: the last mel frames before the next chunk.
  b.op("concat", {"pre_cache", "current"}, {"mel_history"}, eouAttrs({{"axis", eouI64(2)}}));
  // The slice begins preCacheSize from the end and ends at the history's full length, keeping its
  // last preCacheSize mel frames: a 9-frame pre-cache and 16 mel frames make a 25-frame history,
  // of which frames 16 through 24 are kept.
  b.op("slice", {"mel_history"}, {"new_pre_cache"},
       eouAttrs({{"axis", eouI64(2)}, {"begin", eouI64(-g.preCacheSize)}, {"end", eouI64(g.preCacheSize + frames * per)}}));

  // One frame more than the chunk's frames: the right-context frame.
  declareOutput(b, v, "encoded_output", ArrayDataType::float32, {1, encoderHidden, frames + 1});
  declareOutput(b, v, "new_pre_cache", ArrayDataType::float32, {1, melBands, g.preCacheSize});
  declareOutput(b, v, "new_cache_last_channel", ArrayDataType::float32, {17, 1, 70, encoderHidden});
  declareOutput(b, v, "new_cache_last_time", ArrayDataType::float32, {17, 1, encoderHidden, 8});
  declareOutput(b, v, "new_cache_last_channel_len", ArrayDataType::int32, {1});
  b.metadata("fixture", "eou-tone-language");
  b.metadata("chunk", g.name);
  return b;
}

ModelBuilder decoderModel(const Variant& v) {
  ModelBuilder b("decoder");
  b.input("targets", ArrayDataType::int32, {1, 1});
  b.input("target_length", ArrayDataType::int32, {1});
  b.input("h_in", ArrayDataType::float32, {1, 1, decoderHidden});
  b.input("c_in", ArrayDataType::float32, {1, 1, decoderHidden});
  addPredictionNetwork(b, "");
  // rank2Decoder gives the counts as [1, decoderHidden]; otherwise they are laid out as [1,
  // decoderHidden, steps].
  if (v.rank2Decoder) {
    b.op("identity", {"decoder_flat"}, {"decoder"});
    declareOutput(b, v, "decoder", ArrayDataType::float32, {1, decoderHidden});
  } else if (v.decoderSteps > 1) {
    // Earlier steps are zeros: only the last one is the network's output.
    b.op("reshape", {"decoder_flat"}, {"decoder_last"}, eouAttrs({{"shape", dims({1, decoderHidden, 1})}}));
    b.op("scale", {"decoder_last"}, {"decoder_zero"}, eouAttrs({{"scale", 0.0}}));
    std::vector<std::string> steps(static_cast<size_t>(v.decoderSteps - 1), "decoder_zero");
    steps.push_back("decoder_last");
    b.op("concat", steps, {"decoder"}, eouAttrs({{"axis", eouI64(2)}}));
    declareOutput(b, v, "decoder", ArrayDataType::float32, {1, decoderHidden, v.decoderSteps});
  } else {
    b.op("reshape", {"decoder_flat"}, {"decoder"}, eouAttrs({{"shape", dims({1, decoderHidden, 1})}}));
    declareOutput(b, v, "decoder", ArrayDataType::float32, {1, decoderHidden, 1});
  }
  b.op("identity", {"h_new"}, {"h_out"});
  b.op("identity", {"c_new"}, {"c_out"});
  declareOutput(b, v, "h_out", ArrayDataType::float32, {1, 1, decoderHidden});
  declareOutput(b, v, "c_out", ArrayDataType::float32, {1, 1, decoderHidden});
  b.metadata("fixture", "eou-tone-language");
  return b;
}

ModelBuilder jointModel(const Variant& v) {
  ModelBuilder b("joint_decision");
  b.input("encoder_step", ArrayDataType::float32, {1, encoderHidden, 1});
  // Either decoder layout is accepted, since both reshape to the same [1, decoderHidden] row.
  b.inputEnumerated("decoder_step", ArrayDataType::float32, {{1, decoderHidden, 1}, {1, decoderHidden}});
  b.op("reshape", {"encoder_step"}, {"enc"}, eouAttrs({{"shape", dims({1, encoderHidden})}}));
  b.op("reshape", {"decoder_step"}, {"dec"}, eouAttrs({{"shape", dims({1, decoderHidden})}}));
  addJointDecision(b, "");
  declareOutput(b, v, "token_id", ArrayDataType::int32, {1, 1, 1});
  b.metadata("fixture", "eou-tone-language");
  return b;
}

// Runs the prediction network and the joint in one graph; the network's tensors carry the "pn_"
// prefix and its counts are renamed "dec", the input the joint decision reads, so the joint sees
// the counts with the token fed now included.
ModelBuilder fusedModel(const Variant& v) {
  ModelBuilder b("decoder_joint_decision_fused");
  b.input("targets", ArrayDataType::int32, {1, 1});
  b.input("h_in", ArrayDataType::float32, {1, 1, decoderHidden});
  b.input("c_in", ArrayDataType::float32, {1, 1, decoderHidden});
  b.input("encoder_step", ArrayDataType::float32, {1, encoderHidden, 1});
  addPredictionNetwork(b, "pn_");
  b.op("reshape", {"encoder_step"}, {"enc"}, eouAttrs({{"shape", dims({1, encoderHidden})}}));
  b.op("identity", {"pn_decoder_flat"}, {"dec"});
  addJointDecision(b, "");
  b.op("identity", {"pn_h_new"}, {"h_out"});
  b.op("identity", {"pn_c_new"}, {"c_out"});
  declareOutput(b, v, "token_id", ArrayDataType::int32, {1, 1, 1});
  declareOutput(b, v, "h_out", ArrayDataType::float32, {1, 1, decoderHidden});
  declareOutput(b, v, "c_out", ArrayDataType::float32, {1, 1, decoderHidden});
  b.metadata("fixture", "eou-tone-language");
  return b;
}

std::string vocabularyJson() {
  // ordered_json keeps ids in insertion order: "<unk>" at 0, the words from 1 up, then the
  // end-of-utterance and "<EOB>" entries.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["0"] = "<unk>";
  const auto& words = parakeet::toneWords();
  for (size_t i = 0; i < words.size(); ++i) object[std::to_string(wordTokenId(i))] = words[i].piece;
  object[std::to_string(eouTokenId)] = "<EOU>";
  object["1025"] = "<EOB>";
  return object.dump();
}

// The folder is created first, then each model is written compiled, the fused model only when
// fused is set, and vocab.json last through writeAtomically.
void writeModelSet(const std::filesystem::path& folder, const ChunkGeometry& g, bool fused, const Variant& v) {
  std::filesystem::create_directories(folder);
  encoderModel(g, v).writeCompiled(folder);
  decoderModel(v).writeCompiled(folder);
  jointModel(v).writeCompiled(folder);
  if (fused) fusedModel(v).writeCompiled(folder);
  platform::files::writeAtomically(folder / "vocab.json", vocabularyJson());
}

std::optional<int> runCommand(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "eou") return std::nullopt;
  constexpr std::string_view usage = "usage: fixture-models eou <160ms|320ms|1280ms> <folder>\n";
  // An unknown chunk name is reported, with the known names listed, before the argument count is
  // checked.
  if (args.size() >= 2 && !geometryNamed(args[1])) {
    std::vector<std::string> known;
    for (const auto& g : chunkGeometries()) known.push_back(g.name);
    return tools::usageError(usage, "fixture-models", tools::unknownValue("EOU chunk size", args[1], known));
  }
  // Exactly three arguments are needed; any other count falls to the plain usage error.
  const auto geometry = args.size() == 3 ? geometryNamed(args[1]) : std::nullopt;
  if (!geometry) return tools::usageError(usage);
  try {
    writeModelSet(args[2], *geometry);
  } catch (const std::exception& e) {
    std::cerr << "fixture-models: " << platform::describeException(e) << "\n";
    return 1;
  }
  std::cout << args[2] << "\n";
  return 0;
}

}  // namespace fixtures::eou

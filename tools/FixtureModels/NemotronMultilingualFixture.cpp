/*
 * Hand-weighted ModelBuilder graphs that act like a tiny multilingual streaming transducer over
 * the tone language, plus the writer and the command that put them on disk. The encoder turns
 * band-energy onsets into per-word burst numbers and carries the last frame's sounding flags and
 * burst counts in the time cache. The decoder keeps, in its cell, whether a tag was fed and how
 * often each word was fed. The joint compares the two to choose a tag, a word, the "s" suffix or
 * the blank. Callers must hand each chunk's cache outputs to the next chunk and each "c_out" to
 * the next "c_in", or bursts and counts restart.
 */
#include "tools/FixtureModels/NemotronMultilingualFixture.hpp"

#include "tools/FixtureModels/EouFixture.hpp"

#include "Platform/Core/Error.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <stdexcept>

namespace fixtures::nemotron_multilingual {

namespace {

using platform::ml::format::Attributes;

// Twelve vocabulary ids plus the blank at 12 give 13 logits; the decoder's one-hot also spans all
// 13, so feeding the blank lights channel 12.
constexpr int nmfClasses = vocabSize + 1;  // the blank last
constexpr int nmfWords = 3;
constexpr int nmfPrompts = 4;
// Decoder-output channel of the tag flag; the word counts follow in 21-23. It sits above the
// one-hot channels 0-12, so the two never overlap when added.
constexpr int nmfSeenChannel = 20;

Attributes nmfAttrs(std::initializer_list<std::pair<const std::string, platform::ml::format::AttributeValue>> l) {
  return Attributes(l);
}
int64_t nmfI64(int v) { return static_cast<int64_t>(v); }
std::vector<int64_t> nmfDims(std::initializer_list<int64_t> l) { return std::vector<int64_t>(l); }

/// The one-hot [n] of an integer input [1] or [1, 1] over the classes 0...n-1.
void nmfOneHot(ModelBuilder& b, const std::string& in, int n, const std::string& out) {
  // One-hot as relu(1 - |i - v|): for v = 2 and n = 4 the distances 2,1,0,1 become -1,0,1,0, then
  // 0,0,1,0. An id outside 0...n-1 yields all zeros.
  std::vector<float> ids;
  for (int i = 0; i < n; ++i) ids.push_back(static_cast<float>(i));
  b.weight(out + "_ids", {n}, ids);
  // Flattening to [1] lets the subtraction broadcast the single id against all n class ids.
  b.op("reshape", {in}, {out + "_flat"}, nmfAttrs({{"shape", nmfDims({1})}}));
  b.op("sub", {out + "_ids", out + "_flat"}, {out + "_diff"});
  b.op("abs", {out + "_diff"}, {out + "_dist"});
  b.op("scale", {out + "_dist"}, {out + "_near"}, nmfAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  b.op("relu", {out + "_near"}, {out});
}

/// The prediction network: "token", "c_in" → "<p>dec_vec" [1, 640] (the
/// decoder output), "h_out", "c_out".
void nmfDecoderCore(ModelBuilder& b, const std::string& p) {
  b.input("token", ArrayDataType::int32, {1, 1});
  b.input("token_length", ArrayDataType::int32, {1});
  b.input("h_in", ArrayDataType::float32, {1, 1, decoderHidden});
  b.input("c_in", ArrayDataType::float32, {1, 1, decoderHidden});
  nmfOneHot(b, "token", nmfClasses, p + "fed");
  b.op("reshape", {p + "fed"}, {p + "fed_row"}, nmfAttrs({{"shape", nmfDims({1, nmfClasses})}}));
  std::vector<float> tag(nmfClasses, 0.0f);
  tag[enTagId] = tag[deTagId] = 1.0f;
  b.weight(p + "tag_select", {1, nmfClasses}, tag);
  // A dot product with ones at ids 1 and 2 gives is_tag = 1 only when "<en>" or "<de>" was fed.
  b.op("linear", {p + "fed_row", p + "tag_select"}, {p + "is_tag"});
  std::vector<float> fedWord(static_cast<size_t>(nmfWords * nmfClasses), 0.0f);
  for (int w = 0; w < nmfWords; ++w) {
    // Both languages' ids map to the same row, so counts are per word, not per language. The
    // suffix id 9 is in no row, so feeding "s" counts nothing.
    fedWord[static_cast<size_t>(w * nmfClasses + wordTokenId(w, "en"))] = 1.0f;
    fedWord[static_cast<size_t>(w * nmfClasses + wordTokenId(w, "de"))] = 1.0f;
  }
  b.weight(p + "fed_word_select", {nmfWords, nmfClasses}, fedWord);
  b.op("linear", {p + "fed_row", p + "fed_word_select"}, {p + "fed_word"});  // [1, 3]
  // The cell: channel 0 whether a tag was fed, 1 + w how often word w was.
  b.op("slice", {"c_in"}, {p + "c_first"},
       nmfAttrs({{"axis", nmfI64(2)}, {"begin", nmfI64(0)}, {"end", nmfI64(1 + nmfWords)}}));
  // Only the first four cell channels are read, and the rest of "c_out" is written as zeros.
  b.op("reshape", {p + "c_first"}, {p + "c_prev"}, nmfAttrs({{"shape", nmfDims({1, 1 + nmfWords})}}));
  b.op("slice", {p + "c_prev"}, {p + "seen_prev"}, nmfAttrs({{"axis", nmfI64(1)}, {"begin", nmfI64(0)}, {"end", nmfI64(1)}}));
  b.op("slice", {p + "c_prev"}, {p + "counts_prev"},
       nmfAttrs({{"axis", nmfI64(1)}, {"begin", nmfI64(1)}, {"end", nmfI64(1 + nmfWords)}}));
  // The maximum keeps the tag flag at 1 once it is set, provided "c_out" comes back as "c_in".
  b.op("maximum", {p + "seen_prev", p + "is_tag"}, {p + "seen"});
  b.op("add", {p + "counts_prev", p + "fed_word"}, {p + "counts"});
  b.op("concat", {p + "seen", p + "counts"}, {p + "cell"}, nmfAttrs({{"axis", nmfI64(1)}}));  // [1, 4]
  std::vector<float> placeFed(static_cast<size_t>(decoderHidden * nmfClasses), 0.0f);
  // Row i, column i for i below 13 copies the one-hot into channels 0-12 of the 640-wide row,
  // leaving the rest zero.
  for (int i = 0; i < nmfClasses; ++i) placeFed[static_cast<size_t>(i * nmfClasses + i)] = 1.0f;
  b.weight(p + "place_fed", {decoderHidden, nmfClasses}, placeFed);
  b.op("linear", {p + "fed_row", p + "place_fed"}, {p + "h_row"});
  b.op("reshape", {p + "h_row"}, {"h_out"}, nmfAttrs({{"shape", nmfDims({1, 1, decoderHidden})}}));
  std::vector<float> placeState(static_cast<size_t>(decoderHidden * (1 + nmfWords)), 0.0f);
  std::vector<float> placeCell(static_cast<size_t>(decoderHidden * (1 + nmfWords)), 0.0f);
  for (int i = 0; i <= nmfWords; ++i) {
    // The cell goes to channels 20-23 of the decoder vector and to channels 0-3 of "c_out".
    // Because "h_out" holds only the one-hot, the decoder vector is the one-hot plus these four
    // state channels.
    placeState[static_cast<size_t>((nmfSeenChannel + i) * (1 + nmfWords) + i)] = 1.0f;
    placeCell[static_cast<size_t>(i * (1 + nmfWords) + i)] = 1.0f;
  }
  b.weight(p + "place_state", {decoderHidden, 1 + nmfWords}, placeState);
  b.op("linear", {p + "cell", p + "place_state"}, {p + "state_vec"});
  b.op("add", {p + "h_row", p + "state_vec"}, {p + "dec_vec"});
  b.weight(p + "place_cell", {decoderHidden, 1 + nmfWords}, placeCell);
  b.op("linear", {p + "cell", p + "place_cell"}, {p + "c_row"});
  b.op("reshape", {p + "c_row"}, {"c_out"}, nmfAttrs({{"shape", nmfDims({1, 1, decoderHidden})}}));
  b.output("h_out", ArrayDataType::float32, {1, 1, decoderHidden});
  b.output("c_out", ArrayDataType::float32, {1, 1, decoderHidden});
}

/// The joint's scores: encoder rows `enc` [N, 32] and the decoder vector
/// `dec` [1, 640] → `<p>logits2d` [N, 13].
void nmfJointCore(ModelBuilder& b, const std::string& p, const std::string& enc, const std::string& dec,
                  bool neverBlank) {
  std::vector<float> sound(static_cast<size_t>(nmfWords * encoderDim), 0.0f);
  // Row w picks encoder dimension 1 + w, which carries the burst number at an onset frame of word
  // w.
  for (int w = 0; w < nmfWords; ++w) sound[static_cast<size_t>(w * encoderDim + 1 + w)] = 1.0f;
  b.weight(p + "sound_select", {nmfWords, encoderDim}, sound);
  b.op("linear", {enc, p + "sound_select"}, {p + "marks"});  // [N, 3]: burst number at an onset, else 0
  b.constant(p + "one", {1}, {1.0});
  std::vector<float> lang(static_cast<size_t>(2 * encoderDim), 0.0f);
  // These are prompt channels 8, 9 and 10 of the encoded frame. "auto" and "en" both select
  // English. Prompt 3 selects neither language, so no word or tag scores on its frames.
  lang[8] = lang[9] = 1.0f;                           // auto, en
  lang[static_cast<size_t>(encoderDim + 10)] = 1.0f;  // de
  b.weight(p + "lang_select", {2, encoderDim}, lang);
  b.op("linear", {enc, p + "lang_select"}, {p + "lang"});
  b.op("slice", {p + "lang"}, {p + "lang_en"}, nmfAttrs({{"axis", nmfI64(1)}, {"begin", nmfI64(0)}, {"end", nmfI64(1)}}));
  b.op("slice", {p + "lang"}, {p + "lang_de"}, nmfAttrs({{"axis", nmfI64(1)}, {"begin", nmfI64(1)}, {"end", nmfI64(2)}}));
  // Reads the tag flag (channel 20) and the fed counts (21-23) that the decoder core placed in its
  // vector.
  b.op("slice", {dec}, {p + "seen"},
       nmfAttrs({{"axis", nmfI64(1)}, {"begin", nmfI64(nmfSeenChannel)}, {"end", nmfI64(nmfSeenChannel + 1)}}));
  b.op("slice", {dec}, {p + "fed_counts"},
       nmfAttrs({{"axis", nmfI64(1)}, {"begin", nmfI64(nmfSeenChannel + 1)}, {"end", nmfI64(nmfSeenChannel + 1 + nmfWords)}}));
  // A burst is due while fewer of its word than its number were fed.
  b.op("sub", {p + "marks", p + "fed_counts"}, {p + "ahead"});
  // The gap is an integer, and the large scale makes the step sharp: ahead 1 gives 500 and due 1,
  // while ahead 0 gives -500 and due 0. Frames without an onset have marks 0 and are never due.
  b.op("scale", {p + "ahead"}, {p + "ahead_big"}, nmfAttrs({{"scale", 1000.0}, {"bias", -500.0}}));
  b.op("relu", {p + "ahead_big"}, {p + "ahead_pos"});
  b.op("minimum", {p + "ahead_pos", p + "one"}, {p + "due"});
  // Marks hold a burst number of at least 1 on onset frames, so this is 1 exactly where a burst of
  // that word begins.
  b.op("minimum", {p + "marks", p + "one"}, {p + "sounding"});
  // Trace, English prompt, first onset of "one": marks 0,1,0, fed 0,0,0, tag flag 0. Then "<en>"
  // scores 3, "▁one" 2 and the blank 1, so the tag wins. After the tag, "▁one" wins. After "▁one",
  // its count is 1, it is no longer due, and the blank wins.
  b.op("mul", {p + "due", p + "lang_en"}, {p + "due_en"});
  b.op("scale", {p + "due_en"}, {p + "score_en"}, nmfAttrs({{"scale", 2.0}}));
  b.op("mul", {p + "due", p + "lang_de"}, {p + "due_de"});
  b.op("scale", {p + "due_de"}, {p + "score_de"}, nmfAttrs({{"scale", 2.0}}));
  b.op("reduce_sum", {p + "sounding"}, {p + "speech_sum"}, nmfAttrs({{"axis", nmfI64(1)}, {"keepDims", true}}));
  // speech is 1 on any row where some word has an onset, 0 otherwise.
  b.op("minimum", {p + "speech_sum", p + "one"}, {p + "speech"});  // [N, 1]
  b.op("scale", {p + "seen"}, {p + "unseen"}, nmfAttrs({{"scale", -1.0}, {"bias", 1.0}}));
  b.op("mul", {p + "speech", p + "unseen"}, {p + "tag_due"});
  b.op("scale", {p + "tag_due"}, {p + "tag_score"}, nmfAttrs({{"scale", 3.0}}));
  b.op("mul", {p + "tag_score", p + "lang_en"}, {p + "tag_en"});
  b.op("mul", {p + "tag_score", p + "lang_de"}, {p + "tag_de"});
  // Deriving zero and one from speech gives [N, 1] columns that line up with every encoder row in
  // the concatenation.
  b.op("scale", {p + "speech"}, {p + "zero"}, nmfAttrs({{"scale", 0.0}}));
  b.op("scale", {p + "speech"}, {p + "blank"}, nmfAttrs({{"scale", 0.0}, {"bias", 1.0}}));
  if (neverBlank) {
    // The id after the one fed (the decoder vector's one-hot channels), on
    // every row: the blank never wins.
    std::vector<float> ring(static_cast<size_t>(nmfClasses * decoderHidden), 0.0f);
    for (int fed = 0; fed < nmfClasses; ++fed) {
      // Fed 5 scores id 6, fed 11 wraps to 0, and fed blank 12 also goes to 0. No id maps to 12,
      // so the blank column stays 0.
      const int next = fed == blankId ? 0 : (fed + 1) % vocabSize;
      ring[static_cast<size_t>(next * decoderHidden + fed)] = 1.0f;
    }
    b.weight(p + "ring", {nmfClasses, decoderHidden}, ring);
    b.op("linear", {dec, p + "ring"}, {p + "ring_row"});  // [1, 13]
    // The ones column broadcasts the single ring row over all N encoder rows.
    b.op("mul", {p + "blank", p + "ring_row"}, {p + "logits2d"});
    return;
  }
  // Right after "▁ein" was fed, its "s" follows at the same frame.
  b.op("slice", {dec}, {p + "fed_ein"},
       nmfAttrs({{"axis", nmfI64(1)}, {"begin", nmfI64(wordTokenId(1, "de"))}, {"end", nmfI64(wordTokenId(1, "de") + 1)}}));
  // The weight 4 beats tag 3, word 2 and blank 1. Channel 7 is the one-hot of the last token fed,
  // so the suffix scores only right after "▁ein" and drops once "s" itself is fed.
  b.op("scale", {p + "fed_ein"}, {p + "suffix_one"}, nmfAttrs({{"scale", 4.0}}));
  b.op("mul", {p + "blank", p + "suffix_one"}, {p + "suffix"});
  // Ids: 0 <unk>, 1 <en>, 2 <de>, 3-5 English, 6-8 German, 9 "s", 10-11
  // unused, 12 blank.
  b.op("concat",
       {p + "zero", p + "tag_en", p + "tag_de", p + "score_en", p + "score_de", p + "suffix", p + "zero", p + "zero",
        p + "blank"},
       {p + "logits2d"}, nmfAttrs({{"axis", nmfI64(1)}}));
}

/// The encoder's chunk work; `previous` is the time cache it reads ([1, 2,
/// 32, 2], its first three values: whether each word sounded on the last
/// frame of the chunk before), and it leaves the next one in "time_next".
void nmfEncoderBody(ModelBuilder& b, const std::string& previous, bool withEncoderProj, bool float16EncoderProj) {
  // The body reads "cache_len" further on, so the caller must declare that input before calling
  // it.
  b.input("mel", ArrayDataType::float32, {1, 128, totalMelFrames});
  b.input("mel_length", ArrayDataType::int32, {1});
  b.input("prompt_id", ArrayDataType::int32, {1});
  // Skips the 9 cached mel frames: only frames 9-64 (the chunk's 56) are analysed.
  b.op("slice", {"mel"}, {"mel_chunk"},
       nmfAttrs({{"axis", nmfI64(2)}, {"begin", nmfI64(totalMelFrames - chunkMelFrames)}, {"end", nmfI64(totalMelFrames)}}));
  const auto bands = eou::wordBands();
  std::vector<float> select(static_cast<size_t>(nmfWords * 128 * 8), 0.0f);
  for (int w = 0; w < nmfWords; ++w)
    for (int k = 0; k < 8; ++k) select[static_cast<size_t>((w * 128 + bands[static_cast<size_t>(w)]) * 8 + k)] = 0.125f;
  b.weight("band_select", {nmfWords, 128, 8}, select);
  b.op("conv1d", {"mel_chunk", "band_select"}, {"band_means"}, nmfAttrs({{"stride", nmfI64(8)}}));  // [1, 3, 7]
  // A word sounds on a frame when its band's mean is above the threshold; a
  // burst begins where it sounds and did not on the frame before, the frame
  // before the first one coming from the time cache.
  b.op("scale", {"band_means"}, {"band_above"},
       nmfAttrs({{"scale", 1000.0}, {"bias", -1000.0 * static_cast<double>(soundingThreshold)}}));
  // The scale gives 1000 × (mean + 4). After relu and the cap at 1, a mean at or below -4 is
  // silent, one at -3.999 or above sounds fully, and one in between gives a fraction.
  b.op("relu", {"band_above"}, {"band_pos"});
  b.constant("enc_one", {1}, {1.0});
  b.op("minimum", {"band_pos", "enc_one"}, {"sounding"});
  // The time cache carries, per word, whether it sounded on the last frame
  // (values 0-2) and how many of its bursts began so far (values 3-5).
  const int cacheValues = 2 * encoderDim * 2;
  const int carried = 2 * nmfWords;
  std::vector<float> readCache(static_cast<size_t>(carried * cacheValues), 0.0f);
  std::vector<float> writeCache(static_cast<size_t>(cacheValues * carried), 0.0f);
  for (int i = 0; i < carried; ++i) {
    // Identity on the first six positions: reading takes the six carried values, and writing puts
    // them back with every other cache value set to 0.
    readCache[static_cast<size_t>(i * cacheValues + i)] = 1.0f;
    writeCache[static_cast<size_t>(i * carried + i)] = 1.0f;
  }
  b.weight("read_cache", {carried, cacheValues}, readCache);
  b.weight("write_cache", {cacheValues, carried}, writeCache);
  b.op("reshape", {previous}, {"prev_flat"}, nmfAttrs({{"shape", nmfDims({1, cacheValues})}}));
  b.op("linear", {"prev_flat", "read_cache"}, {"prev_row"});  // [1, 6]
  b.op("slice", {"prev_row"}, {"prev_sounding"}, nmfAttrs({{"axis", nmfI64(1)}, {"begin", nmfI64(0)}, {"end", nmfI64(nmfWords)}}));
  b.op("slice", {"prev_row"}, {"prev_counts"}, nmfAttrs({{"axis", nmfI64(1)}, {"begin", nmfI64(nmfWords)}, {"end", nmfI64(carried)}}));
  b.op("reshape", {"prev_sounding"}, {"prev_first"}, nmfAttrs({{"shape", nmfDims({1, nmfWords, 1})}}));
  b.op("reshape", {"prev_counts"}, {"prev_counts_col"}, nmfAttrs({{"shape", nmfDims({1, nmfWords, 1})}}));
  b.op("slice", {"sounding"}, {"sounding_head"},
       nmfAttrs({{"axis", nmfI64(2)}, {"begin", nmfI64(0)}, {"end", nmfI64(framesPerChunk - 1)}}));
  // Shifts the sounding flags right by one frame, so frame 0 compares against the last frame of
  // the previous chunk.
  b.op("concat", {"prev_first", "sounding_head"}, {"sounding_before"}, nmfAttrs({{"axis", nmfI64(2)}}));
  b.op("sub", {"sounding", "sounding_before"}, {"rise"});
  b.op("relu", {"rise"}, {"onsets"});
  // At an onset, the burst's number in the stream (1, 2, ...); else 0.
  b.op("cumsum", {"onsets"}, {"onsets_so_far"}, nmfAttrs({{"axis", nmfI64(2)}}));
  // Trace: previous count 2, previous last frame sounding, chunk sounding 1,1,0,0,1,1,0. Onsets
  // are only at frame 4; the cumulative sum 0,0,0,0,1,1,1 plus 2 gives mark 3 at frame 4.
  b.op("add", {"onsets_so_far", "prev_counts_col"}, {"burst_number"});
  b.op("mul", {"onsets", "burst_number"}, {"onset_marks"});
  b.op("slice", {"sounding"}, {"sounding_last"},
       nmfAttrs({{"axis", nmfI64(2)}, {"begin", nmfI64(framesPerChunk - 1)}, {"end", nmfI64(framesPerChunk)}}));
  b.op("slice", {"burst_number"}, {"count_last"},
       nmfAttrs({{"axis", nmfI64(2)}, {"begin", nmfI64(framesPerChunk - 1)}, {"end", nmfI64(framesPerChunk)}}));
  // In that trace the carry is sounding 0 and count 3, so the next chunk's first burst of the word
  // is numbered 4.
  b.op("concat", {"sounding_last", "count_last"}, {"carry"}, nmfAttrs({{"axis", nmfI64(1)}}));  // [1, 6, 1]
  b.op("reshape", {"carry"}, {"carry_row"}, nmfAttrs({{"shape", nmfDims({1, carried})}}));
  b.op("linear", {"carry_row", "write_cache"}, {"time_flat"});
  b.op("reshape", {"time_flat"}, {"time_next"}, nmfAttrs({{"shape", nmfDims({1, 2, encoderDim, 2})}}));
  // Prompt one-hot over 4 ids; an id outside 0...3 gives all zeros and so no language.
  nmfOneHot(b, "prompt_id", nmfPrompts, "prompt");
  b.op("reshape", {"prompt"}, {"prompt_col"}, nmfAttrs({{"shape", nmfDims({1, nmfPrompts, 1})}}));
  b.weight("frame_ones", {1, 1, framesPerChunk}, std::vector<float>(framesPerChunk, 1.0f));
  b.op("mul", {"prompt_col", "frame_ones"}, {"prompt_rows"});
  b.weight("zeros_1", {1, 1, framesPerChunk}, std::vector<float>(framesPerChunk, 0.0f));
  b.weight("zeros_4", {1, 4, framesPerChunk}, std::vector<float>(4 * framesPerChunk, 0.0f));
  // 32 - 1 - 3 - 4 - 4 = 20. The layout is dimension 0 zero, 1-3 marks, 4-7 zero, 8-11 prompt,
  // 12-31 zero.
  const int rest = encoderDim - 1 - nmfWords - 4 - nmfPrompts;
  b.weight("zeros_rest", {1, rest, framesPerChunk}, std::vector<float>(static_cast<size_t>(rest * framesPerChunk), 0.0f));
  b.op("concat", {"zeros_1", "onset_marks", "zeros_4", "prompt_rows", "zeros_rest"}, {"encoded"},
       nmfAttrs({{"axis", nmfI64(1)}}));
  b.op("transpose", {"encoded"}, {"encoded_t"}, nmfAttrs({{"perm", nmfDims({0, 2, 1})}}));
  std::vector<float> place(static_cast<size_t>(decoderHidden * encoderDim), 0.0f);
  // Copies the 32 encoded channels into the first 32 of 640. The fused and batched joints slice
  // them back from there.
  for (int i = 0; i < encoderDim; ++i) place[static_cast<size_t>(i * encoderDim + i)] = 1.0f;
  b.weight("proj_place", {decoderHidden, encoderDim}, place);
  b.op("linear", {"encoded_t", "proj_place"}, {"encoder_proj"});
  // The length counter only advances by one per chunk; it is cast back to int32 for the output.
  b.op("scale", {"cache_len"}, {"cache_len_next"}, nmfAttrs({{"scale", 1.0}, {"bias", 1.0}}));
  b.op("cast", {"cache_len_next"}, {"cache_len_out"}, nmfAttrs({{"dataType", std::string("int32")}}));
  b.output("encoded", ArrayDataType::float32, {1, encoderDim, framesPerChunk});
  // "encoder_proj" is computed either way; only its output declaration, and the declared element
  // type, depend on the flags.
  if (withEncoderProj) {
    b.output("encoder_proj", float16EncoderProj ? ArrayDataType::float16 : ArrayDataType::float32,
             {1, framesPerChunk, decoderHidden});
  }
  b.output("cache_len_out", ArrayDataType::int32, {1});
}

// Their element counts (256 and 128) must match what the body reshapes the time cache to.
const std::vector<int64_t> nmfChannelShape{1, 2, 4, encoderDim};
const std::vector<int64_t> nmfTimeShape{1, 2, encoderDim, 2};

}  // namespace

// Any language other than "de", including "auto", gives the English ids 3-5; German is 6-8, so
// German word 1 is 7.
int wordTokenId(int word, const std::string& language) { return (language == "de" ? 6 : 3) + word; }

std::vector<int64_t> wordSpelling(int word, const std::string& language) {
  std::vector<int64_t> ids{wordTokenId(word, language)};
  // Only German "eins" needs the extra suffix token 9.
  if (language == "de" && word == 1) ids.push_back(einsSuffixId);
  return ids;
}

ModelBuilder encoderModel(bool stateful, bool withEncoderProj, bool float16EncoderProj) {
  ModelBuilder b("encoder");
  // In the stateful form every channel-cache element is incremented in place. The time state is
  // read before the body and written from "time_next" after it.
  if (stateful) {
    b.input("cache_len", ArrayDataType::int32, {1});
    b.state("cache_channel", ArrayDataType::float32, nmfChannelShape);
    b.state("cache_time", ArrayDataType::float32, nmfTimeShape);
    b.op("read_state", {}, {"channel_before"}, nmfAttrs({{"state", std::string("cache_channel")}}));
    b.op("scale", {"channel_before"}, {"channel_after"}, nmfAttrs({{"scale", 1.0}, {"bias", 1.0}}));
    b.op("write_state", {"channel_after"}, {}, nmfAttrs({{"state", std::string("cache_channel")}}));
    b.op("read_state", {}, {"time_before"}, nmfAttrs({{"state", std::string("cache_time")}}));
    nmfEncoderBody(b, "time_before", withEncoderProj, float16EncoderProj);
    b.op("write_state", {"time_next"}, {}, nmfAttrs({{"state", std::string("cache_time")}}));
  } else {
    // In the tensor form the caches come in as inputs and go out as "…_out" outputs for the caller
    // to pass back.
    b.input("cache_channel", ArrayDataType::float32, nmfChannelShape);
    b.input("cache_time", ArrayDataType::float32, nmfTimeShape);
    b.input("cache_len", ArrayDataType::int32, {1});
    nmfEncoderBody(b, "cache_time", withEncoderProj, float16EncoderProj);
    // Every element of the channel cache rises by 1 per chunk.
    b.op("scale", {"cache_channel"}, {"cache_channel_out"}, nmfAttrs({{"scale", 1.0}, {"bias", 1.0}}));
    b.op("identity", {"time_next"}, {"cache_time_out"});
    b.output("cache_channel_out", ArrayDataType::float32, nmfChannelShape);
    b.output("cache_time_out", ArrayDataType::float32, nmfTimeShape);
  }
  b.metadata("fixture", "nemotron-multilingual-tone-language");
  return b;
}

ModelBuilder decoderModel() {
  ModelBuilder b("decoder");
  nmfDecoderCore(b, "d_");
  b.op("reshape", {"d_dec_vec"}, {"decoder_out"}, nmfAttrs({{"shape", nmfDims({1, decoderHidden, 1})}}));
  b.output("decoder_out", ArrayDataType::float32, {1, decoderHidden, 1});
  return b;
}

ModelBuilder jointModel(bool neverBlank) {
  ModelBuilder b("joint");
  b.input("encoder", ArrayDataType::float32, {1, encoderDim, 1});
  b.input("decoder", ArrayDataType::float32, {1, decoderHidden, 1});
  // A single encoder frame becomes N = 1 row for the joint core.
  b.op("reshape", {"encoder"}, {"enc_rows"}, nmfAttrs({{"shape", nmfDims({1, encoderDim})}}));
  b.op("reshape", {"decoder"}, {"dec_row"}, nmfAttrs({{"shape", nmfDims({1, decoderHidden})}}));
  nmfJointCore(b, "j_", "enc_rows", "dec_row", neverBlank);
  b.op("reshape", {"j_logits2d"}, {"logits"}, nmfAttrs({{"shape", nmfDims({1, 1, 1, nmfClasses})}}));
  b.output("logits", ArrayDataType::float32, {1, 1, 1, nmfClasses});
  return b;
}

ModelBuilder fusedModel(const std::string& stem, bool neverBlank) {
  // Other stems are rejected before any graph is built.
  if (stem != "decoder_joint" && stem != "decoder_joint_argmax" && stem != "decoder_joint_noencproj") {
    throw std::invalid_argument("no fused model " + stem);
  }
  ModelBuilder b(stem);
  nmfDecoderCore(b, "d_");
  if (stem == "decoder_joint_noencproj") {
    // Only the first 32 of the 640 channels are used, matching where the encoder placed the
    // encoded frame.
    b.input("encoder_proj", ArrayDataType::float32, {1, 1, decoderHidden});
    b.op("reshape", {"encoder_proj"}, {"proj_row"}, nmfAttrs({{"shape", nmfDims({1, decoderHidden})}}));
    b.op("slice", {"proj_row"}, {"enc_rows"}, nmfAttrs({{"axis", nmfI64(1)}, {"begin", nmfI64(0)}, {"end", nmfI64(encoderDim)}}));
  } else {
    b.input("encoder", ArrayDataType::float32, {1, encoderDim, 1});
    b.op("reshape", {"encoder"}, {"enc_rows"}, nmfAttrs({{"shape", nmfDims({1, encoderDim})}}));
  }
  nmfJointCore(b, "j_", "enc_rows", "d_dec_vec", neverBlank);
  if (stem == "decoder_joint_argmax") {
    // The index of the highest of the 13 scores becomes the emitted token id.
    b.op("argmax", {"j_logits2d"}, {"best"}, nmfAttrs({{"axis", nmfI64(-1)}}));
    b.op("reshape", {"best"}, {"token_id"}, nmfAttrs({{"shape", nmfDims({1, 1})}}));
    b.output("token_id", ArrayDataType::int32, {1, 1});
  } else {
    b.op("reshape", {"j_logits2d"}, {"logits"}, nmfAttrs({{"shape", nmfDims({1, 1, 1, nmfClasses})}}));
    b.output("logits", ArrayDataType::float32, {1, 1, 1, nmfClasses});
  }
  return b;
}

ModelBuilder batchedJointModel(int k, bool flatInput, bool neverBlank, bool float16Logits) {
  ModelBuilder b("joint_noencproj_batched");
  if (flatInput) {
    // The flat form holds k × 640 values and is reshaped to k rows below.
    b.input("encoder_proj", ArrayDataType::float32, {static_cast<int64_t>(k) * decoderHidden});
  } else {
    b.input("encoder_proj", ArrayDataType::float32, {1, k, decoderHidden});
  }
  b.input("decoder", ArrayDataType::float32, {1, decoderHidden, 1});
  b.op("reshape", {"encoder_proj"}, {"proj_rows"}, nmfAttrs({{"shape", nmfDims({k, decoderHidden})}}));
  b.op("slice", {"proj_rows"}, {"enc_rows"}, nmfAttrs({{"axis", nmfI64(1)}, {"begin", nmfI64(0)}, {"end", nmfI64(encoderDim)}}));
  b.op("reshape", {"decoder"}, {"dec_row"}, nmfAttrs({{"shape", nmfDims({1, decoderHidden})}}));
  // The single decoder row broadcasts against the k encoder rows, so every frame is scored against
  // the same decoder state.
  nmfJointCore(b, "j_", "enc_rows", "dec_row", neverBlank);
  b.op("reshape", {"j_logits2d"}, {"logits"}, nmfAttrs({{"shape", nmfDims({1, k, 1, nmfClasses})}}));
  b.output("logits", float16Logits ? ArrayDataType::float16 : ArrayDataType::float32, {1, k, 1, nmfClasses});
  return b;
}

std::string metadataJson() {
  // The derived fields give pre_encode_cache 65 - 56 = 9 and chunk_ms 560.
  nlohmann::json j = {
      {"sample_rate", 16000},
      {"mel_features", 128},
      {"chunk_mel_frames", chunkMelFrames},
      {"chunk_ms", chunkMelFrames * 10},
      {"pre_encode_cache", totalMelFrames - chunkMelFrames},
      {"total_mel_frames", totalMelFrames},
      {"vocab_size", vocabSize},
      {"blank_idx", blankId},
      {"encoder_dim", encoderDim},
      {"decoder_hidden", decoderHidden},
      {"decoder_layers", 1},
      {"cache_channel_shape", nmfChannelShape},
      {"cache_time_shape", nmfTimeShape},
      {"num_prompts", nmfPrompts},
      {"default_prompt_id", defaultPromptId},
      {"prompt_dictionary", {{"auto", 0}, {"en", 1}, {"de", 2}}},
      {"lang_tag_token_ids", {enTagId, deTagId}},
  };
  return j.dump(2);
}

std::string tokenizerJson(bool corrupt) {
  const std::string m = "\xE2\x96\x81";
  nlohmann::json j = {{"0", "<unk>"},        {"1", "<en>"},        {"2", "<de>"},       {"3", m + "zero"},
                      {"4", m + "one"},      {"5", m + "two"},     {"6", m + "null"},   {"7", m + "ein"},
                      {"8", m + "zwei"},     {"9", "s"},           {"10", "<pad>"},     {"11", m + "ja"},
                      {"12", "<blank>"}};
  // Id 10 is relabelled, so two ids, 10 and 12, both read "<blank>".
  if (corrupt) j["10"] = "<blank>";
  return j.dump(2);
}

void writeModelSet(const std::filesystem::path& folder, const SetOptions& options) {
  std::filesystem::create_directories(folder);
  // The builder is taken by value, so the output rename affects only the copy being written.
  const auto write = [&](ModelBuilder b) {
    if (options.missingOutput && options.missingOutput->first == b.name()) {
      b.renameOutput(options.missingOutput->second, options.missingOutput->second + "_elsewhere");
    }
    if (options.package) {
      b.writePackage(folder);
    } else {
      b.writeCompiled(folder);
    }
  };
  // The encoder is always written; options.models governs only the optional models.
  write(encoderModel(options.stateful, !options.withoutEncoderProj, options.float16EncoderProj));
  // A std::set iterates in sorted order. A stem that is not a known model reaches fusedModel and
  // throws, so models written earlier stay and the JSON files are not written.
  for (const auto& stem : options.models) {
    if (stem == "decoder") write(decoderModel());
    else if (stem == "joint") write(jointModel(options.neverBlank));
    else if (stem == "joint_noencproj_batched")
      write(batchedJointModel(options.batchedK, options.batchedFlatInput, options.neverBlank,
                              options.float16BatchedLogits));
    else write(fusedModel(stem, options.neverBlank));
  }
  if (options.writeMetadata) std::ofstream(folder / "metadata.json") << metadataJson();
  if (options.writeTokenizer) std::ofstream(folder / "tokenizer.json") << tokenizerJson(options.corruptTokenizer);
}

std::optional<int> runCommand(const std::vector<std::string>& args) {
  // Returning nullopt lets the caller try other fixture commands.
  if (args.empty() || args[0] != "nemotron-multilingual") return std::nullopt;
  SetOptions options;
  std::optional<std::filesystem::path> folder;
  // The flags may come in any order; the first other argument becomes the folder and a second one
  // clears it.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--stateful") options.stateful = true;
    else if (args[i] == "--package") options.package = true;
    else if (!folder) folder = args[i];
    else folder.reset();
  }
  // The command name, a folder and two flags make at most four arguments.
  if (!folder || args.size() > 4) {
    std::cerr << "usage: fixture-models nemotron-multilingual <folder> [--stateful] [--package]\n";
    return 2;
  }
  try {
    writeModelSet(*folder, options);
    // A copy of the vocabulary with the duplicate "<blank>" entry that
    // cached downloads are repaired from.
    std::ofstream(*folder / "tokenizer-duplicate-blank.json") << tokenizerJson(true);
    std::cout << folder->string() << "\n";
  } catch (const std::exception& e) {
    // Errors while writing give exit code 1; usage errors give 2.
    std::cerr << "fixture-models: " << platform::describeException(e) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace fixtures::nemotron_multilingual

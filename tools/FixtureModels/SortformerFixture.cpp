/*
 * Builds the streaming Sortformer fixture model as one graph of elementwise, matrix and gather
 * operations that turns log-mel frames into band levels and speaker probabilities. It also mirrors
 * that arithmetic in double precision for tests. `mainModel` declares the inputs, metadata and
 * constants, then derives per-frame band levels from the chunk and writes them out as embeddings.
 * It turns the cache and FIFO embeddings back into probabilities and packs all three blocks into
 * one output through a computed gather index. `sfStep` reads the "sf_zero" and "sf_one" constants
 * that `mainModel` declares, so it only fits that graph. `runCommand` picks a variant through
 * `variantNamed` and writes the model twice through `writeModel`.
 */
#include "tools/FixtureModels/SortformerFixture.hpp"

#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"
#include "tools/ToolUsage.hpp"

#include <cmath>
#include <iostream>

namespace fixtures::sortformer {

namespace {
Attributes sfAttrs(std::initializer_list<std::pair<const std::string, platform::ml::format::AttributeValue>> l) {
  return Attributes(l);
}

// Values 0, 1, …, n − 1, used as frame and position indices that the graph subtracts from lengths;
// n = 3 gives {0, 1, 2}.
std::vector<float> sfRamp(int n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(i);
  return v;
}

// 1 where `x` ≥ 1 and 0 where x ≤ 0 (for whole-numbered x: x ≥ 1).
void sfStep(ModelBuilder& b, const std::string& x, const std::string& out) {
  // Clamps x to [0, 1] against the graph's "sf_zero" and "sf_one" constants: x = 3 gives 1 and x =
  // −2 gives 0, while x = 0.5 would pass through as 0.5, so callers feed it only whole-numbered
  // differences.
  b.op("maximum", {x, "sf_zero"}, {out + "_lo"});
  b.op("minimum", {out + "_lo", "sf_one"}, {out});
}

// Probabilities [frames, 4] from the band levels in dimensions 0-3 of a
// memory [1, frames, 512].
void sfMemoryPredictions(ModelBuilder& b, const std::string& memory, int frames, const std::string& out) {
  // Rows become frames. The first `speakerSlots` columns hold the levels that `mainModel` placed
  // there, so a fed-back chunk embedding gets the same probability its chunk frame had.
  b.op("reshape", {memory}, {memory + "_2d"}, sfAttrs({{"shape", std::vector<int64_t>{frames, embeddingDims}}}));
  b.op("slice", {memory + "_2d"}, {memory + "_levels"},
       sfAttrs({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{speakerSlots}}}));
  // slope × level − slope × centre = slope × (level − centre); with slope 1 and centre −6, a level
  // of −6 gives logit 0 and probability 0.5.
  b.op("scale", {memory + "_levels"}, {memory + "_logits"}, sfAttrs({{"scale", slope}, {"bias", -slope * centre}}));
  b.op("sigmoid", {memory + "_logits"}, {out});
}
}  // namespace

std::optional<Options> variantNamed(const std::string& name) {
  Options o;
  if (name == "standard") return o;
  if (name == "out-names") {
    o.outNames = true;
    return o;
  }
  if (name == "float16-embeddings") {
    o.outNames = true;
    o.float16Embeddings = true;
    return o;
  }
  // The optional holds an empty map, so `mainModel` writes no keys at all instead of falling back
  // to the geometry's five.
  if (name == "no-metadata") {
    o.metadata = std::map<std::string, std::string>{};
    return o;
  }
  // Same keys and values as the default geometry, except that "chunk_len" is written as "6.0"
  // where `std::to_string` would give "6".
  if (name == "malformed-metadata") {
    o.metadata = std::map<std::string, std::string>{{"chunk_len", "6.0"},   {"chunk_left_context", "1"},
                                                    {"chunk_right_context", "7"}, {"fifo_len", "40"},
                                                    {"spkcache_len", "188"}};
    return o;
  }
  // `runCommand` reports this as a usage error listing the known names.
  return std::nullopt;
}

std::vector<int> bandBins(int speaker) {
  // Built on the first call and reused by later calls: a 512-point FFT, `melBins` filters, 16 kHz,
  // 0-8000 Hz.
  static const auto bank = sonavek::AudioMelSpectrogram::createMelFilterbank(512, melBins, 16000, 0.0f, 8000.0f);
  const double low = speakers::bandLow(speaker), high = low + speakers::bandWidth;
  std::vector<int> bins;
  for (int m = 0; m < melBins; ++m) {
    const auto& row = bank[static_cast<size_t>(m)];
    // Index of the largest weight in the filter's row, keeping the first on ties; a row with no
    // positive weight is skipped.
    size_t peak = 0;
    for (size_t k = 1; k < row.size(); ++k)
      if (row[k] > row[peak]) peak = k;
    if (row[peak] <= 0) continue;
    // FFT bin to Hz at 16000 / 512 = 31.25 Hz per bin; bin 13 peaks at 406.25 Hz, above low − 20 =
    // 380 for speaker 0. The ±20 Hz margin admits filters peaking just outside the band.
    const double hz = static_cast<double>(peak) * 16000.0 / 512.0;
    if (hz >= low - 20 && hz <= high + 20) bins.push_back(m);
  }
  return bins;
}

ModelBuilder mainModel(const Options& options) {
  const Geometry& g = options.geometry;
  // Default geometry: 14 output frames, 112 mel frames, and 188 + 40 + 14 = 242 packed rows.
  const int melFrames = g.chunkMelFrames();
  const int frames = g.chunkFrames();
  const int packed = g.spkcacheLen + g.fifoLen + frames;
  // Either flag renames all three outputs; only `float16Embeddings` changes a declared type.
  const bool outNames = options.outNames || options.float16Embeddings;
  const std::string suffix = outNames ? "_out" : "";

  ModelBuilder b(options.name);
  b.input("chunk", ArrayDataType::float32, {1, melFrames, melBins});
  b.input("chunk_lengths", ArrayDataType::int32, {1});
  b.input("spkcache", ArrayDataType::float32, {1, g.spkcacheLen, embeddingDims});
  b.input("spkcache_lengths", ArrayDataType::int32, {1});
  b.input("fifo", ArrayDataType::float32, {1, g.fifoLen, embeddingDims});
  b.input("fifo_lengths", ArrayDataType::int32, {1});
  // A present map, even an empty one, replaces the geometry's keys entirely.
  if (options.metadata) {
    for (const auto& [k, v] : *options.metadata) b.metadata(k, v);
  } else {
    b.metadata("chunk_len", std::to_string(g.chunkLen));
    b.metadata("chunk_left_context", std::to_string(g.leftContext));
    b.metadata("chunk_right_context", std::to_string(g.rightContext));
    b.metadata("fifo_len", std::to_string(g.fifoLen));
    b.metadata("spkcache_len", std::to_string(g.spkcacheLen));
  }
  // Used by every `sfStep` call below and by the packing arithmetic.
  b.constant("sf_zero", {1}, {0.0});
  b.constant("sf_one", {1}, {1.0});

  // Lengths as floats.
  for (const char* name : {"chunk_lengths", "spkcache_lengths", "fifo_lengths"})
    b.op("cast", {name}, {std::string(name) + "_f"}, sfAttrs({{"dataType", std::string("float32")}}));

  // Band powers of each mel frame, silent past the valid mel frames.
  std::vector<float> select(static_cast<size_t>(melBins * speakerSlots), 0.0f);
  // Entry (m, s) is 1 when mel bin m belongs to speaker s's band, so the matmul sums each band's
  // linear power per mel frame; a bin listed for two bands counts in both.
  for (int s = 0; s < speakerSlots; ++s)
    for (int m : bandBins(s)) select[static_cast<size_t>(m * speakerSlots + s)] = 1.0f;
  b.weight("band_select", {melBins, speakerSlots}, select);
  b.weight("mel_index", {melFrames, 1}, sfRamp(melFrames));
  // Frames become rows of [melFrames, melBins]; `exp` undoes the log so that bands sum power, not
  // log power.
  b.op("reshape", {"chunk"}, {"mel"}, sfAttrs({{"shape", std::vector<int64_t>{melFrames, melBins}}}));
  b.op("exp", {"mel"}, {"mel_power"});
  b.op("matmul", {"mel_power", "band_select"}, {"band_power"});
  // [1] minus [melFrames, 1] broadcasts to chunk_lengths − f per mel frame, which `sfStep` turns
  // into 1 for f < chunk_lengths; chunk_lengths 100 keeps frames 0-99.
  b.op("sub", {"chunk_lengths_f", "mel_index"}, {"mel_left"});
  sfStep(b, "mel_left", "mel_valid");
  b.op("mul", {"band_power", "mel_valid"}, {"band_power_valid"});
  // Mean over the 8 mel frames of each output frame, then the level.
  b.op("reshape", {"band_power_valid"}, {"band_power_3d"},
       sfAttrs({{"shape", std::vector<int64_t>{frames, subsampling, speakerSlots}}}));
  // Divides by all 8 mel frames even when some are masked, so a half-valid frame gets half its
  // power; `expectedLevels` does the same.
  b.op("reduce_mean", {"band_power_3d"}, {"frame_power"}, sfAttrs({{"axis", int64_t{1}}}));
  // The guard keeps silent frames finite: ln(1e-10) ≈ −23.03 gives logit ≈ −17 and a probability
  // of about 4e-8 rather than 0.
  b.op("scale", {"frame_power"}, {"frame_power_guarded"}, sfAttrs({{"scale", 1.0}, {"bias", levelGuard}}));
  b.op("log", {"frame_power_guarded"}, {"levels"});
  b.op("scale", {"levels"}, {"chunk_logits"}, sfAttrs({{"scale", slope}, {"bias", -slope * centre}}));
  b.op("sigmoid", {"chunk_logits"}, {"chunk_preds"});

  // Valid output frames: ceil(chunk_lengths / 8).
  b.constant("sf_seven", {1}, {7.0}, true);
  b.constant("sf_eight", {1}, {8.0}, true);
  // The add works on the int32 "chunk_lengths" rather than its float copy; chunk_lengths 100 gives
  // (100 + 7) / 8 = 13 frames, and 0 gives 0.
  b.op("add", {"chunk_lengths", "sf_seven"}, {"chunk_lengths_up"});
  b.op("div", {"chunk_lengths_up", "sf_eight"}, {"valid_frames"});
  b.op("cast", {"valid_frames"}, {"valid_frames_f"}, sfAttrs({{"dataType", std::string("float32")}}));
  b.weight("frame_index", {frames, 1}, sfRamp(frames));
  // Gives valid − t per output frame; with 13 valid frames, t = 13 gets 0 and is masked.
  b.op("sub", {"valid_frames_f", "frame_index"}, {"frames_left"});
  sfStep(b, "frames_left", "frame_valid");

  // Embeddings: the levels in dimensions 0-3.
  std::vector<float> place(static_cast<size_t>(speakerSlots * embeddingDims), 0.0f);
  // One-hot [speakerSlots, embeddingDims]: level s lands in dimension s, and the other 508
  // dimensions stay 0.
  for (int s = 0; s < speakerSlots; ++s) place[static_cast<size_t>(s * embeddingDims + s)] = 1.0f;
  b.weight("level_place", {speakerSlots, embeddingDims}, place);
  // Embeddings carry the raw log levels, not probabilities; masked frames become all-zero rows
  // rather than the guard level.
  b.op("matmul", {"levels", "level_place"}, {"embs_2d"});
  b.op("mul", {"embs_2d", "frame_valid"}, {"embs_masked"});
  b.op("reshape", {"embs_masked"}, {"chunk_pre_encoder_embs" + suffix},
       sfAttrs({{"shape", std::vector<int64_t>{1, frames, embeddingDims}}}));
  // Output frame count as int32, the same ceil(chunk_lengths / 8) that masks the embeddings.
  b.op("identity", {"valid_frames"}, {"chunk_pre_encoder_lengths" + suffix});

  // Memory predictions, then the packing: position p reads cache frame p,
  // FIFO frame p − C, chunk frame p − C − F, or the zero row past them.
  sfMemoryPredictions(b, "spkcache", g.spkcacheLen, "cache_preds");
  sfMemoryPredictions(b, "fifo", g.fifoLen, "fifo_preds");
  b.weight("zero_row", {1, speakerSlots}, std::vector<float>(speakerSlots, 0.0f));
  // Rows 0 … C − 1 are the cache and C … C + F − 1 the FIFO, with C and F the capacities. The T
  // chunk rows follow, then one zero row at index C + F + T = `packed`: 243 rows by default.
  b.op("concat", {"cache_preds", "fifo_preds", "chunk_preds", "zero_row"}, {"all_preds"},
       sfAttrs({{"axis", int64_t{0}}}));
  b.weight("position", {packed}, sfRamp(packed));
  b.constant("cache_capacity", {1}, {static_cast<double>(g.spkcacheLen)});
  b.constant("fifo_capacity", {1}, {static_cast<double>(g.fifoLen)});
  b.constant("zero_row_index", {1}, {static_cast<double>(packed)});
  // past_cache_1 = p − Lc + 1, so `past_cache` is 1 from p = Lc on. Likewise `past_fifo` starts at
  // p = Lc + Lf and `past_chunk` at p = Lc + Lf + V, with Lc and Lf the input lengths and V the
  // valid output frames.
  b.op("sub", {"position", "spkcache_lengths_f"}, {"past_cache_0"});
  b.op("add", {"past_cache_0", "sf_one"}, {"past_cache_1"});
  sfStep(b, "past_cache_1", "past_cache");
  b.op("sub", {"past_cache_0", "fifo_lengths_f"}, {"past_fifo_0"});
  b.op("add", {"past_fifo_0", "sf_one"}, {"past_fifo_1"});
  sfStep(b, "past_fifo_1", "past_fifo");
  b.op("sub", {"past_fifo_1", "valid_frames_f"}, {"past_chunk_1"});
  sfStep(b, "past_chunk_1", "past_chunk");
  // Each shift skips the unused rows of a block: past the valid cache the index jumps by C − Lc
  // into the FIFO block, and past the valid FIFO by F − Lf more into the chunk block.
  b.op("sub", {"cache_capacity", "spkcache_lengths_f"}, {"cache_gap"});
  b.op("sub", {"fifo_capacity", "fifo_lengths_f"}, {"fifo_gap"});
  b.op("mul", {"past_cache", "cache_gap"}, {"shift_cache"});
  b.op("mul", {"past_fifo", "fifo_gap"}, {"shift_fifo"});
  b.op("add", {"position", "shift_cache"}, {"index_0"});
  b.op("add", {"index_0", "shift_fifo"}, {"index_1"});
  // Past all valid frames, index_1 + (packed − index_1) lands exactly on the zero row.
  b.op("sub", {"zero_row_index", "index_1"}, {"to_zero_row"});
  b.op("mul", {"past_chunk", "to_zero_row"}, {"shift_zero"});
  // With C 188, F 40, Lc 2, Lf 3 and V 13: p = 1 reads row 1 and p = 2 row 188 (FIFO 0). p = 5
  // reads row 5 + 186 + 37 = 228 (chunk 0), p = 17 row 240 (chunk 12), and p = 18 the zero row
  // 242.
  b.op("add", {"index_1", "shift_zero"}, {"index_f"});
  // Every term is a whole number held in float32, so the cast yields exact row numbers.
  b.op("cast", {"index_f"}, {"index"}, sfAttrs({{"dataType", std::string("int32")}}));
  b.op("gather", {"all_preds", "index"}, {"packed_preds"}, sfAttrs({{"axis", int64_t{0}}}));
  b.op("reshape", {"packed_preds"}, {"speaker_preds" + suffix},
       sfAttrs({{"shape", std::vector<int64_t>{1, packed, speakerSlots}}}));

  b.output("speaker_preds" + suffix, ArrayDataType::float32, {1, packed, speakerSlots});
  b.output("chunk_pre_encoder_lengths" + suffix, ArrayDataType::int32, {1});
  // The graph has no cast for the float16 case; only the declared output type differs.
  b.output("chunk_pre_encoder_embs" + suffix,
           options.float16Embeddings ? ArrayDataType::float16 : ArrayDataType::float32, {1, frames, embeddingDims});
  return b;
}

std::vector<double> expectedLevels(const std::vector<float>& mel, int validMelFrames) {
  // Frame counts come from the vector's size: 112 × 128 floats give 112 mel frames and 14 output
  // frames, and leftover mel frames short of 8 are dropped.
  const int melFrames = static_cast<int>(mel.size() / melBins);
  const int frames = melFrames / subsampling;
  std::vector<std::vector<int>> bins;
  for (int s = 0; s < speakerSlots; ++s) bins.push_back(bandBins(s));
  std::vector<double> out;
  for (int t = 0; t < frames; ++t) {
    for (int s = 0; s < speakerSlots; ++s) {
      double power = 0;
      for (int k = 0; k < subsampling; ++k) {
        const int f = t * subsampling + k;
        // Frames at or past `validMelFrames` add no power but still count in the division by
        // `subsampling`, as in the model's mean.
        if (f >= validMelFrames) continue;
        for (int m : bins[static_cast<size_t>(s)]) power += std::exp(static_cast<double>(mel[static_cast<size_t>(f * melBins + m)]));
      }
      out.push_back(std::log(power / subsampling + levelGuard));
    }
  }
  return out;
}

// level −6 gives 0.5; a silent frame's level of −23.03 gives about 4e-8.
double expectedProbability(double level) { return 1.0 / (1.0 + std::exp(-slope * (level - centre))); }

std::filesystem::path writeModel(const std::filesystem::path& folder, const Options& options, bool package) {
  // create_directories creates missing parents; a filesystem failure throws up to `runCommand`'s
  // handler.
  const auto dir = folder / "v3" / "fp16";
  std::filesystem::create_directories(dir);
  const auto b = mainModel(options);
  return package ? b.writePackage(dir) : b.writeCompiled(dir);
}

std::optional<int> runCommand(const std::vector<std::string>& args) {
  // Nullopt tells the caller these arguments belong to another command.
  if (args.empty() || args[0] != "sortformer") return std::nullopt;
  constexpr std::string_view usage =
      "usage: fixture-models sortformer <folder> [--variant standard|out-names|float16-embeddings|no-metadata|"
      "malformed-metadata] [--package]\n";
  std::optional<std::filesystem::path> folder;
  Options options;
  bool package = false;
  bool ok = true;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--package") {
      package = true;
    } else if (args[i] == "--variant" && i + 1 < args.size()) {
      // `++i` consumes the value; each `--variant` replaces the whole Options set by earlier ones.
      const auto named = variantNamed(args[++i]);
      if (!named) {
        return tools::usageError(usage, "fixture-models",
                                 tools::unknownValue("Sortformer variant", args[i],
                                                     {"standard", "out-names", "float16-embeddings", "no-metadata",
                                                      "malformed-metadata"}));
      }
      options = *named;
    } else if (!folder) {
      folder = args[i];
    } else {
      ok = false;
    }
  }
  if (!ok || !folder) return tools::usageError(usage);
  try {
    // `options.name` is overwritten for each pass, so both models share the chosen variant and
    // each prints its own path line.
    for (const char* name : {"Sortformer_v2.1", "Sortformer_v2"}) {
      options.name = name;
      std::cout << writeModel(*folder, options, package).string() << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "fixture-models: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace fixtures::sortformer

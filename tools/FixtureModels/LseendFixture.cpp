/*
 * Builds the LS-EEND fixture model, a small graph that turns per-band mel energy into speaker
 * probabilities while honouring the streaming state contract, and writes it where the model
 * catalogue expects it. variantNamed turns a variant name into Options. configText, or the
 * metadata that replaces it, decides what config the model carries. bandBins chooses the mel bins
 * that band_select averages for each speaker slot. model threads the six state inputs through to
 * their "_new" outputs, so each chunk's outputs must be fed back as the next chunk's inputs.
 * runCommand parses the lseend command line and prints the path that writeModel returns.
 */
#include "tools/FixtureModels/LseendFixture.hpp"

#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "tools/FixtureModels/SpeakersFixture.hpp"
#include "tools/ToolUsage.hpp"

#include <iostream>
#include <sstream>

namespace fixtures::lseend {

namespace {
Attributes leAttrs(std::initializer_list<std::pair<const std::string, platform::ml::format::AttributeValue>> l) {
  return Attributes(l);
}

// Consecutive values starting at `from`: leRamp(3, 0) is {0, 1, 2}. Here it gives each chunk frame
// its offset.
std::vector<float> leRamp(int n, float from) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + static_cast<float>(i);
  return v;
}

// Default stream formatting uses six significant digits, so the float 0.1f prints as 0.1 rather
// than its full double expansion.
std::string leNumber(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}
}  // namespace

// Smallest power of two that is at least winLength: 200 gives 256, and a winLength of 1 or less
// gives 1.
int Geometry::nFFT() const {
  int n = 1;
  while (n < winLength) n <<= 1;
  return n;
}

std::optional<Options> variantNamed(const std::string& name) {
  Options o;
  // The default Options: a snake-case config built from the default Geometry.
  if (name == "standard") return o;
  if (name == "field-names") {
    o.snakeCase = false;
    return o;
  }
  if (name == "no-config") {
    // The metadata is replaced entirely, so this model carries no config key.
    o.metadata = std::map<std::string, std::string>{{"author", "fixture"}};
    return o;
  }
  if (name == "malformed-config") {
    // A config that names only two fields and gives n_mels as a string.
    o.metadata = std::map<std::string, std::string>{{"config", "{\"chunk_size\": 5, \"n_mels\": \"forty\"}"}};
    return o;
  }
  return std::nullopt;
}

std::string configText(const Geometry& g, bool snakeCase) {
  // names[i] and values[i] are paired by index, so both arrays must keep the same order and the
  // sixteen entries the loop bound assumes.
  const std::pair<const char*, const char*> names[] = {
      {"chunk_size", "chunkSize"},       {"frame_duration_seconds", "frameDurationSeconds"},
      {"max_speakers", "maxSpeakers"},   {"sample_rate", "sampleRate"},
      {"max_nspks", "maxNspks"},         {"hop_length", "hopLength"},
      {"win_length", "winLength"},       {"n_mels", "nMels"},
      {"context_size", "contextSize"},   {"subsampling", "subsampling"},
      {"conv_delay", "convDelay"},       {"n_units", "nUnits"},
      {"n_heads", "nHeads"},             {"enc_n_layers", "encNLayers"},
      {"dec_n_layers", "decNLayers"},    {"conv_kernel_size", "convKernelSize"},
  };
  // max_speakers always comes from speakerSlots, not from the geometry.
  const std::string values[] = {std::to_string(g.chunkSize),   leNumber(g.frameDurationSeconds),
                                std::to_string(speakerSlots),  std::to_string(g.sampleRate),
                                std::to_string(g.maxNspks),    std::to_string(g.hopLength),
                                std::to_string(g.winLength),   std::to_string(g.nMels),
                                std::to_string(g.contextSize), std::to_string(g.subsampling),
                                std::to_string(g.convDelay),   std::to_string(g.nUnits),
                                std::to_string(g.nHeads),      std::to_string(g.encNLayers),
                                std::to_string(g.decNLayers),  std::to_string(g.convKernelSize)};
  std::string out = "{";
  for (size_t i = 0; i < 16; ++i) {
    if (i) out += ", ";
    // Produces JSON text with unquoted numbers, such as {"chunk_size": 5,
    // "frame_duration_seconds": 0.1, ...}; the keys are fixed, so nothing needs escaping.
    out += "\"" + std::string(snakeCase ? names[i].first : names[i].second) + "\": " + values[i];
  }
  return out + "}";
}

std::vector<int> bandBins(int speaker, const Geometry& g) {
  // The filterbank spans 0 Hz to Nyquist at the geometry's FFT size, so each row's peak bin
  // converts directly to a frequency.
  const auto bank = sonavek::AudioMelSpectrogram::createMelFilterbank(g.nFFT(), g.nMels, g.sampleRate, 0.0f,
                                                                       static_cast<float>(g.sampleRate) / 2.0f);
  const double low = speakers::bandLow(speaker), high = low + speakers::bandWidth;
  std::vector<int> bins;
  for (int m = 0; m < g.nMels; ++m) {
    const auto& row = bank[static_cast<size_t>(m)];
    size_t peak = 0;
    // The first bin holding the row's maximum counts as its peak; rows with no positive weight are
    // skipped.
    for (size_t k = 1; k < row.size(); ++k)
      if (row[k] > row[peak]) peak = k;
    if (row[peak] <= 0) continue;
    // Bin to Hz: at 8000 Hz with nFFT 256, bin 32 is 1000 Hz. A band that no row peaks inside gets
    // no bins.
    const double hz = static_cast<double>(peak) * g.sampleRate / g.nFFT();
    if (hz >= low && hz <= high) bins.push_back(m);
  }
  return bins;
}

ModelBuilder model(const Options& options) {
  const Geometry& g = options.geometry;
  // With the default geometry: K 4, C 5, S 10, d 2, hd 2, and 50 new mel frames per chunk out of a
  // 65-frame window.
  const int K = speakerSlots, C = g.chunkSize, S = g.subsampling, d = g.convDelay, hd = g.headDim();
  const int newFrames = C * S;
  ModelBuilder b("ls_eend_dih3_100ms");
  b.input("features", ArrayDataType::float32, {1, g.melFrames(), g.nMels});
  b.input("enc_kv", ArrayDataType::float32, {g.encNLayers, 1, g.nHeads, hd, hd});
  b.input("enc_scale", ArrayDataType::float32, {g.encNLayers, 1});
  b.input("enc_conv_cache", ArrayDataType::float32, {g.encNLayers, 1, g.convKernelSize, g.nUnits});
  b.input("cnn_window", ArrayDataType::float32, {1, g.nUnits, 2 * d});
  b.input("dec_kv", ArrayDataType::float32, {g.decNLayers, g.maxNspks, g.nHeads, hd, hd});
  b.input("dec_scale", ArrayDataType::float32, {g.decNLayers, 1});
  b.input("valid_mask", ArrayDataType::float32, {C});
  if (options.metadata) {
    for (const auto& [k, v] : *options.metadata) b.metadata(k, v);
  } else {
    b.metadata("config", configText(g, options.snakeCase));
  }
  b.constant("le_one", {1}, {1.0});

  // The chunk's own mel frames, averaged per band: [C·S, K].
  std::vector<float> select(static_cast<size_t>(g.nMels * K), 0.0f);
  for (int s = 0; s < K; ++s) {
    const auto bins = bandBins(s, g);
    for (int m : bins) select[static_cast<size_t>(m * K + s)] = 1.0f / static_cast<float>(bins.size());
  }
  b.weight("band_select", {g.nMels, K}, select);
  b.op("reshape", {"features"}, {"mel"}, leAttrs({{"shape", std::vector<int64_t>{g.melFrames(), g.nMels}}}));
  b.op("slice", {"mel"}, {"mel_new"},
       leAttrs({{"axis", int64_t{0}}, {"begin", int64_t{g.contextSize}}, {"end", int64_t{g.contextSize + newFrames}}}));
  b.op("matmul", {"mel_new", "band_select"}, {"z"});

  // Undo the running mean: weights 1 / max(i − 1, 1) for global frame i.
  b.op("reshape", {"enc_scale"}, {"seen"}, leAttrs({{"shape", std::vector<int64_t>{1, 1}}}));
  b.weight("frame_offset", {newFrames, 1}, leRamp(newFrames, 0.0f));
  b.op("add", {"seen", "frame_offset"}, {"index_minus_one"});  // i − 1 with i 1-based
  // The maximum keeps the first frame's divisor at 1 instead of 0. On a stream's first chunk the
  // divisors run 1, 1, 2, 3, …
  b.op("maximum", {"index_minus_one", "le_one"}, {"divisor"});
  b.op("div", {"z", "divisor"}, {"z_weighted"});
  // The inclusive cumsum means frame t's level includes its own weighted term and every earlier
  // one in the chunk; sum_before adds those of earlier chunks.
  b.op("cumsum", {"z_weighted"}, {"z_cumulative"}, leAttrs({{"axis", int64_t{0}}}));
  // enc_conv_cache must hold exactly K values, one running sum per band; its default shape [1, 1,
  // 1, 4] does.
  b.op("reshape", {"enc_conv_cache"}, {"sum_before"}, leAttrs({{"shape", std::vector<int64_t>{1, K}}}));
  b.op("add", {"z", "z_cumulative"}, {"level_0"});
  b.op("add", {"level_0", "sum_before"}, {"level"});
  b.op("reduce_sum", {"z_weighted"}, {"sum_chunk"}, leAttrs({{"axis", int64_t{0}}, {"keepDims", true}}));
  // The chunk's whole weighted sum goes to enc_conv_cache_new, and enc_scale_new adds the chunk's
  // 50 frames, so the next call continues both counts.
  b.op("add", {"sum_before", "sum_chunk"}, {"sum_after"});
  b.op("reshape", {"sum_after"}, {"enc_conv_cache_new"},
       leAttrs({{"shape", std::vector<int64_t>{g.encNLayers, 1, g.convKernelSize, g.nUnits}}}));
  b.constant("le_chunk_frames", {1}, {static_cast<double>(newFrames)});
  b.op("add", {"enc_scale", "le_chunk_frames"}, {"enc_scale_new"});

  // Output frames, delayed through the window state.
  b.op("reshape", {"level"}, {"level_3d"}, leAttrs({{"shape", std::vector<int64_t>{C, S, K}}}));
  // Each output frame is the mean of its S = 10 mel-frame levels, giving [C, K].
  b.op("reduce_mean", {"level_3d"}, {"frame_level"}, leAttrs({{"axis", int64_t{1}}}));
  // The window state is stored as [1, nUnits, 2d] and read as K rows of 2d, so nUnits must equal
  // K.
  b.op("reshape", {"cnn_window"}, {"window_2d"}, leAttrs({{"shape", std::vector<int64_t>{K, 2 * d}}}));
  b.op("transpose", {"window_2d"}, {"window_frames"}, leAttrs({{"perm", std::vector<int64_t>{1, 0}}}));
  // Timeline rows: the 2d remembered levels, then the C new ones; with d 2 and C 5 that is 9 rows.
  b.op("concat", {"window_frames", "frame_level"}, {"timeline"}, leAttrs({{"axis", int64_t{0}}}));
  // Output frame j is the level d frames before chunk frame j, so by default the first two outputs
  // come from the window.
  b.op("slice", {"timeline"}, {"delayed"}, leAttrs({{"axis", int64_t{0}}, {"begin", int64_t{d}}, {"end", int64_t{d + C}}}));
  // The last 2d rows of the timeline (rows 5 to 8 by default) become the next window.
  b.op("slice", {"timeline"}, {"window_next"},
       leAttrs({{"axis", int64_t{0}}, {"begin", int64_t{C}}, {"end", int64_t{C + 2 * d}}}));
  b.op("transpose", {"window_next"}, {"window_next_t"}, leAttrs({{"perm", std::vector<int64_t>{1, 0}}}));
  b.op("reshape", {"window_next_t"}, {"cnn_window_new"}, leAttrs({{"shape", std::vector<int64_t>{1, K, 2 * d}}}));
  // logit = 1.5 × level − 9: level 6 gives probability 0.5, and level 8 gives sigmoid(3), about
  // 0.95.
  b.op("scale", {"delayed"}, {"logits"}, leAttrs({{"scale", slope}, {"bias", -slope * centre}}));
  b.op("sigmoid", {"logits"}, {"probs_2d"});
  b.op("reshape", {"probs_2d"}, {"probs"}, leAttrs({{"shape", std::vector<int64_t>{1, C, K}}}));

  // dec_scale grows by the number of valid frames: a mask of 1, 1, 1, 0, 0 adds 3.
  b.op("reduce_sum", {"valid_mask"}, {"valid_count"}, leAttrs({{"axis", int64_t{0}}, {"keepDims", true}}));
  b.op("add", {"dec_scale", "valid_count"}, {"dec_scale_new"});
  b.op("identity", {"enc_kv"}, {"enc_kv_new"});
  b.op("identity", {"dec_kv"}, {"dec_kv_new"});

  b.output("probs", ArrayDataType::float32, {1, C, K});
  b.output("enc_kv_new", ArrayDataType::float32, {g.encNLayers, 1, g.nHeads, hd, hd});
  b.output("enc_scale_new", ArrayDataType::float32, {g.encNLayers, 1});
  b.output("enc_conv_cache_new", ArrayDataType::float32, {g.encNLayers, 1, g.convKernelSize, g.nUnits});
  b.output("cnn_window_new", ArrayDataType::float32, {1, g.nUnits, 2 * d});
  b.output("dec_kv_new", ArrayDataType::float32, {g.decNLayers, g.maxNspks, g.nHeads, hd, hd});
  b.output("dec_scale_new", ArrayDataType::float32, {g.decNLayers, 1});
  return b;
}

std::filesystem::path writeModel(const std::filesystem::path& folder, const Options& options) {
  namespace names = sonavek::ModelNames::LSEEND;
  // Builds the path from the catalogue's default variant and step, inserting the repository's
  // sub-path when it has one.
  const auto repo = names::repo(names::defaultVariant);
  const auto sub = sonavek::subPath(repo);
  auto dir = folder / sonavek::folderName(repo);
  if (sub) dir /= *sub;
  dir /= names::description(names::defaultStep);
  std::filesystem::create_directories(dir);
  return model(options).writeCompiled(dir);
}

std::optional<int> runCommand(const std::vector<std::string>& args) {
  // nullopt means the arguments are not this command's, so the caller can try other commands.
  if (args.empty() || args[0] != "lseend") return std::nullopt;
  std::optional<std::filesystem::path> folder;
  std::string variant = "standard";
  bool ok = true;
  for (size_t i = 1; i < args.size(); ++i) {
    // A trailing --variant with no value is taken as the folder if none was given yet; a second
    // positional argument makes the call a usage error.
    if (args[i] == "--variant" && i + 1 < args.size()) variant = args[++i];
    else if (!folder) folder = args[i];
    else ok = false;
  }
  constexpr std::string_view usage =
      "usage: fixture-models lseend <folder> [--variant standard|field-names|no-config|malformed-config]\n";
  const auto options = variantNamed(variant);
  // The variant is checked before the folder, so an unknown variant is reported even when the
  // folder is missing.
  if (!options) {
    return tools::usageError(
        usage, "fixture-models",
        tools::unknownValue("LS-EEND variant", variant, {"standard", "field-names", "no-config", "malformed-config"}));
  }
  if (!ok || !folder) return tools::usageError(usage);
  try {
    std::cout << writeModel(*folder, *options).string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "fixture-models: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace fixtures::lseend

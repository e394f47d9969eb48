/*
 * Builds the offline Sortformer fixture, which scores all eight pitch bands over a fixed
 * 3072-mel-frame window and reports the four busiest bands as its columns. It also computes a
 * double-precision mirror of the per-band probabilities for tests. Band selection reuses
 * `sortformer::bandBins` together with the streaming fixture's guard, slope and centre, so both
 * models give a valid frame the same band probability. `writeOfflineModel` creates the v3/fp16
 * folder and writes the one model, and `runCommand` parses a folder and `--package`.
 */
#include "tools/FixtureModels/SortformerOfflineFixture.hpp"

#include "tools/FixtureModels/SortformerFixture.hpp"

#include <cmath>
#include <iostream>

namespace fixtures::sortformerOffline {

namespace {
namespace sf = fixtures::sortformer;

Attributes sfoAttrs(std::initializer_list<std::pair<const std::string, platform::ml::format::AttributeValue>> l) {
  return Attributes(l);
}

std::vector<float> sfoRamp(int n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(i);
  return v;
}

// Same clamp as the streaming fixture's, on this graph's "sfo_zero" and "sfo_one" constants, which
// `offlineModel` declares before any call.
void sfoStep(ModelBuilder& b, const std::string& x, const std::string& out) {
  b.op("maximum", {x, "sfo_zero"}, {out + "_lo"});
  b.op("minimum", {out + "_lo", "sfo_one"}, {out});
}
}  // namespace

ModelBuilder offlineModel() {
  const int melBins = sf::melBins, sub = sf::subsampling;
  ModelBuilder b("SortformerOffline_v2.1");
  b.input("mel", ArrayDataType::float32, {1, melBins, windowMelFrames});
  b.input("mel_length", ArrayDataType::int32, {1});
  b.constant("sfo_zero", {1}, {0.0});
  b.constant("sfo_one", {1}, {1.0});
  b.op("cast", {"mel_length"}, {"mel_length_f"}, sfoAttrs({{"dataType", std::string("float32")}}));

  // Band powers of every mel frame: [bands, 3072].
  std::vector<float> select(static_cast<size_t>(bands * melBins), 0.0f);
  // Entry (k, m) is 1 when mel bin m lies in band k; `bandBins` is called for k up to 7, past the
  // streaming model's four slots.
  for (int k = 0; k < bands; ++k)
    for (int m : sf::bandBins(k)) select[static_cast<size_t>(k * melBins + m)] = 1.0f;
  b.weight("band_select_t", {bands, melBins}, select);
  // The input is feature-major, so the left matmul [8, 128] × [128, 3072] gives band power per mel
  // frame without a transpose.
  b.op("reshape", {"mel"}, {"mel_2d"}, sfoAttrs({{"shape", std::vector<int64_t>{melBins, windowMelFrames}}}));
  b.op("exp", {"mel_2d"}, {"mel_power"});
  b.op("matmul", {"band_select_t", "mel_power"}, {"band_power"});
  // The [1, 3072] mask broadcasts over the eight band rows; mel_length 5000 keeps all 3072 frames
  // because the step saturates at 1.
  b.weight("mel_index", {1, windowMelFrames}, sfoRamp(windowMelFrames));
  b.op("sub", {"mel_length_f", "mel_index"}, {"mel_left"});
  sfoStep(b, "mel_left", "mel_valid");
  b.op("mul", {"band_power", "mel_valid"}, {"band_power_valid"});

  // Levels and probabilities per output frame: [bands, 384].
  b.op("reshape", {"band_power_valid"}, {"band_power_3d"},
       sfoAttrs({{"shape", std::vector<int64_t>{bands, windowFrames, sub}}}));
  // [8, 384, 8] puts each output frame's 8 mel frames on the last axis; the mean divides by 8 even
  // when some of them are masked.
  b.op("reduce_mean", {"band_power_3d"}, {"frame_power"}, sfoAttrs({{"axis", int64_t{-1}}}));
  b.op("scale", {"frame_power"}, {"frame_power_guarded"}, sfoAttrs({{"scale", 1.0}, {"bias", sf::levelGuard}}));
  b.op("log", {"frame_power_guarded"}, {"levels"});
  b.op("scale", {"levels"}, {"logits"}, sfoAttrs({{"scale", sf::slope}, {"bias", -sf::slope * sf::centre}}));
  b.op("sigmoid", {"logits"}, {"band_probs_all"});
  // Output frames past ceil(mel_length / 8) are silent.
  b.constant("sfo_seven", {1}, {7.0}, true);
  b.constant("sfo_eight", {1}, {8.0}, true);
  // Integer ceiling on the int32 length: mel_length 20 gives 27 / 8 = 3 output frames.
  b.op("add", {"mel_length", "sfo_seven"}, {"mel_length_up"});
  b.op("div", {"mel_length_up", "sfo_eight"}, {"valid_frames"});
  b.op("cast", {"valid_frames"}, {"valid_frames_f"}, sfoAttrs({{"dataType", std::string("float32")}}));
  b.weight("frame_index", {1, windowFrames}, sfoRamp(windowFrames));
  b.op("sub", {"valid_frames_f", "frame_index"}, {"frames_left"});
  sfoStep(b, "frames_left", "frame_valid");
  // Unlike the streaming chunk, invalid frames are zeroed after the sigmoid, so they add nothing
  // to a band's activity below.
  b.op("mul", {"band_probs_all", "frame_valid"}, {"band_probs"});

  // The four busiest bands of the window, busiest first.
  b.op("reduce_sum", {"band_probs"}, {"activity"}, sfoAttrs({{"axis", int64_t{-1}}}));
  b.op("topk", {"activity"}, {"top_values", "top_bands"}, sfoAttrs({{"k", int64_t{columns}}}));
  b.op("gather", {"band_probs", "top_bands"}, {"column_probs"}, sfoAttrs({{"axis", int64_t{0}}}));
  b.op("transpose", {"column_probs"}, {"frame_probs"}, sfoAttrs({{"perm", std::vector<int64_t>{1, 0}}}));
  b.op("reshape", {"frame_probs"}, {"speaker_preds"},
       sfoAttrs({{"shape", std::vector<int64_t>{1, windowFrames, columns}}}));
  b.output("speaker_preds", ArrayDataType::float32, {1, windowFrames, columns});
  return b;
}

std::filesystem::path writeOfflineModel(const std::filesystem::path& folder, bool package) {
  const auto dir = folder / "v3" / "fp16";
  std::filesystem::create_directories(dir);
  const auto b = offlineModel();
  return package ? b.writePackage(dir) : b.writeCompiled(dir);
}

// Reads time-major mel, with frame f and bin m at f × 128 + m, while the model reads feature-major
// input, so one side must be transposed. Returns all eight bands in band order, without the
// top-four ranking.
std::vector<std::vector<double>> expectedBandProbabilities(const std::vector<float>& melTimeMajor, int validMelFrames) {
  std::vector<std::vector<int>> bins;
  for (int k = 0; k < bands; ++k) bins.push_back(sf::bandBins(k));
  // Clamped like the model's saturating step. With validMelFrames 20, validFrames is 3, and frame
  // 2 sums only mel frames 16-19 but still divides by 8.
  const int valid = std::min(validMelFrames, windowMelFrames);
  const int validFrames = (valid + sf::subsampling - 1) / sf::subsampling;
  // Frames past validFrames stay at 0.0, matching the model's mask.
  std::vector<std::vector<double>> out(windowFrames, std::vector<double>(bands, 0.0));
  for (int t = 0; t < validFrames; ++t)
    for (int k = 0; k < bands; ++k) {
      double power = 0;
      for (int j = 0; j < sf::subsampling; ++j) {
        const int f = t * sf::subsampling + j;
        if (f >= valid) continue;
        for (int m : bins[static_cast<size_t>(k)])
          power += std::exp(static_cast<double>(melTimeMajor[static_cast<size_t>(f * sf::melBins + m)]));
      }
      out[static_cast<size_t>(t)][static_cast<size_t>(k)] =
          sf::expectedProbability(std::log(power / sf::subsampling + sf::levelGuard));
    }
  return out;
}

std::optional<int> runCommand(const std::vector<std::string>& args) {
  // Nullopt hands the arguments on to the other commands.
  if (args.empty() || args[0] != "sortformer-offline") return std::nullopt;
  std::optional<std::filesystem::path> folder;
  bool package = false, ok = true;
  for (size_t i = 1; i < args.size(); ++i) {
    // `--package` may appear anywhere; a second positional argument fails the parse.
    if (args[i] == "--package") package = true;
    else if (!folder) folder = args[i];
    else ok = false;
  }
  if (!ok || !folder) {
    std::cerr << "usage: fixture-models sortformer-offline <folder> [--package]\n";
    // Exit code 2 for usage errors, 1 for a failed write and 0 on success.
    return 2;
  }
  try {
    std::cout << writeOfflineModel(*folder, package).string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "fixture-models: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace fixtures::sortformerOffline

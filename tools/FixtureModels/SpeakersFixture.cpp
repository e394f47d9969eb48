/*
 * Builds the speakers fixture family: synthetic tones in which speaker k glides inside pitch band
 * k, a segmentation model and an embedding model. The segmentation model scores speaker classes
 * from band energy, and the embedding model maps a segment's band profile onto fixed orthogonal
 * codes. Both models assign mel filters to bands through `melFilterBands` and share the mel
 * settings from `melAttrs`. `runCommand` either writes both models plus the offline files into one
 * folder, or parses `speaker:start-end` turns with `parseTurn`, renders them with `renderTurns`
 * and writes a WAV.
 */
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include "Platform/Core/Error.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <iostream>

namespace fixtures::speakers {

namespace {

using platform::ml::format::AttributeValue;

Attributes speakerAttrs(std::initializer_list<std::pair<const std::string, AttributeValue>> l) { return Attributes(l); }

constexpr int64_t kMels = 128;
constexpr int64_t kFFT = 512;
constexpr int64_t kSlots = 3;
constexpr double kLevelGuard = 1e-6;
constexpr double kSlotThreshold = 10.0;
constexpr double kProfileGuard = 1e-3;
constexpr double kSharpening = 2.0;
constexpr double kFadeSeconds = 0.01;
constexpr double kGlideHz = 0.7;

// Linear mel energy ("log" false) from a 512-point FFT at the family's sample rate and hop; each
// model adds its own guard before taking the log.
Attributes melAttrs() {
  return speakerAttrs({{"sampleRate", int64_t{sampleRate}},
                       {"nFFT", kFFT},
                       {"hopLength", frameHop},
                       {"nMels", kMels},
                       {"log", false}});
}

}  // namespace

// The band of each mel filter (by its centre, bands widened by half the gap
// to their neighbours so a tone's whole energy lands in its band), or -1.
std::vector<int> melFilterBands() {
  // The 2595 · log10(1 + f/700) mel scale and its inverse.
  auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  const double top = mel(sampleRate / 2.0);
  // Widened neighbours meet exactly: band k ends at 400 + 500k + width + gap/2 = 650 + 500k +
  // width/2, where band k + 1 begins, and the half-open test gives each filter at most one band.
  const double gap = bandLow(1) - bandLow(0) - bandWidth;
  std::vector<int> bands(static_cast<size_t>(kMels), -1);
  for (int64_t m = 0; m < kMels; ++m) {
    // Centres are spaced evenly in mel strictly between 0 and half the sample rate; filters
    // outside every band stay −1.
    const double centre = hz(top * static_cast<double>(m + 1) / static_cast<double>(kMels + 1));
    for (int k = 0; k < speakerCount; ++k) {
      if (centre >= bandLow(k) - gap / 2 && centre < bandLow(k) + bandWidth + gap / 2) bands[static_cast<size_t>(m)] = k;
    }
  }
  return bands;
}

// Speaker 0 starts at 400 Hz and speaker 2 at 1400 Hz.
double bandLow(int speaker) { return 400.0 + 500.0 * speaker; }

ModelBuilder segmentationModel() {
  ModelBuilder b("pyannote_segmentation");
  b.input("audio", ArrayDataType::float32, {1, 1, windowSamples});
  b.metadata("com.github.apple.coremltools.source", "fixture");
  const auto bands = melFilterBands();
  std::vector<float> toSlots(static_cast<size_t>(kMels * kSlots), 0.0f);
  for (int64_t m = 0; m < kMels; ++m) {
    const int band = bands[static_cast<size_t>(m)];
    // Slots repeat every three bands, so bands 0 and 3 feed the same slot.
    if (band >= 0) toSlots[static_cast<size_t>(m * kSlots + band % kSlots)] = 1.0f;
  }
  // Class c holds the slots of the diarizer's powerset table.
  const int members[7][2] = {{-1, -1}, {0, -1}, {1, -1}, {2, -1}, {0, 1}, {0, 2}, {1, 2}};
  // Column c sums the levels of its member slots: class 0 always scores 0, classes 1-3 score one
  // slot and classes 4-6 a pair.
  std::vector<float> classes(static_cast<size_t>(kSlots * 7), 0.0f);
  for (int c = 0; c < 7; ++c) {
    for (int s : members[c]) {
      if (s >= 0) classes[static_cast<size_t>(s * 7 + c)] = 1.0f;
    }
  }
  b.weight("to_slots", {kMels, kSlots}, toSlots);
  b.weight("to_classes", {kSlots, 7}, classes);
  b.op("log_mel", {"audio"}, {"mel"}, melAttrs());  // [1, 1, mels, frames]
  b.op("reshape", {"mel"}, {"mel_2d"}, speakerAttrs({{"shape", std::vector<int64_t>{kMels, frames}}}));
  b.op("transpose", {"mel_2d"}, {"mel_by_frame"});
  b.op("matmul", {"mel_by_frame", "to_slots"}, {"slot_energy"});
  b.op("scale", {"slot_energy"}, {"guarded"}, speakerAttrs({{"scale", 1.0}, {"bias", kLevelGuard}}));
  b.op("log", {"guarded"}, {"log_energy"});
  // level = ln((energy + 1e-6) / 10), which is positive once a slot's energy passes 10. Energy 100
  // gives ln 10 ≈ 2.30, and silence gives ln 1e-7 ≈ −16.1.
  b.op("scale", {"log_energy"}, {"level"}, speakerAttrs({{"scale", 1.0}, {"bias", -std::log(kSlotThreshold)}}));
  // A pair class beats its single class only when the other slot's level is positive.
  b.op("matmul", {"level", "to_classes"}, {"scores"});
  b.op("reshape", {"scores"}, {"segments"}, speakerAttrs({{"shape", std::vector<int64_t>{1, frames, 7}}}));
  b.output("segments", ArrayDataType::float32, {1, frames, 7});
  return b;
}

ModelBuilder embeddingModel() {
  ModelBuilder b("wespeaker_v2");
  b.input("waveform", ArrayDataType::float32, {3, windowSamples});
  b.input("mask", ArrayDataType::float32, {3, frames});
  b.metadata("com.github.apple.coremltools.source", "fixture");
  const auto bands = melFilterBands();
  std::vector<float> toBands(static_cast<size_t>(kMels * speakerCount), 0.0f);
  for (int64_t m = 0; m < kMels; ++m) {
    const int band = bands[static_cast<size_t>(m)];
    // Unlike the segmentation model, bands are not folded into slots.
    if (band >= 0) toBands[static_cast<size_t>(m * speakerCount + band)] = 1.0f;
  }
  // Rows 1... of the Sylvester Hadamard matrix: orthogonal, ±1/16.
  std::vector<float> codes(static_cast<size_t>(speakerCount * embeddingSize));
  for (int k = 0; k < speakerCount; ++k) {
    for (int64_t j = 0; j < embeddingSize; ++j) {
      // Entry (k + 1, j) of the Sylvester matrix is the parity of popcount((k + 1) & j). Speaker 0
      // uses row 1 (+, −, +, − …), speaker 2 uses row 3 (+ − − + for j = 0 … 3), and the all-plus
      // row 0 is skipped.
      const unsigned bits = static_cast<unsigned>((k + 1) & j);
      codes[static_cast<size_t>(k * embeddingSize + j)] = (std::popcount(bits) % 2 ? -1.0f : 1.0f) / 16.0f;
    }
  }
  b.weight("to_bands", {kMels, speakerCount}, toBands);
  b.weight("codes", {speakerCount, embeddingSize}, codes);
  b.op("log_mel", {"waveform"}, {"mel"}, melAttrs());  // [3, mels, frames]
  b.op("reshape", {"mask"}, {"mask_3d"}, speakerAttrs({{"shape", std::vector<int64_t>{3, 1, frames}}}));
  // mask_3d broadcasts over mel bins, so masked frames drop out of the sum over time.
  b.op("mul", {"mel", "mask_3d"}, {"masked"});
  b.op("reduce_sum", {"masked"}, {"profile_mel"}, speakerAttrs({{"axis", int64_t{-1}}}));  // [3, mels]
  b.op("matmul", {"profile_mel", "to_bands"}, {"profile"});
  // softmax(2 · ln(p + g)) = (p + g)² / Σ(p + g)²: profiles 3 and 1 give weights of about 0.9 and
  // 0.1, and an all-zero mask gives equal weights.
  b.op("scale", {"profile"}, {"guarded"}, speakerAttrs({{"scale", 1.0}, {"bias", kProfileGuard}}));
  b.op("log", {"guarded"}, {"log_profile"});
  b.op("scale", {"log_profile"}, {"sharpened"}, speakerAttrs({{"scale", kSharpening}}));
  b.op("softmax", {"sharpened"}, {"weights"}, speakerAttrs({{"axis", int64_t{-1}}}));
  // A segment dominated by one band gives an embedding close to that band's code.
  b.op("matmul", {"weights", "codes"}, {"embedding"});
  b.output("embedding", ArrayDataType::float32, {3, embeddingSize});
  return b;
}

std::filesystem::path writeModels(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  segmentationModel().writeCompiled(folder);
  embeddingModel().writeCompiled(folder);
  return folder;
}

std::vector<float> renderTurns(const std::vector<Turn>& turns) {
  double last = 0;
  // The length comes from the latest end of any turn, including one skipped below; an empty list
  // gives an empty buffer.
  for (const auto& t : turns) last = std::max(last, t.end);
  std::vector<float> samples(static_cast<size_t>(std::llround(last * sampleRate)), 0.0f);
  for (const auto& t : turns) {
    // `!(t.end > t.start)` also rejects NaN times.
    if (t.speaker < 0 || t.speaker >= speakerCount || !(t.end > t.start) || t.start < 0) continue;
    const int64_t first = std::llround(t.start * sampleRate);
    const int64_t end = std::min<int64_t>(std::llround(t.end * sampleRate), static_cast<int64_t>(samples.size()));
    const double centre = bandLow(t.speaker) + bandWidth / 2;
    // Keeps the glide 50 Hz inside both band edges.
    const double swing = bandWidth / 2 - 50.0;
    const double fade = kFadeSeconds * sampleRate;
    const double length = static_cast<double>(end - first);
    double phase = 0;
    for (int64_t n = first; n < end; ++n) {
      const double i = static_cast<double>(n - first);
      const double seconds = static_cast<double>(n) / sampleRate;
      // The glide follows absolute time, so a speaker's pitch is the same
      // wherever a turn falls; the phase runs on so the tone stays smooth.
      const double frequency = centre + swing * std::sin(2.0 * M_PI * kGlideHz * seconds + t.speaker);
      double gain = amplitude;
      // Raised-cosine fades at each end: at i = fade / 2 the factor is 0.5, and a turn shorter
      // than two fades gets both factors at once.
      if (i < fade) gain *= 0.5 - 0.5 * std::cos(M_PI * i / fade);
      if (length - 1 - i < fade) gain *= 0.5 - 0.5 * std::cos(M_PI * (length - 1 - i) / fade);
      // `+=` mixes overlapping turns, and the sum is not limited here.
      samples[static_cast<size_t>(n)] += static_cast<float>(gain * std::sin(phase));
      phase += 2.0 * M_PI * frequency / sampleRate;
    }
  }
  return samples;
}

std::optional<Turn> parseTurn(const std::string& text) {
  const auto colon = text.find(':');
  // The dash is searched after the colon, so a negative start such as "0:-1-2" leaves an empty
  // start field and fails.
  const auto dash = text.find('-', colon == std::string::npos ? 0 : colon + 1);
  if (colon == std::string::npos || dash == std::string::npos || colon == 0) return std::nullopt;
  const auto number = [](const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    // The whole field must parse and be finite: "1e" from "2:1e-3-4" stops at the "e" and is
    // rejected.
    return end == s.c_str() + s.size() && std::isfinite(out);
  };
  double speaker = 0;
  Turn turn;
  if (!number(text.substr(0, colon), speaker) || !number(text.substr(colon + 1, dash - colon - 1), turn.start) ||
      !number(text.substr(dash + 1), turn.end))
    return std::nullopt;
  // "1.5:0-1" fails here; "1:0.5-2" gives speaker 1 from 0.5 s to 2 s.
  if (speaker != std::floor(speaker) || speaker < 0 || speaker >= speakerCount) return std::nullopt;
  // The 24-hour cap bounds the buffer that `renderTurns` allocates.
  if (turn.start < 0 || !(turn.end > turn.start) || turn.end > 24 * 3600.0) return std::nullopt;
  turn.speaker = static_cast<int>(speaker);
  return turn;
}

std::optional<int> runCommand(const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "speakers" && args[0] != "render-speakers")) return std::nullopt;
  try {
    if (args[0] == "speakers") {
      if (args.size() != 2) {
        std::cerr << "usage: fixture-models speakers <folder>\n";
        return 2;
      }
      writeModels(args[1]);
      // The repository's folder holds the offline variant's files too.
      std::cout << writeOfflineModels(args[1]).string() << "\n";
      return 0;
    }
    std::vector<Turn> turns;
    // Turns are checked before the argument count; with fewer than three arguments this loop does
    // not run.
    for (size_t i = 2; i < args.size(); ++i) {
      const auto turn = parseTurn(args[i]);
      if (!turn) {
        std::cerr << "fixture-models: not a turn: " << args[i] << " (speaker 0-" << speakerCount - 1
                  << ":start-end, in seconds)\n";
        return 2;
      }
      turns.push_back(*turn);
    }
    if (args.size() < 3) {
      std::cerr << "usage: fixture-models render-speakers <out.wav> <speaker>:<start>-<end>...\n";
      return 2;
    }
    parakeet::writeWav(args[1], renderTurns(turns), sampleRate);
    std::cout << args[1] << "\n";
  } catch (const std::exception& e) {
    // Failures from model writing and WAV output both end here with exit code 1.
    std::cerr << "fixture-models: " << platform::describeException(e) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace fixtures::speakers

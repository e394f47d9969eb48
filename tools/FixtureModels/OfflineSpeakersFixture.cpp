// The offline variant of the speakers family (see SpeakersFixture.hpp).
#include "tools/FixtureModels/SpeakersFixture.hpp"

#include <bit>
#include <cmath>
#include <fstream>

namespace fixtures::speakers {

namespace {

using platform::ml::format::AttributeValue;

// Mel bands are folded into this many slots by band % kOfflineSlots, and each segmentation class
// is a fixed set of these slots.
constexpr int64_t kOfflineSlots = 3;
// Added to slot energy before the log so that a silent slot gives ln(1e-6) instead of the log of
// zero.
constexpr double kOfflineLevelGuard = 1e-6;
// The level is ln(energy + guard) − ln(10), so a slot counts as active (positive level) once its
// energy exceeds 10; for example, energy 100 gives about +2.30 and energy 1 gives about −2.30.
constexpr double kOfflineSlotThreshold = 10.0;
// Keeps the log of the embedding profile finite when a band has no energy.
constexpr double kOfflineProfileGuard = 1e-3;
// Softmax of 2·ln(p + 1e-3) equals (p + 1e-3)² divided by the sum of those squares over bands,
// which favours the loudest band more than p alone would.
constexpr double kOfflineSharpening = 2.0;

Attributes offlineAttrs(std::initializer_list<std::pair<const std::string, AttributeValue>> l) { return Attributes(l); }

// log is false, so log_mel yields linear mel energies and the graphs take their own guarded log;
// only the hop differs between the segmentation and fbank front ends.
Attributes offlineMelAttrs(int64_t hop) {
  return offlineAttrs({{"sampleRate", int64_t{sampleRate}},
                       {"nFFT", int64_t{512}},
                       {"hopLength", hop},
                       {"nMels", fbankMels},
                       {"log", false}});
}

// Only the leading dimension may vary, from 1 to maxBatch; each value in rest pins one later
// dimension, so batchRange({1, windowSamples}) allows [1..maxBatch, 1, windowSamples].
ShapeConstraint batchRange(std::vector<int64_t> rest) {
  ShapeConstraint c;
  c.kind = ShapeConstraint::Kind::range;
  c.sizeRanges.push_back({1, maxBatch});
  for (int64_t r : rest) c.sizeRanges.push_back({r, r});
  return c;
}

// Rows 1... of the Sylvester Hadamard matrix over 16, as the online model.
std::vector<float> offlineSpeakerCodes() {
  std::vector<float> codes(static_cast<size_t>(speakerCount * embeddingSize));
  for (int k = 0; k < speakerCount; ++k) {
    for (int64_t j = 0; j < embeddingSize; ++j) {
      const unsigned bits = static_cast<unsigned>((k + 1) & j);
      codes[static_cast<size_t>(k * embeddingSize + j)] = (std::popcount(bits) % 2 ? -1.0f : 1.0f) / 16.0f;
    }
  }
  return codes;
}

// Each 3-byte group becomes 4 characters; bytes past the end are read as 0, and their output
// characters are replaced by '=', so one trailing byte ends in "==" and two end in "=".
std::string encodeBase64(const std::vector<uint8_t>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t b0 = bytes[i];
    const uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const uint32_t v = b0 << 16 | b1 << 8 | b2;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

}  // namespace

ModelBuilder offlineSegmentationModel(int classes) {
  // Exactly 8 selects eight classes; any other value, including invalid ones, gives seven.
  const int64_t c = classes == 8 ? 8 : 7;
  ModelBuilder b("Segmentation");
  b.input("audio", ArrayDataType::float32, {1, 1, windowSamples}, batchRange({1, windowSamples}));
  b.metadata("com.github.apple.coremltools.source", "fixture");
  const auto bands = melFilterBands();
  std::vector<float> toSlots(static_cast<size_t>(fbankMels * kOfflineSlots), 0.0f);
  for (int64_t m = 0; m < fbankMels; ++m) {
    const int band = bands[static_cast<size_t>(m)];
    // Mels with a negative band keep a zero row and add nothing to any slot.
    if (band >= 0) toSlots[static_cast<size_t>(m * kOfflineSlots + band % kOfflineSlots)] = 1.0f;
  }
  // Row k lists the slots that class k sums: class 0 has none and so always scores 0, classes 1–3
  // have one slot, 4–6 have two, and 7 has all three; with c = 7 the last row is never read.
  const int members[8][3] = {{-1, -1, -1}, {0, -1, -1}, {1, -1, -1}, {2, -1, -1},
                             {0, 1, -1},   {0, 2, -1},  {1, 2, -1},  {0, 1, 2}};
  std::vector<float> toClasses(static_cast<size_t>(kOfflineSlots * c), 0.0f);
  for (int64_t k = 0; k < c; ++k) {
    for (int s : members[k]) {
      if (s >= 0) toClasses[static_cast<size_t>(s * c + k)] = 1.0f;
    }
  }
  b.weight("to_slots", {fbankMels, kOfflineSlots}, toSlots);
  b.weight("to_classes", {kOfflineSlots, c}, toClasses);
  b.op("log_mel", {"audio"}, {"mel"}, offlineMelAttrs(frameHop));  // [B, 1, mels, frames]
  // The −1 keeps the batch dimension; the mel output must have exactly offlineFrames frames for
  // this reshape to hold.
  b.op("reshape", {"mel"}, {"mel_3d"}, offlineAttrs({{"shape", std::vector<int64_t>{-1, fbankMels, offlineFrames}}}));
  b.op("transpose", {"mel_3d"}, {"mel_by_frame"}, offlineAttrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  // [B, frames, mels] × [mels, 3] gives per-frame energy in each slot.
  b.op("matmul", {"mel_by_frame", "to_slots"}, {"slot_energy"});
  b.op("scale", {"slot_energy"}, {"guarded"}, offlineAttrs({{"scale", 1.0}, {"bias", kOfflineLevelGuard}}));
  b.op("log", {"guarded"}, {"log_energy"});
  b.op("scale", {"log_energy"}, {"level"},
       offlineAttrs({{"scale", 1.0}, {"bias", -std::log(kOfflineSlotThreshold)}}));
  b.op("matmul", {"level", "to_classes"}, {"segments"});
  b.output("segments", ArrayDataType::float32, {1, offlineFrames, c});
  return b;
}

// The wide form accepts twice the window and keeps only its first windowSamples; the unconstrained
// form declares no shape; every form then produces [1, embeddingFrames, fbankMels] features.
ModelBuilder fbankModel(OfflineInputForm form) {
  ModelBuilder b("FBank");
  std::string audio = "audio";
  if (form == OfflineInputForm::wide) {
    b.input("audio", ArrayDataType::float32, {1, 1, 2 * windowSamples});
    b.op("slice", {"audio"}, {"audio_window"},
         offlineAttrs({{"axis", int64_t{2}}, {"begin", int64_t{0}}, {"end", windowSamples}}));
    audio = "audio_window";
  } else if (form == OfflineInputForm::unconstrained) {
    b.input("audio", ArrayDataType::float32, {});
  } else {
    b.input("audio", ArrayDataType::float32, {1, 1, windowSamples});
  }
  b.metadata("com.github.apple.coremltools.source", "fixture");
  b.op("log_mel", {audio}, {"mel"}, offlineMelAttrs(fbankHop));  // [1, 1, mels, frames]
  b.op("reshape", {"mel"}, {"mel_3d"}, offlineAttrs({{"shape", std::vector<int64_t>{1, fbankMels, embeddingFrames}}}));
  b.op("transpose", {"mel_3d"}, {"fbank_features"}, offlineAttrs({{"perm", std::vector<int64_t>{0, 2, 1}}}));
  b.output("fbank_features", ArrayDataType::float32, {1, embeddingFrames, fbankMels});
  return b;
}

ModelBuilder offlineEmbeddingModel(OfflineInputForm form) {
  ModelBuilder b("Embedding");
  b.input("fbank_features", ArrayDataType::float32, {1, embeddingFrames, fbankMels});
  std::string weights = "weights";
  // The enumerated form accepts weights padded to [1, 600] and slices off the first
  // embeddingFrames before use.
  if (form == OfflineInputForm::enumerated) {
    ShapeConstraint padded;
    padded.kind = ShapeConstraint::Kind::enumerated;
    padded.enumeratedShapes = {{1, 600}};
    b.input("weights", ArrayDataType::float32, {1, embeddingFrames}, padded);
    b.op("slice", {"weights"}, {"frame_weights"},
         offlineAttrs({{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", embeddingFrames}}));
    weights = "frame_weights";
  } else if (form == OfflineInputForm::unconstrained) {
    b.input("weights", ArrayDataType::float32, {});
  } else {
    b.input("weights", ArrayDataType::float32, {1, embeddingFrames});
  }
  b.metadata("com.github.apple.coremltools.source", "fixture");
  const auto bands = melFilterBands();
  std::vector<float> toBands(static_cast<size_t>(fbankMels * speakerCount), 0.0f);
  for (int64_t m = 0; m < fbankMels; ++m) {
    const int band = bands[static_cast<size_t>(m)];
    // Each mel is routed to the speaker column equal to its band, so the profile is per-band
    // energy.
    if (band >= 0) toBands[static_cast<size_t>(m * speakerCount + band)] = 1.0f;
  }
  b.weight("to_bands", {fbankMels, speakerCount}, toBands);
  b.weight("codes", {speakerCount, embeddingSize}, offlineSpeakerCodes());
  b.op("reshape", {"fbank_features"}, {"fbank_2d"},
       offlineAttrs({{"shape", std::vector<int64_t>{embeddingFrames, fbankMels}}}));
  // [1, frames] × [frames, mels]: a weighted sum of the feature frames.
  b.op("matmul", {weights, "fbank_2d"}, {"profile_mel"});  // [1, mels]
  b.op("matmul", {"profile_mel", "to_bands"}, {"profile"});
  b.op("scale", {"profile"}, {"guarded"}, offlineAttrs({{"scale", 1.0}, {"bias", kOfflineProfileGuard}}));
  b.op("log", {"guarded"}, {"log_profile"});
  b.op("scale", {"log_profile"}, {"sharpened"}, offlineAttrs({{"scale", kOfflineSharpening}}));
  b.op("softmax", {"sharpened"}, {"band_weights"}, offlineAttrs({{"axis", int64_t{-1}}}));
  // The embedding is the softmax-weighted mix of the speaker code rows.
  b.op("matmul", {"band_weights", "codes"}, {"embedding"});
  b.output("embedding", ArrayDataType::float32, {1, embeddingSize});
  return b;
}

std::vector<float> rhoWeights() {
  const auto psi = pldaPsi();
  std::vector<float> weights(psi.size());
  // ρ_j = rhoScale·√ψ_j.
  for (size_t j = 0; j < psi.size(); ++j) weights[j] = rhoScale * std::sqrt(psi[j]);
  return weights;
}

ModelBuilder pldaRhoModel() {
  ModelBuilder b("PldaRho");
  b.input("embeddings", ArrayDataType::float32, {1, embeddingSize}, batchRange({embeddingSize}));
  b.metadata("com.github.apple.coremltools.source", "fixture");
  std::vector<float> projection(static_cast<size_t>(embeddingSize * rhoSize), 0.0f);
  const auto weights = rhoWeights();
  // Index j·rhoSize + j is row j, column j of the [embeddingSize, rhoSize] matrix, so ρ_j =
  // embedding_j·weights_j and embedding entries at or beyond rhoSize are dropped.
  for (int64_t j = 0; j < rhoSize; ++j) projection[static_cast<size_t>(j * rhoSize + j)] = weights[static_cast<size_t>(j)];
  b.weight("projection", {embeddingSize, rhoSize}, projection);
  b.op("matmul", {"embeddings", "projection"}, {"rho"});
  b.output("rho", ArrayDataType::float32, {1, rhoSize});
  return b;
}

std::vector<float> pldaPsi() {
  // Falling like the between-speaker variances of a trained PLDA.
  std::vector<float> psi(static_cast<size_t>(rhoSize));
  // ψ_0 = 20 and ψ_16 = 20·e^−1 ≈ 7.36.
  for (size_t j = 0; j < psi.size(); ++j) psi[j] = static_cast<float>(20.0 * std::exp(-static_cast<double>(j) / 16.0));
  return psi;
}

std::string pldaParametersJson(const std::vector<float>& psi) {
  std::vector<uint8_t> bytes;
  for (float v : psi) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    // Low byte first, giving little-endian float32 bytes regardless of host order.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  return "{\"tensors\": {\"psi\": {\"dtype\": \"float32\", \"shape\": [" + std::to_string(psi.size()) +
         "], \"data_base64\": \"" + encodeBase64(bytes) + "\"}}}\n";
}

std::filesystem::path writeOfflineModels(const std::filesystem::path& folder, int segmentationClasses) {
  std::filesystem::create_directories(folder);
  offlineSegmentationModel(segmentationClasses).writeCompiled(folder);
  fbankModel().writeCompiled(folder);
  offlineEmbeddingModel().writeCompiled(folder);
  pldaRhoModel().writeCompiled(folder);
  // The JSON holds the same ψ that rhoWeights derives the projection from, so the file and the
  // PldaRho model agree.
  std::ofstream(folder / "plda-parameters.json", std::ios::binary) << pldaParametersJson(pldaPsi());
  return folder;
}

}  // namespace fixtures::speakers

/*
 * Builds and loads fixture tone-language model sets once per version, then runs audio or scripted
 * frames through them for the Parakeet tests. toneModels writes a version's files to the temporary
 * folder and keeps the loaded models in a locked cache. encode pads samples to a fixed window and
 * feeds the preprocessor and, when present, the encoder. scripted wraps fixture values as an
 * encoder output.
 */
#pragma once

// Loaded tone-language model sets for the Parakeet tests, written once per
// test program into the temporary folder.

#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tonefixture {

namespace tone = fixtures::parakeet;
using platform::ml::ArrayDataType;
using platform::ml::Model;
using platform::ml::MultiArray;

struct ToneModels {
  tone::Layout layout;
  std::filesystem::path folder;
  // encoder stays null when the layout lists no encoder files.
  std::shared_ptr<Model> preprocessor, encoder, decoder, joint;
};

inline const ToneModels& toneModels(tone::Version version) {
  static std::mutex m;
  static std::map<tone::Version, ToneModels> cache;
  // The lock covers the whole first build, so concurrent first calls for one version write and
  // load the set once.
  std::lock_guard lock(m);
  auto it = cache.find(version);
  if (it != cache.end()) return it->second;
  ToneModels t{tone::layout(version), {}, {}, {}, {}, {}};
  t.folder = platform::paths::temporaryDirectory() / ("tone-" + tone::versionName(version));
  tone::writeModelSet(t.folder, version);
  t.preprocessor = Model::load(t.folder / t.layout.preprocessorFile);
  if (!t.layout.encoderFiles.empty()) t.encoder = Model::load(t.folder / t.layout.encoderFiles[0]);
  t.decoder = Model::load(t.folder / t.layout.decoderFile);
  t.joint = Model::load(t.folder / t.layout.jointFile);
  // Map nodes never move, so the returned reference stays valid as other versions are added.
  return cache.emplace(version, std::move(t)).first->second;
}

struct Encoded {
  MultiArray encoder;
  int encoderLength = 0;
  int actualFrames = 0;
};

/// Runs the front end and encoder on `samples` padded to one 15 s window.
inline Encoded encode(const ToneModels& t, std::vector<float> samples) {
  const int valid = static_cast<int>(samples.size());
  // 240000 zero-padded samples make the 15 s window at 16000 samples a second; audio_length still
  // carries the unpadded count.
  samples.resize(240000, 0.0f);
  MultiArray audio({1, 240000}, ArrayDataType::float32);
  audio.assign(samples);
  MultiArray length({1}, ArrayDataType::int32);
  length.setValue(0, valid);
  platform::ml::DictionaryFeatureProvider input(
      {{"audio_signal", platform::ml::FeatureValue(audio)},
       {"audio_length", platform::ml::FeatureValue(length)}});
  auto pre = t.preprocessor->prediction(input);
  platform::ml::DictionaryFeatureProvider out = pre;
  // Without a separate encoder, the preprocessor's outputs must already hold encoder and
  // encoder_length.
  if (t.encoder) out = t.encoder->prediction(pre);
  Encoded e;
  e.encoder = *out.multiArray("encoder");
  e.encoderLength = static_cast<int>(out.multiArray("encoder_length")->value(0));
  // Rounds up to whole 1280-sample frames: 1281 valid samples give 2 frames, 0 give 0.
  e.actualFrames = (valid + 1279) / 1280;
  return e;
}

/// A [1, H, T] float32 encoder output of scripted frames.
inline MultiArray scripted(int hiddenSize, const std::vector<tone::ScriptedFrame>& frames) {
  // The third dimension holds one time step per scripted frame.
  MultiArray a({1, hiddenSize, static_cast<int64_t>(frames.size())}, ArrayDataType::float32);
  a.assign(tone::scriptedEncoderValues(hiddenSize, frames));
  return a;
}

}  // namespace tonefixture

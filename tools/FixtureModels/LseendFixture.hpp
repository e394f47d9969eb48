#pragma once

#include "tools/FixtureModels/ModelBuilder.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

/// The LS-EEND model of the "speakers" family: speaker slot s hears pitch
/// band s (s < 4) of `fixtures::speakers`, at a model rate of 8 kHz, so
/// 16 kHz recordings are resampled.
///
/// Contract (Geometry below): "features" float32 [1, melFrames, nMels] (the
/// front end's mean-normalised base-10 log-mel window), the six state inputs
/// and "valid_mask" [chunkSize] → "probs" [1, chunkSize, 4] and the six
/// states under "<name>_new".
///
/// - The front end removes a running mean from every feature. The model
///   undoes it through its encoder state: "enc_scale" counts the mel frames
///   seen, "enc_conv_cache" holds, per band, the sum of z_i / (i − 1) over
///   them, so that z_t + that sum is the band's level relative to the
///   stream's first frame (silence in a recording that starts quietly).
/// - Output frame j is the mean relative level of its mel frames, through
///   sigmoid(slope × (level − centre)). It comes out `convDelay` frames later
///   through "cnn_window", which keeps the last 2 × convDelay levels; the
///   first convDelay output frames of a stream are warm-up.
/// - "dec_scale" counts the frames the mask marks valid; "enc_kv" and
///   "dec_kv" pass through.
/// So a state that is lost, bound to the wrong buffers or not restored
/// changes the output.
namespace fixtures::lseend {

inline constexpr int speakerSlots = 4;
inline constexpr double slope = 1.5;
inline constexpr double centre = 6.0;

struct Geometry {
  int chunkSize = 5;
  float frameDurationSeconds = 0.1f;
  int sampleRate = 8000;
  int maxNspks = 5;
  int hopLength = 80;
  int winLength = 200;
  int nMels = 40;
  int contextSize = 12;
  int subsampling = 10;
  int convDelay = 2;
  int nUnits = 4;
  int nHeads = 2;
  int encNLayers = 1;
  int decNLayers = 1;
  int convKernelSize = 1;

  int nFFT() const;
  int melFrames() const { return (chunkSize - 1) * subsampling + 2 * contextSize + 1; }
  int headDim() const { return nUnits / nHeads; }
};

struct Options {
  Geometry geometry;
  /// "config" in snake case (false: the field names as keys).
  bool snakeCase = true;
  /// Replaces the metadata (absent: "config" from the geometry).
  std::optional<std::map<std::string, std::string>> metadata;
};

/// "standard", "field-names", "no-config", "malformed-config".
std::optional<Options> variantNamed(const std::string& name);

/// The "config" text of a geometry.
std::string configText(const Geometry& geometry, bool snakeCase = true);
/// The mel bins of band s: bins whose filter peaks inside it.
std::vector<int> bandBins(int speaker, const Geometry& geometry = {});

ModelBuilder model(const Options& options = {});

/// Writes the model as the LS-EEND repository lays it out under a models
/// folder: `<folder>/ls-eend/dih3/optimized/dih3/100ms/ls_eend_dih3_100ms.mlmodelc`
/// (the default variant and step); returns the model folder.
std::filesystem::path writeModel(const std::filesystem::path& folder, const Options& options = {});

/// `lseend <folder> [--variant NAME]`.
std::optional<int> runCommand(const std::vector<std::string>& args);

}  // namespace fixtures::lseend

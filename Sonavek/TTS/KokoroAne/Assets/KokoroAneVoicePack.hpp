#pragma once

#include <filesystem>
#include <utility>
#include <vector>

namespace sonavek {

/// One voice: 510 rows of 256 floats, row r the style for r + 1 phoneme
/// symbols. Values 0-127 of a row are the timbre half, 128-255 the prosody
/// half.
struct KokoroAneVoicePack {
  std::vector<float> storage;

  /// Throws `KokoroAneError::invalidVoicePack` unless `storage` holds
  /// exactly 130560 values.
  explicit KokoroAneVoicePack(std::vector<float> storage);

  /// Reads a headerless file of little-endian 32-bit floats. Throws
  /// `voicePackMissing` when nothing is at the path, `invalidVoicePack` for a
  /// size that is not a multiple of 4 or the wrong count, and the file
  /// reader's error otherwise.
  static KokoroAneVoicePack load(const std::filesystem::path& url);

  /// (styleS, styleTimbre), 128 values each, from row `tokenCount` − 1
  /// clamped to 0...509: styleS is the prosody half, styleTimbre the timbre half.
  std::pair<std::vector<float>, std::vector<float>> slice(long long tokenCount) const;
};

}  // namespace sonavek

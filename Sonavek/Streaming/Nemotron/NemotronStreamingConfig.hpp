#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sonavek {

/// The geometry of an English Nemotron streaming model, from the
/// "metadata.json" of its folder. `NemotronStreamingConfig{}` holds the
/// values of a 2240 ms chunk; a file read with `fromFile` falls back to
/// those of a 1120 ms chunk for every key it lacks.
///
/// In "metadata.json" a scalar must be a JSON number with an integral value
/// that fits in 64 bits: 16000 and 16000.0 count, 16000.5, "16000", true and
/// null do not and give the default, silently. A shape is an array of such
/// numbers; one bad element gives the whole default shape.
struct NemotronStreamingConfig {
  int64_t sampleRate = 16000;
  int64_t melFeatures = 128;
  int64_t chunkMelFrames = 224;
  int64_t chunkMs = 2240;
  int64_t preEncodeCache = 9;
  int64_t totalMelFrames = 233;
  int64_t vocabSize = 1024;
  int64_t blankIdx = 1024;
  int64_t encoderDim = 1024;
  int64_t decoderHidden = 640;
  int64_t decoderLayers = 2;
  std::vector<int64_t> cacheChannelShape{1, 24, 70, 1024};
  std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};

  /// chunkMelFrames × 160 (the hop, whatever the sample rate).
  int64_t chunkSamples() const { return chunkMelFrames * 160; }

  /// Reads a "metadata.json". Throws the file's read error, the JSON
  /// reader's error, and `ASRError::processingFailed` ("Invalid
  /// metadata.json format") when the top level is not an object.
  static NemotronStreamingConfig fromFile(const std::filesystem::path& url);

  bool operator==(const NemotronStreamingConfig&) const = default;
};

/// The multilingual Nemotron model's geometry, with its language prompts and
/// language-tag token ids. `fromFile` derives chunkMs (chunkMelFrames × 10),
/// totalMelFrames (chunkMelFrames + 9) and blankIdx ("vocab_size") from the
/// values it read when their own keys are missing.
struct NemotronMultilingualStreamingConfig {
  int64_t sampleRate = 16000;
  int64_t melFeatures = 128;
  int64_t chunkMelFrames = 112;
  int64_t chunkMs = 1120;
  int64_t preEncodeCache = 9;
  int64_t totalMelFrames = 121;
  int64_t vocabSize = 13087;
  int64_t blankIdx = 13087;
  int64_t encoderDim = 1024;
  int64_t decoderHidden = 640;
  int64_t decoderLayers = 2;
  std::vector<int64_t> cacheChannelShape{1, 24, 56, 1024};
  std::vector<int64_t> cacheTimeShape{1, 24, 1024, 8};
  int64_t numPrompts = 128;
  int64_t defaultPromptId = 101;
  std::map<std::string, int64_t> promptDictionary{{"auto", 101}};
  std::set<int64_t> langTagTokenIds;

  int64_t chunkSamples() const { return chunkMelFrames * 160; }

  /// As the English reader; the error text is "Invalid multilingual
  /// metadata.json format".
  static NemotronMultilingualStreamingConfig fromFile(const std::filesystem::path& url);

  /// Throws `ASRError::processingFailed` naming the first geometry value
  /// that the chunk loop cannot run with: a chunk of no mel frames (the loop
  /// would never advance) or one too long to count in samples, no mel bands,
  /// a negative pre-encode cache, no mel frames after it, and an encoder
  /// width, decoder state or cache shape that is empty or negative. The
  /// readers leave such values as written; loaders call this before using
  /// a configuration.
  void checkGeometry() const;

  /// The prompt of a language code: the code as given, then with "_" as
  /// "-", then language-REGION (en-US), then the language alone (en); the
  /// default prompt for no code, the empty code or no match.
  int64_t promptId(const std::optional<std::string>& language) const;
  /// The prompt the table itself gives a code by those lookups; none for
  /// no code, the empty code or no match (where `promptId` falls back to
  /// the default prompt).
  std::optional<int64_t> matchedPromptId(const std::optional<std::string>& language) const;

  bool operator==(const NemotronMultilingualStreamingConfig&) const = default;
};

}  // namespace sonavek

#pragma once

// The value types of the Supertonic-3 voice: the configuration read from the
// model folder's "tts.json", the vector-estimator choice, the ten built-in
// voices and the voice styles (two small tensors) that pick the speaker.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavek {

struct Supertonic3Config {
  struct AEConfig {
    int64_t sampleRate = 44100;
    int64_t baseChunkSize = 512;
    bool operator==(const AEConfig&) const = default;
  };
  struct TTLConfig {
    int64_t chunkCompressFactor = 6;
    int64_t latentDim = 24;
    bool operator==(const TTLConfig&) const = default;
  };
  AEConfig ae;
  TTLConfig ttl;

  static Supertonic3Config defaults() { return {}; }
  /// Decodes "tts.json": "ae" {"sample_rate", "base_chunk_size"} and "ttl"
  /// {"chunk_compress_factor", "latent_dim"}, all required integers; other
  /// keys are ignored. A value below 1 is refused too: it would leave the
  /// latent length undefined. Throws std::runtime_error with the reason.
  static Supertonic3Config decode(std::string_view json);
  /// The same keys as JSON.
  std::string encode() const;
  bool operator==(const Supertonic3Config&) const = default;
};

enum class Supertonic3Quantization { int8, int6, int4 };
inline constexpr Supertonic3Quantization allSupertonic3Quantizations[] = {
    Supertonic3Quantization::int8, Supertonic3Quantization::int6, Supertonic3Quantization::int4};
std::string_view rawValue(Supertonic3Quantization quantization);
std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view raw);

/// Which vector estimator runs the denoising loop.
struct Supertonic3VectorEstimator {
  enum class Kind {
    dynamic,      ///< one model for any latent length, quantized
    aneBucketed,  ///< one model per fixed latent length (bucket), quantized
    fp16Dynamic,  ///< the half-precision model for any latent length
  };
  Kind kind = Kind::aneBucketed;
  Supertonic3Quantization quantization = Supertonic3Quantization::int4;  ///< unused by fp16Dynamic

  static Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) { return {Kind::dynamic, q}; }
  static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) { return {Kind::aneBucketed, q}; }
  static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, Supertonic3Quantization::int4}; }
  static Supertonic3VectorEstimator defaultOption() { return aneBucketed(Supertonic3Quantization::int4); }

  /// "dyn-<q>", "ane-<q>", or absent for the half-precision model.
  std::optional<std::string> downloadVariant() const;
  bool operator==(const Supertonic3VectorEstimator& other) const {
    return kind == other.kind && (kind == Kind::fp16Dynamic || quantization == other.quantization);
  }
};

enum class Supertonic3Voice { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };
inline constexpr Supertonic3Voice allSupertonic3Voices[] = {
    Supertonic3Voice::f1, Supertonic3Voice::f2, Supertonic3Voice::f3, Supertonic3Voice::f4, Supertonic3Voice::f5,
    Supertonic3Voice::m1, Supertonic3Voice::m2, Supertonic3Voice::m3, Supertonic3Voice::m4, Supertonic3Voice::m5};
inline constexpr Supertonic3Voice defaultSupertonic3Voice = Supertonic3Voice::m1;
/// "F1" ... "M5".
std::string_view rawValue(Supertonic3Voice voice);
/// The raw value of the upper-cased name ("m1" and "M1" give m1); absent otherwise.
std::optional<Supertonic3Voice> supertonic3VoiceNamed(std::string_view name);
/// "voice_styles/" + raw value + ".json", relative to the model folder.
std::string fileName(Supertonic3Voice voice);

/// A voice-style file as decoded: each component a [1][rows][width] nested
/// list with its declared dims.
struct Supertonic3VoiceStyleData {
  struct Component {
    std::vector<std::vector<std::vector<float>>> data;
    std::vector<int64_t> dims;
    std::string type;  ///< kept, not interpreted
  };
  Component styleTtl;
  Component styleDp;
};

/// A loaded voice style: the two components flattened, with their dims.
struct Supertonic3VoiceStyle {
  std::string name;
  std::vector<float> ttlValues;
  std::vector<int64_t> ttlDims;
  std::vector<float> dpValues;
  std::vector<int64_t> dpDims;

  /// Reads, decodes and checks a voice-style file (dims [1, 50, 256] and
  /// [1, 8, 16]); throws Supertonic3Error voiceStyleLoadFailed or
  /// voiceStyleShapeMismatch. The value counts are not checked here.
  static Supertonic3VoiceStyle load(const std::filesystem::path& file);
  /// The innermost lists appended in order.
  static std::vector<float> flatten(const std::vector<std::vector<std::vector<float>>>& data,
                                    const std::vector<int64_t>& dims);
};

}  // namespace sonavek

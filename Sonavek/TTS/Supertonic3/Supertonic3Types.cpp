/*
 * Reads the Supertonic-3 "tts.json" configuration and the voice-style files, and maps the
 * quantization and voice enums to and from their string names. The helpers member, integer, number
 * and component check JSON shapes and throw std::runtime_error with a location such as
 * "style_ttl.data value", which decode lets through. Supertonic3VoiceStyle::load wraps file and
 * decode failures in Supertonic3Error::voiceStyleLoadFailed, then compares the declared dims with
 * the expected shapes, and only then flattens the nested lists into the flat vectors the style
 * holds.
 */
#include "Sonavek/TTS/Supertonic3/Supertonic3Types.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Error.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace sonavek {

namespace {
namespace st3types {

using Json = nlohmann::json;

// Throws in two cases, with messages that name the place: `where` is not an object, or `key` is
// missing from it, as in "key 'data' not found in style_ttl".
const Json& member(const Json& object, const std::string& key, const std::string& where) {
  if (!object.is_object()) throw std::runtime_error(where + " is not an object");
  const auto it = object.find(key);
  if (it == object.end()) throw std::runtime_error("key '" + key + "' not found in " + where);
  return *it;
}

// Floats are accepted only when they hold a whole number, so 44100.0 gives 44100, while 44100.5,
// NaN and infinity throw. The 9e18 bound keeps the cast below the int64 maximum of about 9.22e18.
int64_t integer(const Json& value, const std::string& where) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
  }
  throw std::runtime_error(where + " is not an integer");
}

// Integers and floats are both read as double and narrowed to float; strings, booleans and null
// throw.
float number(const Json& value, const std::string& where) {
  if (!value.is_number()) throw std::runtime_error(where + " is not a number");
  return static_cast<float>(value.get<double>());
}

// Expects root[key] to be {"data": list of lists of lists of numbers, "dims": list of integers,
// "type": string}. Only the nesting is checked: the inner lists may differ in length, and nothing
// here compares them with dims.
Supertonic3VoiceStyleData::Component component(const Json& root, const std::string& key) {
  const Json& c = member(root, key, "the voice style");
  Supertonic3VoiceStyleData::Component out;
  const Json& data = member(c, "data", key);
  if (!data.is_array()) throw std::runtime_error(key + ".data is not a list");
  out.data.reserve(data.size());
  for (const Json& level1 : data) {
    if (!level1.is_array()) throw std::runtime_error(key + ".data is not a three-level list");
    auto& rows = out.data.emplace_back();
    rows.reserve(level1.size());
    for (const Json& level2 : level1) {
      if (!level2.is_array()) throw std::runtime_error(key + ".data is not a three-level list");
      auto& row = rows.emplace_back();
      row.reserve(level2.size());
      for (const Json& v : level2) row.push_back(number(v, key + ".data value"));
    }
  }
  const Json& dims = member(c, "dims", key);
  if (!dims.is_array()) throw std::runtime_error(key + ".dims is not a list");
  for (const Json& d : dims) out.dims.push_back(integer(d, key + ".dims value"));
  const Json& type = member(c, "type", key);
  if (!type.is_string()) throw std::runtime_error(key + ".type is not a string");
  out.type = type.get<std::string>();
  return out;
}

}  // namespace st3types
}  // namespace

// A missing key or a value that is not an integer throws. Keys other than the four listed are read
// past and dropped.
Supertonic3Config Supertonic3Config::decode(std::string_view text) {
  using st3types::integer;
  using st3types::member;
  const auto json = st3types::Json::parse(text.begin(), text.end());
  const auto& ae = member(json, "ae", "tts.json");
  const auto& ttl = member(json, "ttl", "tts.json");
  Supertonic3Config config;
  config.ae.sampleRate = integer(member(ae, "sample_rate", "ae"), "ae.sample_rate");
  config.ae.baseChunkSize = integer(member(ae, "base_chunk_size", "ae"), "ae.base_chunk_size");
  config.ttl.chunkCompressFactor = integer(member(ttl, "chunk_compress_factor", "ttl"), "ttl.chunk_compress_factor");
  config.ttl.latentDim = integer(member(ttl, "latent_dim", "ttl"), "ttl.latent_dim");
  // Each value must lie in 1..2^24, so a sample_rate of 0 or 20000000 is refused with a message
  // naming the key and the value.
  const std::pair<const char*, int64_t> checks[] = {{"ae.sample_rate", config.ae.sampleRate},
                                                    {"ae.base_chunk_size", config.ae.baseChunkSize},
                                                    {"ttl.chunk_compress_factor", config.ttl.chunkCompressFactor},
                                                    {"ttl.latent_dim", config.ttl.latentDim}};
  for (const auto& [key, value] : checks) {
    // Bounded so that products of these values and durations stay finite.
    if (value < 1 || value > (int64_t{1} << 24)) {
      throw std::runtime_error(std::string(key) + " must be between 1 and 16777216, got " + std::to_string(value));
    }
  }
  return config;
}

// ordered_json keeps insertion order, so the output has "ae" before "ttl". For values in 1..2^24,
// decode(encode()) gives back an equal config.
std::string Supertonic3Config::encode() const {
  nlohmann::ordered_json json;
  json["ae"]["sample_rate"] = ae.sampleRate;
  json["ae"]["base_chunk_size"] = ae.baseChunkSize;
  json["ttl"]["chunk_compress_factor"] = ttl.chunkCompressFactor;
  json["ttl"]["latent_dim"] = ttl.latentDim;
  return json.dump();
}

std::string_view rawValue(Supertonic3Quantization quantization) {
  switch (quantization) {
    case Supertonic3Quantization::int8: return "int8";
    case Supertonic3Quantization::int6: return "int6";
    case Supertonic3Quantization::int4: return "int4";
  }
  // Reached only for a value outside the three enumerators.
  return "int4";
}

// The comparison is exact and case-sensitive, so "int6" gives int6 and "INT6" gives nullopt.
std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view raw) {
  for (const auto q : allSupertonic3Quantizations) {
    if (rawValue(q) == raw) return q;
  }
  return std::nullopt;
}

// For example, dynamic with int6 gives "dyn-int6", and aneBucketed with int4 gives "ane-int4".
std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
  switch (kind) {
    case Kind::dynamic: return "dyn-" + std::string(rawValue(quantization));
    case Kind::aneBucketed: return "ane-" + std::string(rawValue(quantization));
    case Kind::fp16Dynamic: return std::nullopt;
  }
  return std::nullopt;
}

// Indexes by enumerator order, which runs f1..f5 and then m1..m5, the same order as the names.
std::string_view rawValue(Supertonic3Voice voice) {
  static constexpr std::string_view names[] = {"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};
  return names[static_cast<int>(voice)];
}

// The input is upper-cased before the lookup, so "m3" finds m3, while "x1" and "" give nullopt.
std::optional<Supertonic3Voice> supertonic3VoiceNamed(std::string_view name) {
  const std::string upper = platform::text::uppercased(name);
  for (const auto v : allSupertonic3Voices) {
    if (rawValue(v) == upper) return v;
  }
  return std::nullopt;
}

std::string fileName(Supertonic3Voice voice) { return "voice_styles/" + std::string(rawValue(voice)) + ".json"; }

// The result is always the innermost rows concatenated in order, whatever dims says. dims only
// caps the reserve: if it holds a negative value or its product would overflow, the cap becomes 0.
// With dims [1,50,256] and 12800 real values, 12800 are reserved, and a huge declared size cannot
// force a huge allocation.
std::vector<float> Supertonic3VoiceStyle::flatten(const std::vector<std::vector<std::vector<float>>>& data,
                                                  const std::vector<int64_t>& dims) {
  // The declared size is only a hint: a hostile file may declare anything.
  size_t actual = 0;
  for (const auto& rows : data) {
    for (const auto& row : rows) actual += row.size();
  }
  int64_t declared = 1;
  for (const int64_t d : dims) {
    // A zero dim skips the division and makes the product 0. Dividing before multiplying detects
    // overflow without performing it.
    if (d < 0 || (d > 0 && declared > std::numeric_limits<int64_t>::max() / d)) {
      declared = 0;
      break;
    }
    declared *= d;
  }
  std::vector<float> flat;
  flat.reserve(std::min<size_t>(actual, static_cast<size_t>(std::max<int64_t>(declared, 0))));
  for (const auto& rows : data) {
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  }
  return flat;
}

// The read is capped at 64 MiB (64 << 20 bytes). The style name is the file stem, so
// "voice_styles/M1.json" gives "M1".
Supertonic3VoiceStyle Supertonic3VoiceStyle::load(const std::filesystem::path& file) {
  // A style file comes from outside: only a regular file of sane size is
  // read (a FIFO would block, a device never end).
  std::string bytes;
  try {
    bytes = platform::files::readRegularText(file, std::size_t{64} << 20);
  } catch (const std::exception& e) {
    throw Supertonic3Error::voiceStyleLoadFailed(file.string(), platform::messageOf(e));
  }
  Supertonic3VoiceStyleData data;
  // Both JSON parse errors and the shape errors from component are caught here and reported with
  // the prefix "decode: ".
  try {
    const auto json = st3types::Json::parse(bytes);
    data.styleTtl = st3types::component(json, "style_ttl");
    data.styleDp = st3types::component(json, "style_dp");
  } catch (const std::exception& e) {
    throw Supertonic3Error::voiceStyleLoadFailed(file.string(), std::string("decode: ") + e.what());
  }
  using namespace Supertonic3Constants;
  const std::vector<int64_t> ttlExpected{1, ttlStyleTokens, ttlStyleDim};
  const std::vector<int64_t> dpExpected{1, dpStyleTokens, dpStyleDim};
  // The dims are compared exactly, so [1, 50, 256] passes and [50, 256] or [1, 50, 255] throws
  // voiceStyleShapeMismatch.
  if (data.styleTtl.dims != ttlExpected) {
    throw Supertonic3Error::voiceStyleShapeMismatch("style_ttl", ttlExpected, data.styleTtl.dims);
  }
  if (data.styleDp.dims != dpExpected) {
    throw Supertonic3Error::voiceStyleShapeMismatch("style_dp", dpExpected, data.styleDp.dims);
  }
  Supertonic3VoiceStyle style;
  style.name = file.stem().string();
  style.ttlValues = flatten(data.styleTtl.data, data.styleTtl.dims);
  style.ttlDims = data.styleTtl.dims;
  style.dpValues = flatten(data.styleDp.data, data.styleDp.dims);
  style.dpDims = data.styleDp.dims;
  return style;
}

}  // namespace sonavek

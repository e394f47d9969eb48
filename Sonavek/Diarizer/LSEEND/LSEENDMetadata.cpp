/*
 * Reads the LS-EEND configuration from JSON, rewriting snake-case keys to camel case first, and
 * writes it back under camel-case names. The validators reject sizes whose products would pass
 * 2^40 elements, using overflow-checked multiplication, before anything is allocated;
 * validateForFrontEnd runs validateForState first.
 */
#include "Sonavek/Diarizer/LSEEND/LSEENDMetadata.hpp"

#include "Platform/Core/Json.hpp"
#include "Platform/Core/JsonDecoding.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDError.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <limits>
#include <vector>

namespace sonavek {

namespace {

namespace json = platform::json;

// Largest element count any tensor may have: its bytes (4 each, rounded
// up for alignment) must stay addressable.
constexpr int64_t lseendMaxElements = int64_t{1} << 40;

// b is compared with lseendMaxElements / a before multiplying, so an oversized product is never
// computed: a = 2^20 and b = 2^21 fail since 2^21 > 2^20. Negatives fail, and out is left
// untouched on failure.
bool lseendMulFits(int64_t a, int64_t b, int64_t& out) {
  if (a < 0 || b < 0) return false;
  if (a != 0 && b > lseendMaxElements / a) return false;
  out = a * b;
  return out <= lseendMaxElements;
}

// Every partial product must fit, not only the total; an empty list fits, and a zero dimension
// makes all later ones fit.
bool lseendProductFits(std::initializer_list<int64_t> dims) {
  int64_t total = 1;
  for (int64_t d : dims)
    if (!lseendMulFits(total, d, total)) return false;
  return true;
}

}  // namespace

// "__Enc_N_layers_" keeps "__", keeps the first word "Enc" as written, capitalises "N", turns
// "layers" into "Layers" and re-appends "_", giving "__EncNLayers_". A run of inner underscores
// counts as one break.
std::string lseendKeyFromSnakeCase(std::string_view key) {
  if (key.find('_') == std::string_view::npos) return std::string(key);
  size_t first = 0, last = key.size();
  while (first < key.size() && key[first] == '_') ++first;
  // A key of underscores only comes back unchanged.
  if (first == key.size()) return std::string(key);
  while (last > first && key[last - 1] == '_') --last;
  std::string out(key.substr(0, first));
  bool wordStart = false, firstWord = true;
  for (size_t i = first; i < last; ++i) {
    const char c = key[i];
    if (c == '_') {
      wordStart = true;
      continue;
    }
    if (wordStart) {
      firstWord = false;
      wordStart = false;
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (firstWord) {
      out += c;
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  out += key.substr(last);
  return out;
}

int64_t LSEENDMetadata::nFFT() const {
  int64_t n = 1;
  while (n < winLength && n <= (std::numeric_limits<int64_t>::max() >> 1)) n <<= 1;
  return n;
}

LSEENDMetadata LSEENDMetadata::decode(std::string_view text) {
  const platform::Json raw = json::parse(text);
  json::requireObject(raw);
  platform::Json object = platform::Json::object();
  // Two spellings of one field map to one key, and the later one in iteration order wins.
  for (const auto& [key, value] : raw.items()) object[lseendKeyFromSnakeCase(key)] = value;
  LSEENDMetadata m;
  m.chunkSize = json::requireInteger(object, "chunkSize");
  // Any JSON number is accepted here and narrowed to float.
  m.frameDurationSeconds = static_cast<float>(json::requireNumber(object, "frameDurationSeconds"));
  m.maxSpeakers = json::requireInteger(object, "maxSpeakers");
  m.sampleRate = json::requireInteger(object, "sampleRate");
  m.maxNspks = json::requireInteger(object, "maxNspks");
  m.hopLength = json::requireInteger(object, "hopLength");
  m.winLength = json::requireInteger(object, "winLength");
  m.nMels = json::requireInteger(object, "nMels");
  m.contextSize = json::requireInteger(object, "contextSize");
  m.subsampling = json::requireInteger(object, "subsampling");
  m.convDelay = json::requireInteger(object, "convDelay");
  m.nUnits = json::requireInteger(object, "nUnits");
  m.nHeads = json::requireInteger(object, "nHeads");
  m.encNLayers = json::requireInteger(object, "encNLayers");
  m.decNLayers = json::requireInteger(object, "decNLayers");
  m.convKernelSize = json::requireInteger(object, "convKernelSize");
  return m;
}

std::string LSEENDMetadata::encode() const {
  platform::Json o = platform::Json::object();
  o["chunkSize"] = chunkSize;
  o["frameDurationSeconds"] = frameDurationSeconds;
  o["maxSpeakers"] = maxSpeakers;
  o["sampleRate"] = sampleRate;
  o["maxNspks"] = maxNspks;
  o["hopLength"] = hopLength;
  o["winLength"] = winLength;
  o["nMels"] = nMels;
  o["contextSize"] = contextSize;
  o["subsampling"] = subsampling;
  o["convDelay"] = convDelay;
  o["nUnits"] = nUnits;
  o["nHeads"] = nHeads;
  o["encNLayers"] = encNLayers;
  o["decNLayers"] = decNLayers;
  o["convKernelSize"] = convKernelSize;
  return o.dump();
}

void LSEENDMetadata::validateForState() const {
  const auto fail = [](const std::string& why) {
    throw LSEENDError::initializationFailed("LS-EEND metadata cannot form a state: " + why);
  };
  // Positive heads with non-negative nUnits keep headDim at or above zero for the products below.
  if (nHeads <= 0) fail("n_heads must be positive");
  for (int64_t v : {chunkSize, maxSpeakers, maxNspks, nUnits, encNLayers, decNLayers, convKernelSize, convDelay})
    if (v < 0) fail("a size is negative");
  const int64_t h = headDim();
  if (!lseendProductFits({encNLayers, nHeads, h, h}) || !lseendProductFits({encNLayers, convKernelSize, nUnits}) ||
      !lseendProductFits({nUnits, 2, convDelay}) || !lseendProductFits({decNLayers, maxNspks, nHeads, h, h}) ||
      !lseendProductFits({chunkSize, maxSpeakers}))
    fail("the tensor sizes overflow");
}

void LSEENDMetadata::validateForFrontEnd() const {
  validateForState();
  const auto fail = [](const std::string& why) {
    throw LSEENDError::initializationFailed("LS-EEND metadata cannot form a front end: " + why);
  };
  if (chunkSize <= 0 || subsampling <= 0 || hopLength <= 0 || winLength <= 0 || nMels <= 0 || sampleRate <= 0)
    fail("a size is not positive");
  // contextSize ≥ subsampling − 1 keeps the feature queue's third count from going negative.
  if (contextSize < 0 || contextSize < subsampling - 1) fail("the feature context is negative");
  // Capping contextSize first keeps 2·contextSize in melFrames() from overflowing.
  if (contextSize > lseendMaxElements || !lseendProductFits({convDelay, subsampling})) fail("the window sizes overflow");
  // Keeps the audio queue's overlap, nFFT/2 − hopLength, from going negative; it also rules out
  // nFFT 1.
  if (nFFT() / 2 < hopLength) fail("the audio context is negative");
  // These bound the audio step, the feature window and the flush length that the front end
  // computes.
  if (!lseendProductFits({chunkSize, subsampling, hopLength}) || !lseendProductFits({melFrames(), nMels}) || !lseendProductFits({contextSize + convDelay * subsampling, hopLength}))
    fail("the window sizes overflow");
}

}  // namespace sonavek

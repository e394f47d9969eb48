/*
 * Holds the plain numeric steps between StyleTTS2 model stages: turning duration logits into frame
 * counts, expanding those counts into a one-hot alignment, stretching token features along it,
 * transposing, the one-frame shift and the style blend. Every operation first checks element
 * counts against the given dimensions, through st2CheckMatrix or explicit checks. A mismatch
 * throws invalidTensorShape before any memory is touched.
 */
#include "Sonavek/TTS/StyleTTS2/StyleTTS2GlueOps.hpp"

#include "Platform/DSP/Vector.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

// The blend is fixed in single precision as two products and their sum;
// this file is compiled with floating-point contraction off so that no
// fused multiply-add changes it.

namespace sonavek::StyleTTS2GlueOps {

namespace ml = platform::ml;

namespace {

// Never returns, so callers can use it as the last statement of a failing branch.
[[noreturn]] void st2ShapeError(const std::string& operation, const std::string& expected, const std::string& got) {
  throw StyleTTS2Error::invalidTensorShape(operation, expected, got);
}

std::string st2Values(size_t n) { return std::to_string(n) + " values"; }

/// rows × cols as a count, when both are non-negative and the product fits.
bool st2Product(int rows, int cols, size_t& product) {
  // Negative dimensions fail here, so st2CheckMatrix reports them as a shape mismatch instead of
  // converting them into a huge size.
  if (rows < 0 || cols < 0) return false;
  const uint64_t p = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
  if (p > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  product = static_cast<size_t>(p);
  return true;
}

void st2CheckMatrix(const char* operation, const std::vector<float>& x, int rows, int cols) {
  size_t expected = 0;
  // An empty list passes only when rows or cols is 0.
  if (!st2Product(rows, cols, expected) || expected != x.size()) {
    st2ShapeError(operation, "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]", st2Values(x.size()));
  }
}

}  // namespace

std::vector<int> roundDurations(const ml::MultiArray& logits) {
  const auto& shape = logits.shape();
  if (shape.size() != 3) st2ShapeError("duration_logits", "[1, T, C]", ml::describeShape(shape));
  const int64_t tokens = shape[1];
  const int64_t classes = shape[2];
  if (shape[0] < 1 && tokens > 0 && classes > 0) st2ShapeError("duration_logits", "[1, T, C]", ml::describeShape(shape));
  // A negative T gives an empty result instead of a negative size.
  std::vector<int> durations(static_cast<size_t>(std::max<int64_t>(tokens, 0)));
  for (int64_t i = 0; i < tokens; ++i) {
    float sum = 0.0f;
    for (int64_t j = 0; j < classes; ++j) {
      const float x = static_cast<float>(logits.value(std::vector<int64_t>{0, i, j}));
      // Sigmoid of each class logit. For example, three logits of 0 sum to 1.5, which rounds to 2.
      sum += 1.0f / (std::exp(-x) + 1.0f);
    }
    const float r = std::round(sum);
    // A sum of 0.2 rounds to 0 and is raised to 1, so every token gets at least one frame.
    durations[static_cast<size_t>(i)] = std::max(1, static_cast<int>(r));
  }
  return durations;
}

Alignment buildAlignmentMatrix(const std::vector<int>& durations) {
  int64_t total = 0;
  for (size_t i = 0; i < durations.size(); ++i) {
    if (durations[i] < 0)
      st2ShapeError("buildAlignmentMatrix", "non-negative durations",
                    "duration " + std::to_string(durations[i]) + " at token " + std::to_string(i));
    // total is 64-bit, so summing many int durations cannot wrap before the int32 check below.
    total += durations[i];
  }
  if (total > std::numeric_limits<int32_t>::max())
    st2ShapeError("buildAlignmentMatrix", "at most 2147483647 frames", std::to_string(total) + " frames");
  Alignment out;
  out.totalFrames = static_cast<int>(total);
  // Durations {2, 1} give total 3 and rows [1 1 0] and [0 0 1]. Each token's ones start where the
  // previous token's ones end.
  out.matrix.assign(durations.size() * static_cast<size_t>(total), 0.0f);
  size_t start = 0;
  for (size_t i = 0; i < durations.size(); ++i) {
    float* row = out.matrix.data() + i * static_cast<size_t>(total);
    for (int k = 0; k < durations[i]; ++k) row[start + static_cast<size_t>(k)] = 1.0f;
    start += static_cast<size_t>(durations[i]);
  }
  return out;
}

std::vector<float> matmulAligned(const std::vector<float>& features, int channels, int realN,
                                 const std::vector<float>& alignment, int totalFrames) {
  st2CheckMatrix("matmulAligned features", features, channels, realN);
  st2CheckMatrix("matmulAligned alignment", alignment, realN, totalFrames);
  size_t outCount = 0;
  if (!st2Product(channels, totalFrames, outCount))
    st2ShapeError("matmulAligned", "non-negative dimensions", std::to_string(totalFrames) + " frames");
  std::vector<float> out(outCount, 0.0f);
  // When any dimension is zero, the zero-filled (possibly empty) result is returned without
  // calling sgemm.
  if (channels == 0 || totalFrames == 0 || realN == 0) return out;
  const auto m = static_cast<size_t>(channels), n = static_cast<size_t>(totalFrames), k = static_cast<size_t>(realN);
  // Row-major product with leading dimensions k and n. For an alignment from buildAlignmentMatrix
  // each column holds a single 1, so each output frame column is a copy of its token's feature
  // column.
  platform::dsp::sgemm(false, false, m, n, k, 1.0f, features.data(), k, alignment.data(), n, 0.0f, out.data(), n);
  return out;
}

std::vector<float> transposeLast2D(const std::vector<float>& x, int rows, int cols) {
  st2CheckMatrix("transposeLast2D", x, rows, cols);
  std::vector<float> out(x.size(), 0.0f);
  // The output is [cols x rows]; the element count is unchanged.
  platform::dsp::transpose(x.data(), static_cast<size_t>(rows), static_cast<size_t>(cols), out.data());
  return out;
}

std::vector<float> hifiganShift(const std::vector<float>& x, int channels, int frames) {
  st2CheckMatrix("hifiganShift", x, channels, frames);
  // A row with zero frames has no first frame to repeat. Zero channels with zero frames is allowed
  // and gives an empty result.
  if (channels > 0 && frames < 1) st2ShapeError("hifiganShift", "at least 1 frame a row", "0 frames");
  std::vector<float> out(x.size(), 0.0f);
  const auto f = static_cast<size_t>(frames);
  for (size_t c = 0; c < static_cast<size_t>(channels); ++c) {
    const float* src = x.data() + c * f;
    float* dst = out.data() + c * f;
    // Within each channel, frames a, b, c become a, a, b.
    dst[0] = src[0];
    for (size_t t = 1; t < f; ++t) dst[t] = src[t - 1];
  }
  return out;
}

BlendedStyle blendStyle(const std::vector<float>& sPred256, const std::vector<float>& refS256, float alpha,
                        float beta) {
  constexpr size_t dim = StyleTTS2Constants::styleDim;
  constexpr size_t split = StyleTTS2Constants::refSplit;
  if (sPred256.size() != dim) st2ShapeError("blendStyle sPred256", "[256]", st2Values(sPred256.size()));
  if (refS256.size() != dim) st2ShapeError("blendStyle refS256", "[256]", st2Values(refS256.size()));
  BlendedStyle out;
  out.ref128.resize(split);
  out.s128.resize(dim - split);
  // Alpha weights the predicted style in the first half and beta in the second. For example, alpha
  // 0.3 gives 0.3·pred + 0.7·ref.
  const float oneMinusAlpha = 1.0f - alpha;
  const float oneMinusBeta = 1.0f - beta;
  for (size_t i = 0; i < split; ++i) {
    const float predicted = alpha * sPred256[i];
    const float reference = oneMinusAlpha * refS256[i];
    out.ref128[i] = predicted + reference;
  }
  for (size_t i = 0; i < dim - split; ++i) {
    const float predicted = beta * sPred256[split + i];
    const float reference = oneMinusBeta * refS256[split + i];
    out.s128[i] = predicted + reference;
  }
  return out;
}

}  // namespace sonavek::StyleTTS2GlueOps

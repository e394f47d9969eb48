#include "Platform/DSP/WeightProduct.hpp"

#include "Platform/DSP/Float16.hpp"
#include "Platform/DSP/Vector.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#define PARLOWEN_WIDE_KERNELS 1
#else
#define PARLOWEN_WIDE_KERNELS 0
#endif

namespace platform::dsp {

// The products follow the usual blocking of a matrix product: the output is
// cut into tiles of MR rows x NR columns, each computed by a kernel that
// keeps the tile in registers over a block of KC terms, reading one operand
// broadcast from a panel [MR][KC] ("A") and the other as vectors from a
// panel [KC][NR] ("B"). The activations are laid out in panels once per
// product (shared by the threads); the weights are converted into panels by
// the thread that computes with them, a few rows at a time, so each weight
// is read and converted once per product and never held in float32 whole.
//
// multiply (x * Wᵀ): A = rows of x, B = W turned around (16 x 16 tiles are
// converted and transposed in registers). Threads take columns of the
// output (rows of W) in chunks of NC.
// multiplyColumns (W * x): A = rows of W (converted), B = rows of x. Threads
// take rows of the output (rows of W) in chunks of two panels.
// A product with very few rows of activations (a single frame) is a series
// of dot products read straight from the stored rows.

namespace {

constexpr size_t MR = 12, NR = 32, KC = 256, NC = 64;
static_assert(KC % 16 == 0 && NC % NR == 0);
// Below this many activation rows (or columns), dot products.
constexpr size_t kDotBelow = 8;

/// A 64-byte aligned buffer that grows and is kept by its thread.
struct Scratch {
  float* data = nullptr;
  size_t size = 0;
  ~Scratch() { std::free(data); }
  float* get(size_t n) {
    if (n > size) {
      std::free(data);
      data = static_cast<float*>(std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64));
      if (!data) {
        size = 0;
        throw std::bad_alloc();
      }
      size = n;
    }
    return data;
  }
};

}  // namespace

#if PARLOWEN_WIDE_KERNELS

#define WIDE __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,fma,f16c")))

// GCC 12's intrinsics start some results from a deliberately undefined
// vector (`__Y = __Y`), which its own warnings then report in every caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

using Storage = WeightMatrix::Storage;

/// Rows of a matrix as stored: element type, row stride in elements, and
/// per-row dequantisation (scale, zero point * scale; one value or one per row).
struct Rows {
  const void* data;
  size_t ld;
  const float* scale;
  const float* scaledZero;
  bool perRow;
};

inline __mmask16 maskOf(size_t n) { return n >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << n) - 1); }

/// 16 elements of row r from column c on, unmasked (all must exist).
template <Storage S>
WIDE inline __m512 load16Full(const Rows& m, size_t r, size_t c) {
  if constexpr (S == Storage::float32) {
    return _mm512_loadu_ps(static_cast<const float*>(m.data) + r * m.ld + c);
  } else if constexpr (S == Storage::float16) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(static_cast<const uint16_t*>(m.data) + r * m.ld + c)));
  } else if constexpr (S == Storage::int8) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const int8_t*>(m.data) + r * m.ld + c))));
  } else {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint8_t*>(m.data) + r * m.ld + c))));
  }
}

template <Storage S>
WIDE inline __m512 load16(const Rows& m, size_t r, size_t c, __mmask16 mask) {
  if constexpr (S == Storage::float32) {
    return _mm512_maskz_loadu_ps(mask, static_cast<const float*>(m.data) + r * m.ld + c);
  } else if constexpr (S == Storage::float16) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, static_cast<const uint16_t*>(m.data) + r * m.ld + c));
  } else if constexpr (S == Storage::int8) {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_maskz_loadu_epi8(mask, static_cast<const int8_t*>(m.data) + r * m.ld + c)));
  } else {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask, static_cast<const uint8_t*>(m.data) + r * m.ld + c)));
  }
}

constexpr bool quantised(Storage s) { return s == Storage::int8 || s == Storage::uint8; }

constexpr size_t elementBytes(Storage s) {
  return s == Storage::float32 ? 4 : s == Storage::float16 ? 2 : 1;
}

/// Asks for rows r0 ... r0 + rows, columns k0 ... k0 + kc of a stored
/// matrix to be brought into the cache. The weights come from memory once
/// per product, in segments of a few hundred bytes per row over many rows,
/// more streams than the hardware's prefetcher follows: the products fetch
/// the next block of weights while they compute with the current one.
template <Storage S>
inline void prefetchRows(const Rows& m, size_t r0, size_t rows, size_t k0, size_t kc) {
  const char* base = static_cast<const char*>(m.data);
  const size_t bytes = kc * elementBytes(S);
  for (size_t r = r0; r < r0 + rows; ++r) {
    const char* p = base + (r * m.ld + k0) * elementBytes(S);
    for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(p + b, 0, 2);
  }
}

/// In place: r[i] (row i, 16 columns) becomes column i (16 rows).
WIDE __attribute__((always_inline)) inline void transpose16(__m512 r[16]) {
  __m512 t[16];
#pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) {
    const __m512d a = _mm512_castps_pd(t[4 * i]), b = _mm512_castps_pd(t[4 * i + 1]);
    const __m512d c = _mm512_castps_pd(t[4 * i + 2]), d = _mm512_castps_pd(t[4 * i + 3]);
    r[4 * i] = _mm512_castpd_ps(_mm512_unpacklo_pd(a, c));
    r[4 * i + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(a, c));
    r[4 * i + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(b, d));
    r[4 * i + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(b, d));
  }
#pragma GCC unroll 16
  for (int j = 0; j < 4; ++j) {
    t[j] = _mm512_shuffle_f32x4(r[j], r[4 + j], 0x88);
    t[4 + j] = _mm512_shuffle_f32x4(r[j], r[4 + j], 0xDD);
    t[8 + j] = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0x88);
    t[12 + j] = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0xDD);
  }
#pragma GCC unroll 16
  for (int j = 0; j < 4; ++j) {
    r[j] = _mm512_shuffle_f32x4(t[j], t[8 + j], 0x88);
    r[8 + j] = _mm512_shuffle_f32x4(t[j], t[8 + j], 0xDD);
    r[4 + j] = _mm512_shuffle_f32x4(t[4 + j], t[12 + j], 0x88);
    r[12 + j] = _mm512_shuffle_f32x4(t[4 + j], t[12 + j], 0xDD);
  }
}

/// B panel [kc][NR] from `rows` rows (r0 ...) of a stored matrix, columns
/// k0 ... k0 + kc: the rows turned into columns, dequantised. Rows past
/// `rows` are zero.
template <Storage S>
WIDE void packRowsAsColumns(const Rows& m, size_t r0, size_t rows, size_t k0, size_t kc, float* bp) {
  for (size_t h = 0; h < NR / 16; ++h) {
    const size_t first = r0 + 16 * h;
    const size_t count = rows > 16 * h ? std::min<size_t>(16, rows - 16 * h) : 0;
    __m512 scale = _mm512_setzero_ps(), zero = _mm512_setzero_ps();
    if constexpr (quantised(S)) {
      if (m.perRow) {
        scale = _mm512_maskz_loadu_ps(maskOf(count), m.scale + first);
        zero = _mm512_maskz_loadu_ps(maskOf(count), m.scaledZero + first);
      } else {
        scale = _mm512_set1_ps(m.scale[0]);
        zero = _mm512_set1_ps(m.scaledZero[0]);
      }
    }
    for (size_t kk = 0; kk < kc; kk += 16) {
      const __mmask16 mask = maskOf(kc - kk);
      __m512 t[16];
      if (count == 16 && kc - kk >= 16) {
#pragma GCC unroll 16
        for (size_t i = 0; i < 16; ++i) t[i] = load16Full<S>(m, first + i, k0 + kk);
      } else if (count == 16) {
#pragma GCC unroll 16
        for (size_t i = 0; i < 16; ++i) t[i] = load16<S>(m, first + i, k0 + kk, mask);
      } else {
#pragma GCC unroll 16
        for (size_t i = 0; i < 16; ++i) t[i] = i < count ? load16<S>(m, first + i, k0 + kk, mask) : _mm512_setzero_ps();
      }
      transpose16(t);
      // Rows past kc (zero) land in the panel's unused rows: KC is a
      // multiple of 16.
#pragma GCC unroll 16
      for (size_t c = 0; c < 16; ++c) {
        __m512 v = t[c];
        if constexpr (quantised(S)) v = _mm512_fmsub_ps(v, scale, zero);
        _mm512_store_ps(bp + (kk + c) * NR + 16 * h, v);
      }
    }
  }
}

/// A panel [MR][KC] from `rows` rows (r0 ...) of a stored matrix, columns
/// k0 ... k0 + kc, dequantised; the rest of each panel row is zero.
template <Storage S>
WIDE void packRows(const Rows& m, size_t r0, size_t rows, size_t k0, size_t kc, float* ap) {
  for (size_t r = 0; r < rows; ++r) {
    __m512 scale = _mm512_setzero_ps(), zero = _mm512_setzero_ps();
    if constexpr (quantised(S)) {
      const size_t q = m.perRow ? r0 + r : 0;
      scale = _mm512_set1_ps(m.scale[q]);
      zero = _mm512_set1_ps(m.scaledZero[q]);
    }
    for (size_t kk = 0; kk < kc; kk += 16) {
      const __mmask16 mask = maskOf(kc - kk);
      __m512 v = load16<S>(m, r0 + r, k0 + kk, mask);
      if constexpr (quantised(S)) v = _mm512_maskz_fmsub_ps(mask, v, scale, zero);
      _mm512_store_ps(ap + r * KC + kk, v);
    }
  }
}

/// B panel [kc][NR] from float32 rows k0 ... k0 + kc of x (row stride ld),
/// columns c0 ... c0 + cols (zero past them).
WIDE void packColumns(const float* x, size_t ld, size_t c0, size_t cols, size_t k0, size_t kc, float* bp) {
  const __mmask16 m0 = maskOf(cols), m1 = cols > 16 ? maskOf(cols - 16) : 0;
  for (size_t k = 0; k < kc; ++k) {
    const float* src = x + (k0 + k) * ld + c0;
    _mm512_store_ps(bp + k * NR, _mm512_maskz_loadu_ps(m0, src));
    _mm512_store_ps(bp + k * NR + 16, _mm512_maskz_loadu_ps(m1, src + 16));
  }
}

/// One output tile: c [R][NR] (row stride ldc, columns masked by m0, m1) =
/// a [R][KC] * b [kc][NR] over kc terms, plus what c holds (`accumulate`)
/// or plus a bias: per column (biasColumns, NR values) or per row (biasRows).
template <int R>
WIDE void tile(size_t kc, const float* a, const float* b, float* c, size_t ldc, __mmask16 m0, __mmask16 m1, bool accumulate,
               const float* biasColumns, const float* biasRows) {
  __m512 c0[R], c1[R];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) c0[r] = c1[r] = _mm512_setzero_ps();
  for (size_t k = 0; k < kc; ++k) {
    const __m512 b0 = _mm512_load_ps(b + k * NR), b1 = _mm512_load_ps(b + k * NR + 16);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[r * KC + k]);
      c0[r] = _mm512_fmadd_ps(av, b0, c0[r]);
      c1[r] = _mm512_fmadd_ps(av, b1, c1[r]);
    }
  }
  __m512 bc0 = _mm512_setzero_ps(), bc1 = _mm512_setzero_ps();
  if (!accumulate && biasColumns) {
    bc0 = _mm512_maskz_loadu_ps(m0, biasColumns);
    bc1 = _mm512_maskz_loadu_ps(m1, biasColumns + 16);
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    float* row = c + r * ldc;
    __m512 v0 = c0[r], v1 = c1[r];
    if (accumulate) {
      v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(m0, row));
      v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(m1, row + 16));
    } else {
      v0 = _mm512_add_ps(v0, bc0);
      v1 = _mm512_add_ps(v1, bc1);
      if (biasRows) {
        v0 = _mm512_add_ps(v0, _mm512_set1_ps(biasRows[r]));
        v1 = _mm512_add_ps(v1, _mm512_set1_ps(biasRows[r]));
      }
    }
    _mm512_mask_storeu_ps(row, m0, v0);
    _mm512_mask_storeu_ps(row + 16, m1, v1);
  }
}

using TileKernel = void (*)(size_t, const float*, const float*, float*, size_t, __mmask16, __mmask16, bool, const float*,
                            const float*);
constexpr TileKernel kTiles[MR + 1] = {nullptr,  tile<1>, tile<2>, tile<3>,  tile<4>,  tile<5>, tile<6>,
                                       tile<7>,  tile<8>, tile<9>, tile<10>, tile<11>, tile<12>};

/// y[i * ldyRow + r * ldyOut] = x_i . W_r (+ bias[r]) for activation rows
/// i < m (x row stride ldx) and weight rows r0 <= r < r1: products with very
/// few activation rows, read straight from the stored weights.
template <Storage S, int M>
WIDE void dots(const Rows& w, size_t k, const float* x, size_t ldx, size_t r0, size_t r1, const float* bias, float* y,
               size_t ldyRow, size_t ldyOut) {
  for (size_t r = r0; r < r1; r += 4) {
    const size_t nr = std::min<size_t>(4, r1 - r);
    size_t row[4];
    for (size_t j = 0; j < 4; ++j) row[j] = r + std::min(j, nr - 1);  // a short group repeats its last row
    __m512 acc[M][4];
#pragma GCC unroll 16
    for (int i = 0; i < M; ++i)
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) acc[i][j] = _mm512_setzero_ps();
    const char* rowBytes[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) rowBytes[j] = static_cast<const char*>(w.data) + row[j] * w.ld * elementBytes(S);
    for (size_t kk = 0; kk < k; kk += 16) {
      const __mmask16 mask = maskOf(k - kk);
      __m512 wv[4];
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) {
        // Four streams at once are more than the hardware prefetcher
        // keeps ahead of; the rows come from memory once per product.
        __builtin_prefetch(rowBytes[j] + (kk + 512) * elementBytes(S), 0, 0);
        wv[j] = load16<S>(w, row[j], kk, mask);
      }
#pragma GCC unroll 4
      for (int i = 0; i < M; ++i) {
        const __m512 xv = _mm512_maskz_loadu_ps(mask, x + i * ldx + kk);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) acc[i][j] = _mm512_fmadd_ps(xv, wv[j], acc[i][j]);
      }
    }
    // Quantised: sum x (q - z) s = s * sum x q - z s * sum x.
    float xsum[M] = {};
    if constexpr (quantised(S))
      for (int i = 0; i < M; ++i) {
        __m512 s = _mm512_setzero_ps();
        for (size_t kk = 0; kk < k; kk += 16) s = _mm512_add_ps(s, _mm512_maskz_loadu_ps(maskOf(k - kk), x + i * ldx + kk));
        xsum[i] = _mm512_reduce_add_ps(s);
      }
    for (size_t j = 0; j < nr; ++j)
      for (int i = 0; i < M; ++i) {
        float v = _mm512_reduce_add_ps(acc[i][j]);
        if constexpr (quantised(S)) {
          const size_t q = w.perRow ? r + j : 0;
          v = v * w.scale[q] - w.scaledZero[q] * xsum[i];
        }
        if (bias) v += bias[r + j];
        y[i * ldyRow + (r + j) * ldyOut] = v;
      }
  }
}

template <Storage S>
WIDE void dotsAny(const Rows& w, size_t k, const float* x, size_t ldx, size_t m, size_t r0, size_t r1, const float* bias,
                  float* y, size_t ldyRow, size_t ldyOut) {
  for (size_t i = 0; i < m; i += 4) {
    const float* xi = x + i * ldx;
    float* yi = y + i * ldyRow;
    switch (std::min<size_t>(4, m - i)) {
      case 1: dots<S, 1>(w, k, xi, ldx, r0, r1, bias, yi, ldyRow, ldyOut); break;
      case 2: dots<S, 2>(w, k, xi, ldx, r0, r1, bias, yi, ldyRow, ldyOut); break;
      case 3: dots<S, 3>(w, k, xi, ldx, r0, r1, bias, yi, ldyRow, ldyOut); break;
      default: dots<S, 4>(w, k, xi, ldx, r0, r1, bias, yi, ldyRow, ldyOut); break;
    }
  }
}

/// Dot products over weight rows in chunks on the allowed threads.
template <Storage S>
void dotProducts(const Rows& w, size_t n, size_t k, const float* x, size_t ldx, size_t m, const float* bias, float* y,
                 size_t ldyRow, size_t ldyOut) {
  constexpr size_t chunk = 64;
  parallelForEach((n + chunk - 1) / chunk, [&](size_t c) {
    dotsAny<S>(w, k, x, ldx, m, c * chunk, std::min(n, (c + 1) * chunk), bias, y, ldyRow, ldyOut);
  });
}

// y = x * Wᵀ (+ bias).
template <Storage S>
void multiplyRows(const Rows& w, size_t n, size_t k, const float* x, size_t m, const float* bias, float* y) {
  if (m < kDotBelow) {
    dotProducts<S>(w, n, k, x, k, m, bias, y, n, 1);
    return;
  }
  const size_t kBlocks = (k + KC - 1) / KC, mPanels = (m + MR - 1) / MR;
  // The activations in A panels, once, shared by the threads.
  thread_local Scratch activations;
  float* ap = activations.get(kBlocks * mPanels * MR * KC);
  const Rows xr{x, k, nullptr, nullptr, false};
  parallelForEach(kBlocks * mPanels, [&](size_t i) {
    const size_t kb = i / mPanels, mp = i % mPanels;
    packRows<Storage::float32>(xr, mp * MR, std::min(MR, m - mp * MR), kb * KC, std::min(KC, k - kb * KC),
                               ap + i * MR * KC);
  });
  parallelForEach((n + NC - 1) / NC, [&](size_t chunk) {
    thread_local Scratch panels;
    float* bp = panels.get(NC / NR * KC * NR);
    const size_t n0 = chunk * NC, nv = std::min(NC, n - n0);
    const size_t nPanels = (nv + NR - 1) / NR;
    prefetchRows<S>(w, n0, nv, 0, std::min(KC, k));
    for (size_t kb = 0; kb < kBlocks; ++kb) {
      const size_t k0 = kb * KC, kc = std::min(KC, k - k0);
      if (kb + 1 < kBlocks) prefetchRows<S>(w, n0, nv, k0 + KC, std::min(KC, k - k0 - KC));
      for (size_t p = 0; p < nPanels; ++p)
        packRowsAsColumns<S>(w, n0 + p * NR, std::min(NR, nv - p * NR), k0, kc, bp + p * KC * NR);
      for (size_t mp = 0; mp < mPanels; ++mp) {
        const size_t rows = std::min(MR, m - mp * MR);
        const float* a = ap + (kb * mPanels + mp) * MR * KC;
        for (size_t p = 0; p < nPanels; ++p) {
          const size_t cols = std::min(NR, nv - p * NR);
          const size_t col = n0 + p * NR;
          kTiles[rows](kc, a, bp + p * KC * NR, y + mp * MR * n + col, n, maskOf(cols), cols > 16 ? maskOf(cols - 16) : 0,
                       kb > 0, bias ? bias + col : nullptr, nullptr);
        }
      }
    }
  });
}

// y = W * x (+ bias per row).
template <Storage S>
void multiplyColumnsOf(const Rows& w, size_t n, size_t k, const float* x, size_t cols, const float* bias, float* y) {
  if (cols < kDotBelow) {
    // The few columns of x as rows.
    std::vector<float> xt(cols * k);
    for (size_t c = 0; c < cols; ++c)
      for (size_t i = 0; i < k; ++i) xt[c * k + i] = x[i * cols + c];
    dotProducts<S>(w, n, k, xt.data(), k, cols, bias, y, 1, cols);
    return;
  }
  const size_t kBlocks = (k + KC - 1) / KC, cPanels = (cols + NR - 1) / NR;
  thread_local Scratch activations;
  float* bps = activations.get(kBlocks * cPanels * KC * NR);
  parallelForEach(kBlocks * cPanels, [&](size_t i) {
    const size_t kb = i / cPanels, cp = i % cPanels;
    packColumns(x, cols, cp * NR, std::min(NR, cols - cp * NR), kb * KC, std::min(KC, k - kb * KC), bps + i * KC * NR);
  });
  constexpr size_t rowsPerChunk = 2 * MR;
  parallelForEach((n + rowsPerChunk - 1) / rowsPerChunk, [&](size_t chunk) {
    thread_local Scratch panel;
    float* ap = panel.get(MR * KC);
    const size_t chunkEnd = std::min(n, (chunk + 1) * rowsPerChunk);
    prefetchRows<S>(w, chunk * rowsPerChunk, chunkEnd - chunk * rowsPerChunk, 0, std::min(KC, k));
    for (size_t r0 = chunk * rowsPerChunk; r0 < chunkEnd; r0 += MR) {
      const size_t rows = std::min(MR, chunkEnd - r0);
      for (size_t kb = 0; kb < kBlocks; ++kb) {
        const size_t k0 = kb * KC, kc = std::min(KC, k - k0);
        // The next block of these rows, or the first of the next rows.
        if (kb + 1 < kBlocks) prefetchRows<S>(w, r0, rows, k0 + KC, std::min(KC, k - k0 - KC));
        else if (r0 + MR < chunkEnd) prefetchRows<S>(w, r0 + MR, std::min(MR, chunkEnd - r0 - MR), 0, std::min(KC, k));
        packRows<S>(w, r0, rows, k0, kc, ap);
        for (size_t cp = 0; cp < cPanels; ++cp) {
          const size_t cv = std::min(NR, cols - cp * NR);
          kTiles[rows](kc, ap, bps + (kb * cPanels + cp) * KC * NR, y + r0 * cols + cp * NR, cols, maskOf(cv),
                       cv > 16 ? maskOf(cv - 16) : 0, kb > 0, nullptr, bias ? bias + r0 : nullptr);
        }
      }
    }
  });
}

template <typename F>
void dispatch(Storage s, F&& f) {
  switch (s) {
    case Storage::float32: f(std::integral_constant<Storage, Storage::float32>{}); break;
    case Storage::float16: f(std::integral_constant<Storage, Storage::float16>{}); break;
    case Storage::int8: f(std::integral_constant<Storage, Storage::int8>{}); break;
    case Storage::uint8: f(std::integral_constant<Storage, Storage::uint8>{}); break;
  }
}

}  // namespace

#pragma GCC diagnostic pop
#undef WIDE

#endif  // PARLOWEN_WIDE_KERNELS

WeightMatrix::WeightMatrix(Storage storage, const void* data, size_t n, size_t k, std::shared_ptr<const void> keep,
                           std::vector<float> scale, std::vector<float> zeroPoint)
    : storage_(storage), data_(data), n_(n), k_(k), keep_(std::move(keep)) {
  if (!data && n * k > 0) throw std::invalid_argument("weight matrix: no data");
  if (storage == Storage::int8 || storage == Storage::uint8) {
    if (scale.size() != 1 && scale.size() != n) throw std::invalid_argument("weight matrix: one scale or one per row");
    if (!zeroPoint.empty() && zeroPoint.size() != 1 && zeroPoint.size() != n)
      throw std::invalid_argument("weight matrix: one zero point or one per row");
    const size_t count = std::max(scale.size(), zeroPoint.size());
    scale_.resize(count);
    scaledZero_.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const float s = scale[scale.size() == 1 ? 0 : i];
      const float z = zeroPoint.empty() ? 0.0f : zeroPoint[zeroPoint.size() == 1 ? 0 : i];
      scale_[i] = s;
      scaledZero_[i] = z * s;
    }
  }
}

float WeightMatrix::at(size_t r, size_t c) const {
  const size_t i = r * k_ + c;
  switch (storage_) {
    case Storage::float32: return static_cast<const float*>(data_)[i];
    case Storage::float16: return halfToFloat(static_cast<const uint16_t*>(data_)[i]);
    case Storage::int8:
    case Storage::uint8: {
      const float q = storage_ == Storage::int8 ? static_cast<float>(static_cast<const int8_t*>(data_)[i])
                                                : static_cast<float>(static_cast<const uint8_t*>(data_)[i]);
      const size_t p = scale_.size() == 1 ? 0 : r;
      return q * scale_[p] - scaledZero_[p];
    }
  }
  return 0.0f;
}

namespace {
// No kernels: the product element by element (never taken where `available`
// is checked first; kept so that every build computes the right thing).
void plainRows(const WeightMatrix& w, const float* x, size_t m, const float* bias, float* y, size_t ldyRow, size_t ldyOut,
               size_t ldx, size_t ldxTerm) {
  for (size_t i = 0; i < m; ++i)
    for (size_t r = 0; r < w.outputs(); ++r) {
      double acc = bias ? bias[r] : 0.0;
      for (size_t c = 0; c < w.depth(); ++c) acc += double(x[i * ldx + c * ldxTerm]) * double(w.at(r, c));
      y[i * ldyRow + r * ldyOut] = static_cast<float>(acc);
    }
}
}  // namespace

void WeightMatrix::multiply(const float* x, size_t m, const float* bias, float* y) const {
  if (m == 0 || n_ == 0) return;
  if (k_ == 0) {
    for (size_t i = 0; i < m; ++i)
      for (size_t r = 0; r < n_; ++r) y[i * n_ + r] = bias ? bias[r] : 0.0f;
    return;
  }
#if PARLOWEN_WIDE_KERNELS
  if (available()) {
    const Rows w{data_, k_, scale_.data(), scaledZero_.data(), scale_.size() > 1};
    dispatch(storage_, [&](auto s) { multiplyRows<decltype(s)::value>(w, n_, k_, x, m, bias, y); });
    return;
  }
#endif
  plainRows(*this, x, m, bias, y, n_, 1, k_, 1);
}

void WeightMatrix::multiplyColumns(const float* x, size_t cols, const float* bias, float* y) const {
  if (cols == 0 || n_ == 0) return;
  if (k_ == 0) {
    for (size_t r = 0; r < n_; ++r) std::fill(y + r * cols, y + (r + 1) * cols, bias ? bias[r] : 0.0f);
    return;
  }
#if PARLOWEN_WIDE_KERNELS
  if (available()) {
    const Rows w{data_, k_, scale_.data(), scaledZero_.data(), scale_.size() > 1};
    dispatch(storage_, [&](auto s) { multiplyColumnsOf<decltype(s)::value>(w, n_, k_, x, cols, bias, y); });
    return;
  }
#endif
  plainRows(*this, x, cols, bias, y, 1, cols, 1, cols);
}

bool WeightMatrix::available() {
#if PARLOWEN_WIDE_KERNELS
  static const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  return wide;
#else
  return false;
#endif
}

}  // namespace platform::dsp

/*
 * Refines an initial speaker clustering by variational Bayes over PLDA-projected features, and
 * re-clusters with k-means when the resulting speaker count breaks requested bounds. refine turns
 * the initial labels into a one-hot frame-by-speaker responsibility matrix. runVBx smooths and
 * iterates that matrix, recording an evidence bound for each iteration, and the output takes the
 * most responsible speaker per frame as its hard label. refineWithConstraints runs refine first,
 * counts the speakers whose weight survived, and only then decides whether to replace labels and
 * centroids with a k-means partition of separate training embeddings. Matrices are flat row-major
 * arrays of doubles.
 */
#include "Sonavek/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Platform/DSP/DoubleVector.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace sonavek {

namespace {

namespace dsp = platform::dsp;

// gamma holds T rows of S speaker responsibilities, pi holds one weight per speaker, and elbos
// holds one bound per completed iteration.
struct VBxRun {
  std::vector<double> gamma;  // T x S
  std::vector<double> pi;
  std::vector<double> elbos;
};

bool positiveFinite(double v) { return v > 0 && std::isfinite(v); }

/// Softmax of `scale` times the row, or a uniform row when the exponent sum
/// is degenerate. `scratch` holds at least `count` values.
void softmaxRow(double* row, size_t count, double scale, double* scratch) {
  // Subtracting the maximum keeps exp from overflowing. With refine's scale 7, a one-hot row (1,
  // 0) becomes (7, 0), then (0, −7), then about (1, 0.00091), normalised to about (0.99909,
  // 0.00091).
  dsp::scale(row, scale, scratch, count);
  const double m = dsp::maximum(scratch, count);
  dsp::addScalar(scratch, -m, scratch, count);
  dsp::exp(scratch, scratch, count);
  const double s = dsp::sum(scratch, count);
  if (positiveFinite(s))
    dsp::scale(scratch, 1.0 / s, row, count);
  else
    std::fill(row, row + count, 1.0 / double(count));
}

void checkRange(size_t value, const char* what) {
  // Each size is bounded by the int32 maximum before it reaches the matrix routines.
  if (value > size_t(std::numeric_limits<int32_t>::max()))
    throw ASRError::processingFailed(std::string(what) + " exceeds supported range");
}

VBxRun runVBx(const std::vector<double>& X, size_t T, size_t D, const std::vector<double>& phi,
              std::vector<double> gamma, size_t S, int64_t maxIterations, double epsilon, double Fa, double Fb,
              double initSmoothing) {
  checkRange(T, "VBx frame count");
  checkRange(S, "VBx speaker count");
  checkRange(D, "VBx feature dimension");

  std::vector<double> row(S);
  // A negative smoothing skips the softmax and keeps the rows as given.
  if (initSmoothing >= 0)
    for (size_t t = 0; t < T; ++t) softmaxRow(&gamma[t * S], S, initSmoothing, row.data());
  // Rows that sum to zero, such as frames without an initial label, become uniform.
  for (size_t t = 0; t < T; ++t) {
    double* g = &gamma[t * S];
    const double s = dsp::sum(g, S);
    if (positiveFinite(s))
      dsp::scale(g, 1.0 / s, g, S);
    else
      std::fill(g, g + S, 1.0 / double(S));
  }
  std::vector<double> pi(S, 1.0 / double(S));

  std::vector<double> phiC(D), sqrtPhi(D);
  for (size_t d = 0; d < D; ++d) {
    // Floors each variance at 1e-12 so the square root and later reciprocals stay finite.
    phiC[d] = phi[d] <= 1e-12 ? 1e-12 : phi[d];
    sqrtPhi[d] = std::sqrt(phiC[d]);
  }
  std::vector<double> rho(T * D), G(T);
  constexpr double kLog2Pi = 1.8378770664093453;
  for (size_t t = 0; t < T; ++t) {
    const double* x = &X[t * D];
    for (size_t d = 0; d < D; ++d) rho[t * D + d] = x[d] * sqrtPhi[d];
    // G is the per-frame term that does not depend on the speaker: −½(D·log 2π + ‖x‖²).
    G[t] = -0.5 * (double(D) * kLog2Pi + dsp::sumOfSquares(x, D));
  }
  // A zero limit returns the smoothed, normalised responsibilities with uniform weights and no
  // bounds.
  if (maxIterations == 0) return {std::move(gamma), std::move(pi), {}};

  // Everything an iteration needs, allocated once.
  const double ratio = Fa / Fb;
  std::vector<double> ones(T, 1.0), N(S), invL(S * D), alpha(S * D), q(S), logp(T * S), lpi(S);
  std::vector<double> elbos;
  elbos.reserve(size_t(std::max<int64_t>(maxIterations, 0)));
  double previous = 0;
  for (int64_t ii = 0;; ++ii) {
    // N[s] is the column sum of gamma, the soft frame count of speaker s, taken before gamma is
    // updated.
    dsp::dgemv(true, T, S, 1.0, gamma.data(), S, ones.data(), 0.0, N.data());
    for (size_t s = 0; s < S; ++s)
      for (size_t d = 0; d < D; ++d) {
        // invL = 1 / (1 + (Fa/Fb)·N[s]·phi[d]); with N = 10, phi = 0.5 and Fa/Fb = 1 this is 1/6.
        const double j = (ratio * N[s]) * phiC[d] + 1;
        invL[s * D + d] = j <= 1e-12 ? 1e12 : 1 / j;
      }
    dsp::dgemm(true, false, S, D, T, 1.0, gamma.data(), S, rho.data(), D, 0.0, alpha.data(), D);
    // alpha[s] is the responsibility-weighted sum of rho rows, shrunk by invL and scaled by Fa/Fb.
    for (size_t k = 0; k < S * D; ++k) alpha[k] = (alpha[k] * invL[k]) * ratio;
    for (size_t s = 0; s < S; ++s) {
      double acc = 0;
      for (size_t d = 0; d < D; ++d) {
        const double a = alpha[s * D + d];
        acc += (a * a + invL[s * D + d]) * phiC[d];
      }
      q[s] = acc;
    }
    // logp[t][s] starts as rho[t]·alpha[s]; the per-speaker and per-frame terms are added below.
    dsp::dgemm(false, true, T, S, D, 1.0, rho.data(), D, alpha.data(), D, 0.0, logp.data(), S);
    for (size_t t = 0; t < T; ++t)
      for (size_t s = 0; s < S; ++s) logp[t * S + s] = Fa * ((logp[t * S + s]) + (-0.5 * q[s]) + G[t]);
    // Weights are floored at 1e-8 so a vanished speaker gives a large negative log instead of
    // −infinity.
    for (size_t s = 0; s < S; ++s) lpi[s] = std::log(std::max(pi[s], 1e-8));

    double L = 0;
    // Each frame is a log-sum-exp over speakers: the shifted exponentials, normalised, are the new
    // responsibilities, and m + log(sum) adds that frame's log normaliser to L.
    for (size_t t = 0; t < T; ++t) {
      double* r = row.data();
      for (size_t s = 0; s < S; ++s) r[s] = logp[t * S + s] + lpi[s];
      const double m = dsp::maximum(r, S);
      dsp::addScalar(r, -m, r, S);
      dsp::exp(r, r, S);
      const double sum = dsp::sum(r, S);
      double* g = &gamma[t * S];
      if (positiveFinite(sum)) {
        dsp::scale(r, 1.0 / sum, g, S);
        L += m + std::log(sum);
      } else {
        std::fill(g, g + S, 1.0 / double(S));
        // An unusable sum leaves the frame uniform and adds only the shift.
        L += m;
      }
    }
    // The new weights are the column sums of the updated gamma, normalised to 1.
    dsp::dgemv(true, T, S, 1.0, gamma.data(), S, ones.data(), 0.0, pi.data());
    const double total = dsp::sum(pi.data(), S);
    if (positiveFinite(total))
      for (double& p : pi) p /= total;
    else
      std::fill(pi.begin(), pi.end(), 1.0 / double(S));

    double logInvL = 0, sumInvL = 0, sumAlpha2 = 0;
    for (size_t k = 0; k < S * D; ++k) {
      logInvL += std::log(invL[k]);
      sumInvL += invL[k];
      sumAlpha2 += alpha[k] * alpha[k];
    }
    // The bound adds Fb/2·Σ(log invL − invL − alpha² + 1) over all S·D entries to L.
    const double elbo = L + Fb * 0.5 * (logInvL - sumInvL - sumAlpha2 + double(S * D));
    elbos.push_back(elbo);
    // Convergence needs two bounds to compare, so at least two iterations run unless the limit is
    // 1; a negative limit never matches ii + 1.
    if ((ii >= 1 && std::fabs(elbo - previous) < epsilon) || ii + 1 == maxIterations) break;
    previous = elbo;
  }
  return {std::move(gamma), std::move(pi), std::move(elbos)};
}

}  // namespace

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi)
    : config(std::move(config)), psi(std::move(psi)) {}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<int64_t>& initialClusters) const {
  if (rhoFeatures.empty()) return {};
  const size_t T = rhoFeatures.size(), D = rhoFeatures[0].size();
  if (D == 0) {
    logger.error("VBx received empty feature vectors");
    return {};
  }
  auto interval = signposter.beginInterval("VBx Clustering Algorithm", signposter.makeExclusiveID());
  std::vector<double> phi = psi;
  // A psi of the wrong length is replaced by unit variances instead of failing.
  if (phi.size() != D) {
    logger.warning("PLDA psi dimension (" + std::to_string(psi.size()) + ") mismatches rho dimension (" +
                   std::to_string(D) + "); falling back to identity");
    phi.assign(D, 1.0);
  }
  std::map<int64_t, int64_t> histogram;
  for (int64_t label : initialClusters) ++histogram[label];
  // S is the number of distinct initial labels, and at least 1.
  const size_t S = std::max<size_t>(histogram.size(), 1);
  std::string pairs;
  for (const auto& [label, count] : histogram)
    pairs += (pairs.empty() ? "" : ", ") + std::to_string(label) + ": " + std::to_string(count);
  logger.debug("VBx warm start clusters: " + std::to_string(S) + " histogram: [" + pairs + "]");

  std::vector<double> X(T * D);
  for (size_t t = 0; t < T; ++t) std::copy_n(rhoFeatures[t].begin(), D, X.begin() + ptrdiff_t(t * D));
  std::vector<double> initialGamma(T * S, 0.0);
  if (!initialClusters.empty()) {
    for (size_t j = 0; j < std::min(T, initialClusters.size()); ++j)
      initialGamma[j * S + size_t(std::clamp<int64_t>(initialClusters[j], 0, int64_t(S) - 1))] = 1.0;
  } else {
    // Without initial labels S is 1, so every frame starts wholly on that one speaker.
    std::fill(initialGamma.begin(), initialGamma.end(), 1.0 / double(S));
  }

  VBxRun run;
  try {
    run = runVBx(X, T, D, phi, initialGamma, S, config.vbx.maxIterations, config.vbx.convergenceTolerance,
                 config.clustering.warmStartFa, config.clustering.warmStartFb, 7.0);
  } catch (const ASRError& error) {
    logger.error("VBx failed to prepare BLAS arguments: " + error.message());
    run = {std::move(initialGamma), std::vector<double>(S, 1.0 / double(S)), {}};
  }

  VBxOutput output;
  output.gamma.resize(T);
  std::vector<int64_t> labels(T, 0);
  for (size_t t = 0; t < T; ++t) {
    output.gamma[t].assign(run.gamma.begin() + ptrdiff_t(t * S), run.gamma.begin() + ptrdiff_t((t + 1) * S));
    const auto& g = output.gamma[t];
    // With fewer than two speakers the label stays 0.
    if (g.size() < 2) continue;
    size_t best = 0;
    for (size_t s = 1; s < g.size(); ++s)
      if (g[s] > g[best]) best = s;
    labels[t] = int64_t(best);
  }
  if (!run.pi.empty()) {
    const auto [low, high] = std::minmax_element(run.pi.begin(), run.pi.end());
    logger.debug("VBx mixture weights \u2013 min: " + platform::numtext::shortest(*low) +
                 ", max: " + platform::numtext::shortest(*high) + ", count: " + std::to_string(S));
  } else {
    logger.debug("VBx mixture weights unavailable");
  }
  output.pi = std::move(run.pi);
  output.hardClusters = {std::move(labels)};
  output.numClusters = int64_t(S);
  output.elbos = std::move(run.elbos);
  return output;
}

int64_t VBxClustering::keptSpeakerCount(const std::vector<double>& pi) {
  // NaN compares false: a weight that is not a number keeps no speaker.
  return static_cast<int64_t>(std::count_if(pi.begin(), pi.end(), [](double w) { return w > keptWeight; }));
}

VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints) const {
  VBxOutput output = refine(rhoFeatures, initialClusters);
  if (!constraints) return output;
  // The speakers VBx kept: a warm-start cluster whose weight it emptied
  // yields no centroid later, so counting it would let a request for exactly
  // N speakers come back with fewer.
  const int64_t K = output.pi.empty() ? output.numClusters : keptSpeakerCount(output.pi);
  // Example: K = 1 with bounds [2, 4] gives target 2, K = 6 gives 4, and K = 3 returns the VBx
  // output unchanged.
  int64_t target;
  if (K < constraints->minSpeakers)
    target = constraints->minSpeakers;
  else if (K > constraints->maxSpeakers)
    target = constraints->maxSpeakers;
  else
    return output;
  logger.info("Speaker count " + std::to_string(K) + " outside bounds [" + std::to_string(constraints->minSpeakers) +
              ", " + std::to_string(constraints->maxSpeakers) + "]; re-clustering to " + std::to_string(target));
  // Ten restarts of at most 100 iterations from seed 0, on the training embeddings. Their labels
  // and centroids replace VBx's, while gamma, pi and elbos stay from VBx.
  auto kmeans = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, target, 100, 10, 0);
  output.hardClusters = {std::move(kmeans.clusters)};
  output.centroids = std::move(kmeans.centroids);
  output.numClusters = target;
  output.wasAdjusted = true;
  output.originalClusterCount = K;
  return output;
}

}  // namespace sonavek

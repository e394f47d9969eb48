/*
 * Checks VBxClustering::refine against referenceVBx, which redoes the same update one value at a
 * time. The update builds warm-start responsibilities from labels, then per-speaker posterior
 * variances and means, responsibilities by log-sum-exp, mixture weights, and an ELBO with a
 * stopping tolerance. Further tests cover empty input, label clamping, zero iterations and the
 * psi-length fallback. They also cover speaker-count constraints, which re-cluster embeddings with
 * KMeans, and keptSpeakerCount's weight threshold. speakers() builds the shared data: three
 * speakers with a warm start that splits one of them.
 */
#include "Sonavek/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include "Sonavek/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

using namespace sonavek;
using platform::system::LogType;
using Rows = std::vector<std::vector<double>>;

namespace {

// The formulas one value at a time, in plain loops, for comparison.
struct Reference {
  // gamma is T by S responsibilities, pi holds S mixture weights, and elbos holds one value per
  // iteration run.
  Rows gamma;
  std::vector<double> pi, elbos;
};

// X needs at least one row, since its first row sets D. phi needs D entries. S is the number of
// speakers. Fa and Fb scale the likelihood and prior terms.
Reference referenceVBx(const Rows& X, const std::vector<int64_t>& labels, size_t S, const std::vector<double>& phi,
                       int64_t maxIterations, double tolerance, double Fa, double Fb) {
  const size_t T = X.size(), D = X[0].size();
  Rows gamma(T, std::vector<double>(S, 0.0));
  // One-hot start from the labels, clamped into [0, S-1]. Rows past the end of labels stay all
  // zero.
  for (size_t t = 0; t < T && t < labels.size(); ++t)
    gamma[t][size_t(std::clamp<int64_t>(labels[t], 0, int64_t(S) - 1))] = 1.0;
  // Softmax of 7 times each row. A one-hot row becomes e^7/(e^7 + S - 1): for S = 2 that is
  // 1096.6/1097.6 = 0.999089. An all-zero row becomes uniform 1/S.
  for (auto& row : gamma) {
    // Subtracting the row maximum m before exp keeps it from overflowing.
    double m = -INFINITY, s = 0;
    for (double v : row) m = std::max(m, 7.0 * v);
    for (double& v : row) s += (v = std::exp(7.0 * v - m));
    for (double& v : row) v /= s;
  }
  std::vector<double> pi(S, 1.0 / double(S));
  std::vector<double> phiC(D);
  // phi is floored at 1e-12 so that square roots and products stay defined for zero or negative
  // entries.
  for (size_t d = 0; d < D; ++d) phiC[d] = std::max(phi[d], 1e-12);
  Rows rho(T, std::vector<double>(D));
  std::vector<double> G(T);
  for (size_t t = 0; t < T; ++t) {
    double sq = 0;
    // rho is X scaled by sqrt(phi) per dimension, while sq is the squared norm of the unscaled
    // row.
    for (size_t d = 0; d < D; ++d) rho[t][d] = X[t][d] * std::sqrt(phiC[d]), sq += X[t][d] * X[t][d];
    // G[t] is the log density of X[t] under a D-dimensional standard normal. It does not depend on
    // the iteration, so it is computed once.
    G[t] = -0.5 * (double(D) * std::log(2 * M_PI) + sq);
  }
  std::vector<double> elbos;
  double previous = 0;
  // Each iteration does speaker statistics from the current gamma, then new gamma, then pi, then
  // the ELBO, in that order. pi and the ELBO read the new gamma, with invL and alpha from before
  // it.
  for (int64_t ii = 0; ii < maxIterations; ++ii) {
    Rows invL(S, std::vector<double>(D)), alpha(S, std::vector<double>(D));
    std::vector<double> q(S, 0.0);
    for (size_t s = 0; s < S; ++s) {
      double N = 0;
      // N is the soft count of frames assigned to speaker s.
      for (size_t t = 0; t < T; ++t) N += gamma[t][s];
      for (size_t d = 0; d < D; ++d) {
        // invL is the posterior variance per dimension and alpha the posterior mean. q gathers the
        // expected squared mean, weighted by phi, for the frame scores below.
        invL[s][d] = 1 / (Fa / Fb * N * phiC[d] + 1);
        double acc = 0;
        for (size_t t = 0; t < T; ++t) acc += gamma[t][s] * rho[t][d];
        alpha[s][d] = Fa / Fb * invL[s][d] * acc;
        q[s] += (alpha[s][d] * alpha[s][d] + invL[s][d]) * phiC[d];
      }
    }
    double L = 0;
    for (size_t t = 0; t < T; ++t) {
      std::vector<double> r(S);
      double m = -INFINITY, sum = 0;
      for (size_t s = 0; s < S; ++s) {
        double dot = 0;
        for (size_t d = 0; d < D; ++d) dot += rho[t][d] * alpha[s][d];
        // pi is floored at 1e-8, so a speaker emptied to weight 0 adds a large negative term
        // instead of -infinity.
        r[s] = Fa * (dot - 0.5 * q[s] + G[t]) + std::log(std::max(pi[s], 1e-8));
        m = std::max(m, r[s]);
      }
      for (double v : r) sum += std::exp(v - m);
      for (size_t s = 0; s < S; ++s) gamma[t][s] = std::exp(r[s] - m) / sum;
      // L sums each frame's log normaliser, m + log(sum).
      L += m + std::log(sum);
    }
    // New weights are the soft counts from the updated gamma, divided by their total.
    double total = 0;
    for (size_t s = 0; s < S; ++s) {
      pi[s] = 0;
      for (size_t t = 0; t < T; ++t) pi[s] += gamma[t][s];
      total += pi[s];
    }
    for (double& p : pi) p /= total;
    double prior = 0;
    for (size_t s = 0; s < S; ++s)
      for (size_t d = 0; d < D; ++d) prior += std::log(invL[s][d]) - invL[s][d] - alpha[s][d] * alpha[s][d] + 1;
    const double elbo = L + Fb * 0.5 * prior;
    elbos.push_back(elbo);
    // Stopping needs ii >= 1, because previous starts at 0. At least two ELBOs are recorded before
    // the tolerance can stop the loop.
    if (ii >= 1 && std::fabs(elbo - previous) < tolerance) break;
    previous = elbo;
  }
  return {gamma, pi, elbos};
}

// Three speakers in 16 dimensions, with a warm start that splits one of them.
struct Data {
  Rows features;
  std::vector<int64_t> labels;
  std::vector<double> psi;
};

// Frame t belongs to speaker t % 3. Speaker 2's even frames get label 3, so the warm start has
// four labels for three speakers.
Data speakers(size_t T, size_t D, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  Rows centres(3, std::vector<double>(D));
  for (auto& c : centres)
    for (double& v : c) v = 2 * normal(rng);
  Data data;
  for (size_t t = 0; t < T; ++t) {
    const size_t s = t % 3;
    std::vector<double> row = centres[s];
    for (double& v : row) v += normal(rng);
    data.features.push_back(row);
    data.labels.push_back(s == 2 && t % 2 == 0 ? 3 : int64_t(s));
  }
  // psi cycles through 0.5, 1.5, 2.5, 3.5, 4.5 across dimensions.
  for (size_t d = 0; d < D; ++d) data.psi.push_back(0.5 + double(d % 5));
  return data;
}

OfflineDiarizerConfig configWith(int64_t maxIterations) {
  OfflineDiarizerConfig config;
  config.vbx.maxIterations = maxIterations;
  return config;
}

}  // namespace

// The warm start uses labels 0 to 3, so S is 4. The reference is given 20 iterations, tolerance
// 1e-4 and factors 0.07 and 0.8, and the comparison only holds if a default config uses the same
// values. ELBOs are compared to a relative 1e-9.
TEST(VBxClusteringTest, MatchesThePlainFormulas) {
  const Data data = speakers(90, 16, 5);
  const OfflineDiarizerConfig config;
  const VBxClustering vbx(config, data.psi);
  const VBxOutput out = vbx.refine(data.features, data.labels);
  const Reference ref = referenceVBx(data.features, data.labels, 4, data.psi, 20, 1e-4, 0.07, 0.8);
  ASSERT_EQ(out.numClusters, 4);
  ASSERT_EQ(out.elbos.size(), ref.elbos.size());
  for (size_t i = 0; i < ref.elbos.size(); ++i) EXPECT_NEAR(out.elbos[i], ref.elbos[i], 1e-9 * std::fabs(ref.elbos[i]));
  for (size_t t = 0; t < ref.gamma.size(); ++t)
    for (size_t s = 0; s < 4; ++s) ASSERT_NEAR(out.gamma[t][s], ref.gamma[t][s], 1e-9);
  for (size_t s = 0; s < 4; ++s) EXPECT_NEAR(out.pi[s], ref.pi[s], 1e-12);
  ASSERT_EQ(out.hardClusters.size(), 1u);
  for (size_t t = 0; t < ref.gamma.size(); ++t) {
    const auto& g = ref.gamma[t];
    // hardClusters holds one row of argmax indices over gamma.
    EXPECT_EQ(out.hardClusters[0][t], std::max_element(g.begin(), g.end()) - g.begin());
  }
  EXPECT_TRUE(out.centroids.empty());
  EXPECT_FALSE(out.wasAdjusted);
  EXPECT_FALSE(out.originalClusterCount);
}

TEST(VBxClusteringTest, EmptyInputAndEmptyRows) {
  testkit::LogCapture logs;
  const VBxClustering vbx(OfflineDiarizerConfig(), {});
  // Empty input returns a default VBxOutput and logs no error.
  EXPECT_EQ(vbx.refine({}, {}), VBxOutput{});
  EXPECT_TRUE(logs.messages("OfflineVBx", LogType::error).empty());
  // Rows of zero length also return a default output, but they log one error.
  EXPECT_EQ(vbx.refine({{}, {}}, {0, 1}), VBxOutput{});
  EXPECT_EQ(logs.messages("OfflineVBx", LogType::error), std::vector<std::string>{"VBx received empty feature vectors"});
}

TEST(VBxClusteringTest, OneClusterAndLabelBeyondTheCount) {
  testkit::LogCapture logs;
  const Data data = speakers(12, 8, 2);
  const VBxClustering vbx(OfflineDiarizerConfig(), data.psi);
  // A single distinct label, 4, gives one cluster: the label is clamped to index 0 and every gamma
  // row is [1.0].
  const VBxOutput one = vbx.refine(data.features, std::vector<int64_t>(12, 4));
  EXPECT_EQ(one.numClusters, 1);
  EXPECT_EQ(one.pi, std::vector<double>{1.0});
  for (const auto& g : one.gamma) EXPECT_EQ(g, std::vector<double>{1.0});
  EXPECT_EQ(one.hardClusters, std::vector<std::vector<int64_t>>{std::vector<int64_t>(12, 0)});
  // Nothing changes between iterations: equal ELBOs stop after two.
  ASSERT_EQ(one.elbos.size(), 2u);
  // With one speaker gamma cannot change, so the second ELBO equals the first and the tolerance
  // stops the loop there.
  EXPECT_EQ(one.elbos[0], one.elbos[1]);
  const auto debug = logs.messages("OfflineVBx", LogType::debug);
  // The histogram reports the raw label, 4, before clamping.
  EXPECT_NE(std::find(debug.begin(), debug.end(), "VBx warm start clusters: 1 histogram: [4: 12]"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "VBx mixture weights \u2013 min: 1.0, max: 1.0, count: 1"), debug.end());

  // Labels {0, 5}: two clusters, 5 read as 1.
  const VBxClustering none(configWith(0), data.psi);
  // Labels 0 and 5 are two distinct labels, so S is 2 and label 5 is clamped to index 1.
  std::vector<int64_t> labels(12, 0);
  for (size_t i = 6; i < 12; ++i) labels[i] = 5;
  const VBxOutput two = none.refine(data.features, labels);
  EXPECT_EQ(two.numClusters, 2);
  // With configWith(0), no update runs, so hard labels come straight from the smoothed warm start.
  EXPECT_EQ(two.hardClusters[0], (std::vector<int64_t>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));
}

// Zero iterations leave pi uniform and gamma at the softmax of 7 times the one-hot rows, as traced
// in referenceVBx.
TEST(VBxClusteringTest, NoIterationsGiveSmoothedStartAndUniformWeights) {
  const Data data = speakers(6, 4, 3);
  const VBxClustering vbx(configWith(0), data.psi);
  const VBxOutput out = vbx.refine(data.features, {0, 1, 1, 0, 1, 0});
  EXPECT_TRUE(out.elbos.empty());
  EXPECT_EQ(out.pi, (std::vector<double>{0.5, 0.5}));
  EXPECT_NEAR(out.gamma[0][0], 0.999089, 1e-6);
  EXPECT_NEAR(out.gamma[0][1], 0.000911, 1e-6);
  EXPECT_NEAR(out.gamma[1][1], 0.999089, 1e-6);
  EXPECT_EQ(out.hardClusters[0], (std::vector<int64_t>{0, 1, 1, 0, 1, 0}));
  // Rows beyond the last label start uniform.
  const VBxOutput shortLabels = vbx.refine(data.features, {0, 1});
  // Rows 2 to 5 have no label, so they start all zero and the softmax makes them 0.5 each.
  EXPECT_EQ(shortLabels.gamma[5], (std::vector<double>{0.5, 0.5}));
  // No labels at all: uniform rows, one cluster.
  EXPECT_EQ(vbx.refine(data.features, {}).gamma[2], std::vector<double>{1.0});
}

// psi of length 3 against 6-dimensional rows logs an error and uses all ones, so the output equals
// a run given six ones explicitly.
TEST(VBxClusteringTest, PsiOfTheWrongLengthFallsBackToIdentity) {
  testkit::LogCapture logs;
  const Data data = speakers(30, 6, 4);
  const VBxOutput out = VBxClustering(OfflineDiarizerConfig(), {1, 2, 3}).refine(data.features, data.labels);
  EXPECT_EQ(logs.messages("OfflineVBx", LogType::error),
            std::vector<std::string>{"PLDA psi dimension (3) mismatches rho dimension (6); falling back to identity"});
  const VBxOutput identity =
      VBxClustering(OfflineDiarizerConfig(), std::vector<double>(6, 1.0)).refine(data.features, data.labels);
  EXPECT_EQ(out, identity);
}

TEST(VBxClusteringTest, ConstraintsCompareTheSpeakersVBxKeeps) {
  const Data data = speakers(60, 8, 6);
  Rows embeddings;
  std::mt19937_64 rng(1);
  std::normal_distribution<double> normal;
  // Embeddings are 32-dimensional, near the axis t % 3 with noise 0.05, so KMeans can separate
  // three groups.
  for (size_t t = 0; t < 60; ++t) {
    std::vector<double> e(32, 0.0);
    e[t % 3] = 1;
    for (double& v : e) v += 0.05 * normal(rng);
    embeddings.push_back(e);
  }
  const VBxClustering vbx(OfflineDiarizerConfig(), data.psi);
  std::vector<int64_t> three(60);
  for (size_t t = 0; t < 60; ++t) three[t] = int64_t(t % 3);
  const VBxOutput plain = vbx.refine(data.features, three);

  // Bounds that hold S: exactly refine's output.
  EXPECT_EQ(vbx.refineWithConstraints(data.features, embeddings, three, SpeakerCountConstraints{std::nullopt, 2, 4}),
            plain);
  // No constraints at all also return refine's output unchanged.
  EXPECT_EQ(vbx.refineWithConstraints(data.features, embeddings, three, std::nullopt), plain);

  // Three warm-start clusters, at most two wanted.
  testkit::LogCapture logs;
  // Three clusters against a maximum of 2 re-cluster the embeddings to 2. hardClusters and
  // centroids come from KMeans with 10 restarts and seed 0, while gamma, pi and elbos stay those
  // of VBx.
  const VBxOutput adjusted =
      vbx.refineWithConstraints(data.features, embeddings, three, SpeakerCountConstraints{std::nullopt, 1, 2});
  EXPECT_EQ(logs.messages("OfflineVBx", LogType::info),
            std::vector<std::string>{"Speaker count 3 outside bounds [1, 2]; re-clustering to 2"});
  const auto kmeans = KMeansClustering::clusterWithCentroidsNInit(embeddings, 2, 100, 10, 0);
  EXPECT_TRUE(adjusted.wasAdjusted);
  EXPECT_EQ(adjusted.originalClusterCount, 3);
  EXPECT_EQ(adjusted.numClusters, 2);
  EXPECT_EQ(adjusted.hardClusters, std::vector<std::vector<int64_t>>{kmeans.clusters});
  EXPECT_EQ(adjusted.centroids, kmeans.centroids);
  EXPECT_EQ(adjusted.gamma, plain.gamma);
  EXPECT_EQ(adjusted.pi, plain.pi);
  EXPECT_EQ(adjusted.elbos, plain.elbos);

  // Exactly three wanted, from four warm-start clusters of which VBx keeps
  // three: within the bounds, so the output is refine's.
  std::vector<int64_t> four = three;
  four[0] = 3;
  const VBxOutput fourPlain = vbx.refine(data.features, four);
  ASSERT_EQ(fourPlain.numClusters, 4);
  // Of the four weights, one falls under the kept threshold, so three speakers count against the
  // bounds.
  ASSERT_EQ(VBxClustering::keptSpeakerCount(fourPlain.pi), 3);
  EXPECT_EQ(vbx.refineWithConstraints(data.features, embeddings, four, SpeakerCountConstraints{3, 3, 3}), fourPlain);
  // The same four with at most two wanted: the kept three are reported.
  const VBxOutput fewer =
      vbx.refineWithConstraints(data.features, embeddings, four, SpeakerCountConstraints{std::nullopt, 1, 2});
  EXPECT_TRUE(fewer.wasAdjusted);
  // originalClusterCount reports the three kept speakers, not the four clusters.
  EXPECT_EQ(fewer.originalClusterCount, 3);
  EXPECT_EQ(fewer.numClusters, 2);
  // Two warm-start clusters with a minimum of three: up to three.
  std::vector<int64_t> two(60);
  for (size_t t = 0; t < 60; ++t) two[t] = int64_t(t % 2);
  // Two clusters under a minimum of 3 are re-clustered up to that minimum.
  const VBxOutput raised =
      vbx.refineWithConstraints(data.features, embeddings, two, SpeakerCountConstraints{std::nullopt, 3, 5});
  EXPECT_EQ(raised.numClusters, 3);
  EXPECT_EQ(raised.originalClusterCount, 2);

  // Exactly three wanted and three warm-start clusters, one of them a
  // spurious split of a speaker that VBx empties: two speakers kept, so the
  // training embeddings are re-clustered to three.
  const Data pair = speakers(60, 8, 9);
  std::vector<int64_t> split(60);
  // Speakers 0 and 2 share label 0, and speaker 1 gets label 1.
  for (size_t t = 0; t < 60; ++t) split[t] = t % 3 == 2 ? 0 : int64_t(t % 3);
  // Every fourth frame labelled 0 moves to label 2, making a spurious third cluster taken from two
  // speakers.
  for (size_t t = 0; t < 60; t += 4) split[t] = split[t] == 0 ? 2 : split[t];
  const VBxOutput splitPlain = vbx.refine(pair.features, split);
  ASSERT_EQ(splitPlain.numClusters, 3);
  ASSERT_EQ(VBxClustering::keptSpeakerCount(splitPlain.pi), 2);
  testkit::LogCapture exactLogs;
  // VBx keeps only two speakers, below the exact count of 3, so the embeddings are re-clustered to
  // three.
  const VBxOutput kept = vbx.refineWithConstraints(pair.features, embeddings, split, SpeakerCountConstraints{3, 3, 3});
  EXPECT_EQ(exactLogs.messages("OfflineVBx", LogType::info),
            std::vector<std::string>{"Speaker count 2 outside bounds [3, 3]; re-clustering to 3"});
  EXPECT_TRUE(kept.wasAdjusted);
  EXPECT_EQ(kept.originalClusterCount, 2);
  EXPECT_EQ(kept.numClusters, 3);
  EXPECT_EQ(kept.centroids.size(), 3u);
  // All three labels must actually be used, not merely reported.
  std::set<int64_t> used(kept.hardClusters[0].begin(), kept.hardClusters[0].end());
  EXPECT_EQ(used.size(), 3u);
}

// Weights of 1e-7 and below (0, 4e-12, 4e-8) are not counted, 2e-7 is counted, and NaN is not
// counted.
TEST(VBxClusteringTest, KeptSpeakersAreThoseWithWeightAboveTheThreshold) {
  const std::vector<std::pair<std::vector<double>, int64_t>> cases = {
      {{}, 0},
      {{1.0}, 1},
      {{0.6, 0.0, 4e-8, 0.4}, 2},
      {{0.5, 0.5, 4e-12}, 2},
      {{1e-7, 2e-7}, 1},
      {{std::nan(""), 1.0}, 1},
  };
  for (const auto& [pi, kept] : cases) EXPECT_EQ(VBxClustering::keptSpeakerCount(pi), kept) << pi.size();
}

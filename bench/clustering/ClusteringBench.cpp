// Speaker clustering beside its Python peers on the same data.
//
//   bench_clustering WORK_DIR [linkage] [kmeans] [vbx]
//
// linkage: fastcluster_compute_centroid_linkage on n x 256 standard-normal
//   doubles (n = 500, 2000, 5000) beside scipy's linkage(X, "centroid"): the
//   call's time on one thread and on all usable threads, peak memory, and the
//   trees compared as sets of merges (each merge's two clusters as sets of
//   input rows, its size, its distance within 1e-9 relative).
// kmeans: clusterWithCentroidsNInit(k = 8, 100 iterations, 10 restarts) on
//   5000 x 128 and 5000 x 256 beside scikit-learn's KMeans(8, n_init=10):
//   time, iterations of the winning run and inertia.
// vbx: VBx on 2000 x 128 features with 10 warm-start clusters: time per
//   iteration and allocations per iteration.
#include "bench/Progress.hpp"
#include "FastClusterWrapper/FastClusterWrapper.h"
#include "Sonavek/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Sonavek/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// Counting allocations replaces the global operator new with malloc, which
// GCC then reports as mismatched with the free in operator delete; and its
// flow analysis reports the configuration's optional text as
// maybe-uninitialized in the VBx lambda, where it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

// Counts every allocation through the replaced operator new; relaxed order is enough because only
// differences of totals are read.
std::atomic<long> allocations{0};

}  // namespace

// Replaces the global allocator so benchVBx can count allocations; a zero-byte request asks malloc
// for one byte, so each call gets its own non-null pointer.
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms free with free(), pairing with the malloc in operator new above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<double>>;
namespace fs = std::filesystem;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The same seed always gives the same values, which is how each size and width gets reproducible
// data.
std::vector<double> standardNormal(size_t n, size_t dim, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> x(n * dim);
  for (double& v : x) v = normal(rng);
  return x;
}

// Raw native doubles with no header; the peer is told n and dim on its command line so it can
// shape the matrix.
void writeDoubles(const fs::path& path, const std::vector<double>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(double)));
}

std::vector<double> readDoubles(const fs::path& path) {
  // Opening at the end makes tellg the file size, which fixes how many doubles are read back.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto size = size_t(in.tellg());
  std::vector<double> values(size / sizeof(double));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()), std::streamsize(values.size() * sizeof(double)));
  return values;
}

/// The usable processors and a scope that narrows them to the first one.
cpu_set_t usable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread; the set it returns both counts the usable processors and is
  // what OneProcessor restores.
  sched_getaffinity(0, sizeof set, &set);
  return set;
}

int usableCount() {
  cpu_set_t set = usable();
  return CPU_COUNT(&set);
}

class OneProcessor {
 public:
  // Pins the calling thread to the lowest-numbered usable processor for the scope's lifetime and
  // restores the saved set on destruction. Threads and processes started inside the scope inherit
  // the narrowed set.
  OneProcessor() : saved_(usable()) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    sched_setaffinity(0, sizeof one, &one);
  }
  ~OneProcessor() { sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

/// Resets the peak resident size, so that the next reading is the call's.
void resetPeak() {
  // Writing "5" to clear_refs resets VmHWM to the current resident size, so the next peakMiB
  // reading is the peak since this call.
  std::ofstream("/proc/self/clear_refs") << "5";
}

double peakMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Runs the Python peer through the shell with each argument in single quotes and returns
// everything it printed; a nonzero exit clears the output, so the caller's parse leaves its zeros.
std::string runPeer(const std::vector<std::string>& args) {
  std::string command = "/usr/bin/python3 " PARLOWEN_CLUSTERING_PEER;
  for (const auto& a : args) command += " '" + a + "'";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    if (pclose(pipe) != 0) output.clear();
  }
  return output;
}

// --- linkage ----------------------------------------------------------------

struct MergeKey {
  uint64_t a, b;
  // Keys are stored with a <= b, so this ordering compares unordered pairs of clusters.
  bool operator<(const MergeKey& o) const { return a != o.a ? a < o.a : b < o.b; }
};

struct Merge {
  double distance, size;
  size_t step;
};

/// Every merge of a tree keyed by its two clusters as sets of rows (each set
/// a sum of random 64-bit tags of its rows).
std::map<MergeKey, Merge> merges(const std::vector<double>& Z, size_t n, const std::vector<uint64_t>& tags) {
  // Slots 0..n-1 hold the leaves' tags and slot n+t the cluster made by merge t; each Z row is 4
  // doubles: the two merged cluster ids, the distance and the new cluster's size. For n = 3,
  // merging 0 and 1 sets slot 3 to tag0 + tag1, and the next merge joins slot 3 with slot 2.
  std::vector<uint64_t> set(2 * n - 1);
  for (size_t i = 0; i < n; ++i) set[i] = tags[i];
  std::map<MergeKey, Merge> out;
  for (size_t t = 0; t + 1 < n; ++t) {
    const auto a = set[size_t(Z[t * 4])], b = set[size_t(Z[t * 4 + 1])];
    set[n + t] = a + b;
    // Tag sums depend only on which rows a cluster holds, not on its number, so the two trees
    // match even if their merge order or cluster numbering differs; min and max make the pair
    // order irrelevant.
    out[{std::min(a, b), std::max(a, b)}] = {Z[t * 4 + 2], Z[t * 4 + 3], t};
  }
  return out;
}

void compareTrees(const std::vector<double>& ours, const std::vector<double>& theirs, size_t n) {
  // Both trees get the same fixed tags, so equal sets of rows always give equal sums.
  std::mt19937_64 rng(99);
  std::vector<uint64_t> tags(n);
  for (auto& t : tags) t = rng();
  const auto a = merges(ours, n, tags), b = merges(theirs, n, tags);
  size_t same = 0, differing = 0;
  double worst = 0;
  for (const auto& [key, merge] : a) {
    const auto it = b.find(key);
    // A merge of ours with no merge of the same two clusters in scipy's tree; only the first five
    // differences are printed, but all are counted.
    if (it == b.end()) {
      if (++differing <= 5) {
        // The competing merge: scipy's merge at the same step.
        double theirsAtStep = std::nan("");
        // Falls back to scipy's merge at the same step index to show the competing distance; it
        // stays NaN if no such step is found.
        for (const auto& [k2, m2] : b)
          if (m2.step == merge.step) theirsAtStep = m2.distance;
        std::printf("    merge %zu differs: ours at %.12g, scipy's at that step %.12g (gap %.3g)\n", merge.step,
                    merge.distance, theirsAtStep, std::fabs(merge.distance - theirsAtStep));
      }
      continue;
    }
    // The 1e-300 floor keeps a zero distance from dividing by zero.
    const double rel = std::fabs(merge.distance - it->second.distance) / std::max(1e-300, std::fabs(it->second.distance));
    worst = std::max(worst, rel);
    // A merge counts as the same only if its size matches exactly and its distance is within 1e-9
    // relative; the worst gap is tracked over every matched merge.
    if (merge.size == it->second.size && rel <= 1e-9)
      ++same;
    else if (++differing <= 5)
      std::printf("    merge %zu: size %g vs %g, distance %.12g vs %.12g\n", merge.step, merge.size,
                  it->second.size, merge.distance, it->second.distance);
  }
  std::printf("  tree: %zu of %zu merges the same (largest relative distance gap %.2e), %zu differ\n", same,
              n - 1, worst, differing);
}

void benchLinkage(const fs::path& work) {
  const size_t dim = 256;
  // On a machine with one usable processor both passes below run on one thread.
  const int allThreads = usableCount();
  std::printf("Centroid linkage, n x %zu standard-normal doubles (scipy: linkage(X, method=\"centroid\"))\n", dim);
  for (size_t n : {500u, 2000u, 5000u}) {
    // The seed is n, so each size gets its own data and the same data on every run.
    const auto X = standardNormal(n, dim, n);
    const fs::path xPath = work / "linkage-X.bin", zPath = work / "linkage-Z.bin";
    writeDoubles(xPath, X);
    std::vector<double> Z(4 * (n - 1));
    for (int threads : {1, allThreads}) {
      benchprogress::note("linkage of %zu rows, %d thread%s: ours 3 runs, then scipy", n, threads, threads == 1 ? "" : "s");
      double best = 1e300, peak = 0;
      for (int run = 0; run < 3; ++run) {
        // The scope lives for one loop iteration, so affinity is restored after each timed call.
        std::optional<OneProcessor> one;
        if (threads == 1) one.emplace();
        resetPeak();
        const auto t0 = Clock::now();
        // A nonzero status is printed, but its time still counts toward the best.
        const int32_t status = fastcluster_compute_centroid_linkage(X.data(), n, dim, Z.data(), Z.size());
        const auto t1 = Clock::now();
        // The high-water mark is the whole process's, so it includes X, Z and everything already
        // resident.
        peak = std::max(peak, peakMiB());
        if (status != 0) std::printf("  status %d\n", status);
        best = std::min(best, seconds(t0, t1));
      }
      std::string peer;
      {
        // The peer starts inside the scope, so on the one-thread pass its process inherits the
        // single-processor affinity as well as being told its thread count.
        std::optional<OneProcessor> one;
        if (threads == 1) one.emplace();
        peer = runPeer({"linkage", xPath.string(), std::to_string(n), std::to_string(dim), zPath.string(),
                        std::to_string(threads)});
      }
      double peerSeconds = 0, peerPeak = 0;
      // The peer prints its seconds and then its peak; an empty output leaves both at zero.
      std::istringstream(peer) >> peerSeconds >> peerPeak;
      std::printf("  n=%zu threads=%d: ours %.3f s (peak %.1f MiB of process), scipy %.3f s (peak %.1f MiB of "
                  "process), ratio %.2fx\n",
                  n, threads, best, peak, peerSeconds, peerPeak, peerSeconds / best);
    }
    // Z holds our result from the last run, the all-threads pass.
    compareTrees(Z, readDoubles(zPath), n);
  }
}

// --- k-means ----------------------------------------------------------------

Rows asRows(const std::vector<double>& x, size_t n, size_t dim) {
  Rows rows(n);
  for (size_t i = 0; i < n; ++i) rows[i].assign(x.begin() + ptrdiff_t(i * dim), x.begin() + ptrdiff_t((i + 1) * dim));
  return rows;
}

// Each row is scaled to unit length before its squared distance to its assigned centroid is
// summed, which is why the printout marks this inertia as over unit rows and scikit-learn's as
// over raw rows.
double inertiaOf(const Rows& rows, const sonavek::KMeansClustering::Result& r) {
  double s = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    double norm = 0;
    for (double v : rows[i]) norm += v * v;
    norm = std::sqrt(norm);
    for (size_t d = 0; d < rows[i].size(); ++d) {
      const double x = rows[i][d] / norm - r.centroids[size_t(r.clusters[i])][d];
      s += x * x;
    }
  }
  return s;
}

/// Centroid updates the run with this seed made before it stopped.
int64_t iterationsOf(const Rows& rows, int64_t k, uint64_t seed) {
  using sonavek::KMeansClustering;
  // Binary search for the smallest iteration cap whose result equals the 100-iteration result: if
  // the run settles after 17 updates, caps 17 to 100 match and 16 does not, so low ends at 17
  // after about seven extra clusterings.
  const auto full = KMeansClustering::clusterWithCentroids(rows, k, 100, seed);
  int64_t low = 1, high = 100;
  while (low < high) {
    const int64_t mid = (low + high) / 2;
    if (KMeansClustering::clusterWithCentroids(rows, k, mid, seed) == full)
      high = mid;
    else
      low = mid + 1;
  }
  return low;
}

void benchKMeans(const fs::path& work) {
  using sonavek::KMeansClustering;
  const int allThreads = usableCount();
  std::printf("K-means, k = 8, 10 restarts, 100 iterations (scikit-learn: KMeans(n_clusters=8, n_init=10))\n");
  for (size_t dim : {128u, 256u}) {
    const size_t n = 5000;
    // The seed depends on the width, so the 128 and 256 sets differ.
    const auto x = standardNormal(n, dim, 5000 + dim);
    const fs::path xPath = work / "kmeans-X.bin";
    writeDoubles(xPath, x);
    const Rows rows = asRows(x, n, dim);
    for (int threads : {1, allThreads}) {
      benchprogress::note("k-means of 5000 x %zu, %d thread%s: ours 3 runs, then scikit-learn", dim, threads,
                          threads == 1 ? "" : "s");
      double best = 1e300, peak = 0;
      KMeansClustering::Result result;
      for (int run = 0; run < 3; ++run) {
        std::optional<OneProcessor> one;
        if (threads == 1) one.emplace();
        resetPeak();
        const auto t0 = Clock::now();
        result = KMeansClustering::clusterWithCentroidsNInit(rows, 8, 100, 10, 0);
        best = std::min(best, seconds(t0, Clock::now()));
        peak = std::max(peak, peakMiB());
      }
      std::string peer;
      {
        std::optional<OneProcessor> one;
        if (threads == 1) one.emplace();
        peer = runPeer({"kmeans", xPath.string(), std::to_string(n), std::to_string(dim), "8", "10",
                        std::to_string(threads)});
      }
      double peerSeconds = 0, peerPeak = 0, peerInertia = 0;
      int peerIterations = 0;
      // The peer prints seconds, peak, iterations and inertia in that order.
      std::istringstream(peer) >> peerSeconds >> peerPeak >> peerIterations >> peerInertia;
      // The winning seed: the restart whose result this is.
      int64_t iterations = -1;
      // Each seed 0 to 9 is rerun alone at 100 iterations and compared with the restarts' result;
      // the first match gives the iteration count, which stays -1 if none matches.
      for (uint64_t seed = 0; seed < 10 && iterations < 0; ++seed)
        if (KMeansClustering::clusterWithCentroids(rows, 8, 100, seed) == result) iterations = iterationsOf(rows, 8, seed);
      std::printf("  5000 x %zu threads=%d: ours %.3f s (peak %.1f MiB of process), %lld iterations, inertia %.4f "
                  "(unit rows); scikit-learn %.3f s, %d iterations, inertia %.4f (raw rows); ratio %.2fx\n",
                  dim, threads, best, peak, static_cast<long long>(iterations), inertiaOf(rows, result), peerSeconds,
                  peerIterations, peerInertia, peerSeconds / best);
    }
  }
}

// --- VBx --------------------------------------------------------------------

void benchVBx() {
  using namespace sonavek;
  // T rows of D features, drawn around S centres.
  const size_t T = 2000, D = 128, S = 10;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  Rows centres(S, std::vector<double>(D));
  for (auto& c : centres)
    for (double& v : c) v = normal(rng);
  Rows features(T);
  std::vector<int64_t> labels(T);
  for (size_t t = 0; t < T; ++t) {
    // Labels go round-robin and each row is its centre plus unit noise, so the warm-start labels
    // are the true clusters.
    labels[t] = int64_t(t % S);
    features[t] = centres[t % S];
    for (double& v : features[t]) v += normal(rng);
  }
  std::vector<double> psi(D);
  // The values cycle from 0.5 to 6.5 across the dimensions.
  for (size_t d = 0; d < D; ++d) psi[d] = 0.5 + double(d % 7);
  auto timed = [&](int64_t iterations) {
    OfflineDiarizerConfig config;
    config.vbx.maxIterations = iterations;
    config.vbx.convergenceTolerance = -1;  // never stops early
    const VBxClustering vbx(config, psi);
    double best = 1e300;
    long allocated = 0;
    // Five runs: the time is the best of them, while the allocation count is the last run's.
    for (int run = 0; run < 5; ++run) {
      const long before = allocations.load();
      const auto t0 = Clock::now();
      const auto out = vbx.refine(features, labels);
      best = std::min(best, seconds(t0, Clock::now()));
      allocated = allocations.load() - before;
      // With early stopping disabled, each iteration should add one ELBO value, so any other count
      // is reported.
      if (out.elbos.size() != size_t(iterations)) std::printf("  unexpected %zu iterations\n", out.elbos.size());
    }
    return std::pair{best, allocated};
  };
  benchprogress::note("VBx, 5 runs of 1 and of 20 iterations");
  const auto [one, oneAllocated] = timed(1);
  const auto [twenty, twentyAllocated] = timed(20);
  std::printf("VBx, %zu x %zu features, %zu warm-start clusters, 20 iterations\n", T, D, S);
  // Subtracting the 1-iteration run from the 20-iteration run removes the per-call setup cost,
  // leaving 19 iterations: 40 ms against 4 ms gives 36 / 19, about 1.89 ms per iteration.
  std::printf("  %.3f ms per iteration (whole call %.3f ms); %.2f allocations per iteration\n",
              (twenty - one) / 19 * 1e3, twenty * 1e3, double(twentyAllocated - oneAllocated) / 19);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_clustering WORK_DIR [linkage] [kmeans] [vbx]\n");
    return 2;
  }
  benchprogress::begin();
  const fs::path work = argv[1];
  fs::create_directories(work);
  std::vector<std::string> parts(argv + 2, argv + argc);
  // With no names given all three benches run; unknown names are ignored, and a repeated name runs
  // its bench again.
  if (parts.empty()) parts = {"linkage", "kmeans", "vbx"};
  for (const auto& p : parts) {
    if (p == "linkage") benchLinkage(work);
    if (p == "kmeans") benchKMeans(work);
    if (p == "vbx") benchVBx();
  }
  benchprogress::note("done");
  return 0;
}

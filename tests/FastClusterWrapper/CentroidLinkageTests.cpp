/*
 * Checks fastcluster_compute_centroid_linkage against hand-worked results, its status codes and a
 * scalar reference that replays the merge loop one pair at a time. Z holds one row of four doubles
 * per merge: the smaller and larger cluster id, the distance and the merged size, where merge t
 * forms cluster n + t. Every failing call tested here must leave Z as it was.
 */
#include "FastClusterWrapper/FastClusterWrapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// A plain scalar rendering of the routine: one pair at a time, ascending
// walks over the active list taking strict improvements, the same heap.
// The library must match it bit for bit.
struct ReferenceLinkage {
  const std::vector<double>& X;
  int n, dim;
  // Centroid of merged cluster n + t is row t; leaves are read from X instead, as vec shows.
  std::vector<double> centroids;
  // next and prev thread every id from 0 to 2n − 2 in ascending order, unformed ids included, but
  // each walk stops below the id it searches for, so those are never visited. next[x] == 0 marks x
  // as merged away. candidate[x] is always a lower id than x, and bound[x] is its squared distance
  // to it.
  std::vector<int> members, candidate, next, prev, heap, position;
  std::vector<double> bound;
  // head is the lowest active id; with no lower id to pair with, it is the one active id kept out
  // of the heap.
  int head = 0, size = 0;
  bool nan = false;

  ReferenceLinkage(const std::vector<double>& x, int rows, int columns)
      : X(x), n(rows), dim(columns), centroids(size_t(rows - 1) * columns), members(2 * rows - 1, 0),
        candidate(2 * rows - 2), next(2 * rows, 0), prev(2 * rows, 0), heap(rows - 1), position(2 * rows - 2),
        bound(2 * rows - 2) {
    for (int k = 0; k < n; ++k) members[k] = 1;
    for (int k = 0; k <= 2 * n - 2; ++k) next[k] = k + 1, prev[k + 1] = k;
  }
  const double* vec(int id) const { return id < n ? &X[size_t(id) * dim] : &centroids[size_t(id - n) * dim]; }
  // (a − b)² equals (b − a)² exactly, so the argument order of sq never changes a result.
  double sq(int a, int b) {
    double acc = 0.0;
    for (int k = 0; k < dim; ++k) {
      const double d = vec(a)[k] - vec(b)[k];
      acc = std::fma(d, d, acc);
    }
    if (std::isnan(acc)) nan = true;
    return acc;
  }
  double key(int p) { return bound[heap[p]]; }
  void swapAt(int a, int b) {
    std::swap(heap[a], heap[b]);
    position[heap[a]] = a, position[heap[b]] = b;
  }
  // Swaps only with a strictly smaller child, the left one when both children are equally small,
  // so a child equal to its parent never moves.
  void down(int p) {
    for (int l; (l = 2 * p + 1) < size;) {
      int r = l + 1, c;
      if (key(l) >= key(p)) {
        if (r >= size || key(r) >= key(p)) return;
        c = r;
      } else {
        c = (r < size && key(r) < key(l)) ? r : l;
      }
      swapAt(p, c);
      p = c;
    }
  }
  void up(int p) {
    while (p > 0 && key(p) < key((p - 1) / 2)) swapAt(p, (p - 1) / 2), p = (p - 1) / 2;
  }
  // Moves the last entry into x's slot, then sifts it up if its bound is no larger than x's and
  // down otherwise; nothing moves when x held the last slot.
  void remove(int x) {
    --size;
    int pos = position[x], moved = heap[size];
    if (pos == size) return;
    heap[pos] = moved, position[moved] = pos;
    if (bound[moved] <= bound[x]) up(pos); else down(pos);
  }
  // Removing the head only advances head; prev of the new head goes stale but is never read, since
  // prev is used only when x is not the head.
  void listRemove(int x) {
    if (x == head) head = next[x];
    else next[prev[x]] = next[x], prev[next[x]] = prev[x];
    next[x] = 0;
  }
  bool run(std::vector<double>& Z) {
    // Each id i ≥ 1 starts with its nearest lower id, the lowest on ties since only a strict
    // improvement replaces it. Id 0 gets none and never enters the heap.
    for (int i = 1; i < n; ++i) {
      double best = std::numeric_limits<double>::infinity();
      int c = 0;
      for (int j = 0; j < i; ++j) {
        const double d = sq(i, j);
        if (d < best) best = d, c = j;
      }
      candidate[i] = c, bound[i] = best;
    }
    if (nan) return false;
    size = n - 1;
    for (int k = 0; k < n - 1; ++k) heap[k] = k + 1, position[k + 1] = k;
    if (n >= 3)
      for (int p = size / 2 - 1; p >= 0; --p) down(p);
    struct Rec { int a, b; double d; };
    std::vector<Rec> recs;
    for (int i = n; i <= 2 * n - 2; ++i) {
      int p = heap[0];
      // While the top id's candidate has been merged away, recompute it over the active ids below
      // p and sift down again, until the top id's candidate is live.
      while (next[candidate[p]] == 0) {
        int c = head;
        double best = sq(p, head);
        for (int j = next[head]; j < p; j = next[j]) {
          const double d = sq(p, j);
          if (d < best) best = d, c = j;
        }
        if (nan) return false;
        candidate[p] = c, bound[p] = best;
        down(0);
        p = heap[0];
      }
      const int q = candidate[p];
      listRemove(p), listRemove(q);
      recs.push_back({p, q, bound[p]});
      // After the final merge nothing is left to pair with, so no centroid or candidate is formed
      // for id 2n − 2.
      if (i == 2 * n - 2) break;
      // Size-weighted mean: rows (0, 0) and (1, 0), one member each, give (0.5, 0).
      const double mp = members[p], mq = members[q];
      for (int k = 0; k < dim; ++k)
        centroids[size_t(i - n) * dim + k] = std::fma(vec(p)[k], mp, vec(q)[k] * mq) / (mp + mq);
      members[i] = members[p] + members[q];
      int c = head;
      double best = sq(head, i);
      for (int j = next[head]; j < i; j = next[j]) {
        const double d = sq(j, i);
        if (d < best) best = d, c = j;
      }
      if (nan) return false;
      candidate[i] = c;
      // i takes p's heap slot, so one more id must leave: q when it was in the heap, or, when q
      // was the head, the new head, now the lowest id; either way the larger of q and head. For
      // rows (0, 0), (1, 0), (10, 0): 1 merges with 0, head moves to 2, and 2 leaves. position[p]
      // is read after this because remove can move p.
      remove(std::max(q, head));
      const int pos = position[p];
      const double old = bound[p];
      heap[pos] = i, position[i] = pos, bound[i] = best;
      if (best <= old) up(pos); else down(pos);
    }
    // sizeOf reads a merged cluster's size from the row that formed it. For the three points
    // above, the merges (1, 0, 1) and (3, 2, 90.25) become rows 0, 1, 1, 2 and 2, 3, 9.5, 3.
    Z.assign(size_t(4) * (n - 1), 0.0);
    for (size_t t = 0; t < recs.size(); ++t) {
      auto sizeOf = [&](int id) { return id < n ? 1.0 : Z[size_t(id - n) * 4 + 3]; };
      Z[t * 4] = std::min(recs[t].a, recs[t].b);
      Z[t * 4 + 1] = std::max(recs[t].a, recs[t].b);
      Z[t * 4 + 2] = std::sqrt(recs[t].d);
      Z[t * 4 + 3] = sizeOf(recs[t].a) + sizeOf(recs[t].b);
    }
    return true;
  }
};

int32_t linkage(const std::vector<double>& X, size_t n, size_t dim, std::vector<double>& Z) {
  return fastcluster_compute_centroid_linkage(X.data(), n, dim, Z.data(), Z.size());
}

TEST(CentroidLinkageTest, ThreePointsOnALine) {
  const std::vector<double> X = {0, 0, 1, 0, 10, 0};
  std::vector<double> Z(8, -1);
  ASSERT_EQ(linkage(X, 3, 2, Z), 0);
  EXPECT_EQ(Z, (std::vector<double>{0, 1, 1.0, 2, 2, 3, 9.5, 3}));
}

TEST(CentroidLinkageTest, TwoRowsAndDegenerateSizes) {
  const std::vector<double> X = {0, 0, 3, 4};
  std::vector<double> Z(4, -1);
  ASSERT_EQ(linkage(X, 2, 2, Z), 0);
  EXPECT_EQ(Z, (std::vector<double>{0, 1, 5.0, 2}));

  std::vector<double> untouched(4, -7);
  // n = 0 succeeds with any dim, even 0; n = 1 succeeds without writing.
  EXPECT_EQ(fastcluster_compute_centroid_linkage(X.data(), 0, 0, untouched.data(), 0), 0);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(X.data(), 1, 2, untouched.data(), 0), 0);
  EXPECT_EQ(untouched, std::vector<double>(4, -7));
}

TEST(CentroidLinkageTest, StatusTableInOrder) {
  const std::vector<double> X = {0, 0, 1, 0, 10, 0};
  std::vector<double> Z(8, -1);
  // The expected statuses show which check wins: null pointers (1) before n = 0, which succeeds
  // even with dim 0; dim = 0 fails (1) even for n = 1; an n or dim of 2^31 or more (2) comes
  // before a capacity below 4 (n − 1) (3); n = 2^31 − 1 passes the size check and fails only on
  // capacity.
  const size_t big = size_t{1} << 31;
  struct Case {
    const double* x;
    size_t n, dim;
    double* z;
    size_t capacity;
    int32_t status;
  } cases[] = {
      {nullptr, 3, 2, Z.data(), 8, 1},
      {X.data(), 3, 2, nullptr, 8, 1},
      {nullptr, 0, 2, Z.data(), 8, 1},  // null checks come before n = 0
      {X.data(), 0, 0, Z.data(), 0, 0},
      {X.data(), 3, 0, Z.data(), 8, 1},
      {X.data(), 1, 0, Z.data(), 8, 1},
      {X.data(), big, 2, Z.data(), 8, 2},
      {X.data(), 1, big, Z.data(), 8, 2},
      {X.data(), 3, 2, Z.data(), 7, 3},  // one short, before any work
      {X.data(), big - 1, 1, Z.data(), 8, 3},
      {X.data(), 1, 2, Z.data(), 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fastcluster_compute_centroid_linkage(c.x, c.n, c.dim, c.z, c.capacity), c.status)
        << "n=" << c.n << " dim=" << c.dim << " capacity=" << c.capacity;
    EXPECT_EQ(Z, std::vector<double>(8, -1));
  }
  // Exactly 4 (n − 1) values are enough.
  EXPECT_EQ(fastcluster_compute_centroid_linkage(X.data(), 3, 2, Z.data(), 8), 0);
}

TEST(CentroidLinkageTest, NanOrCancellingInfinityFailsWithZUntouched) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (size_t row : {0u, 3u, 7u}) {
    std::vector<double> X(8 * 3, 1.0);
    for (size_t k = 0; k < X.size(); ++k) X[k] = double(k % 5);
    X[row * 3 + 1] = nan;
    std::vector<double> Z(28, 42);
    EXPECT_EQ(linkage(X, 8, 3, Z), 5) << row;
    EXPECT_EQ(Z, std::vector<double>(28, 42));
  }
  // Rows 0 and 1 share an infinite x, so their difference, and with it the distance, is NaN.
  std::vector<double> X = {inf, 0, inf, 1, 0, 0};
  std::vector<double> Z(8, 42);
  EXPECT_EQ(linkage(X, 3, 2, Z), 5);
  EXPECT_EQ(Z, std::vector<double>(8, 42));
}

TEST(CentroidLinkageTest, MemoryExhaustionIsStatusFour) {
  // (n − 1) · dim doubles cannot be had: 2^31 − 1 rows need far more.
  const size_t n = 3000000, dim = (size_t{1} << 31) - 1;
  std::vector<double> X(4, 0.0);  // never read: allocation fails first
  std::vector<double> Z(1, 42);
  EXPECT_EQ(fastcluster_compute_centroid_linkage(X.data(), n, dim, Z.data(), 4 * (n - 1)), 4);
  EXPECT_EQ(Z[0], 42);
}

// Every distance is 0, so ties decide: 1 merges with 0, then the new cluster 4 with 2, the lowest
// row left, then cluster 5 with 3.
TEST(CentroidLinkageTest, IdenticalRowsMergeAtZeroLowestIdFirst) {
  const std::vector<double> X = {1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<double> Z(12);
  ASSERT_EQ(linkage(X, 4, 2, Z), 0);
  EXPECT_EQ(Z, (std::vector<double>{0, 1, 0, 2, 2, 4, 0, 3, 3, 5, 0, 4}));
}

TEST(CentroidLinkageTest, RowsStayInMergeOrderWhenDistancesShrink) {
  // An equilateral triangle: its first merge lies at side 2, the centroid of
  // the pair is sqrt(3) from the third point.
  const std::vector<double> X = {0, 0, 2, 0, 1, std::sqrt(3.0)};
  std::vector<double> Z(8);
  ASSERT_EQ(linkage(X, 3, 2, Z), 0);
  EXPECT_DOUBLE_EQ(Z[2], 2.0);
  EXPECT_NEAR(Z[6], std::sqrt(3.0), 1e-12);
  // The second height is below the first; rows keep merge order, not height order.
  EXPECT_LT(Z[6], Z[2]);
}

// Random inputs with many ties: repeated rows and integer grids, bit for bit
// against the reference, at sizes that run on one thread and on several.
TEST(CentroidLinkageTest, BitIdenticalToScalarReferenceOnTiedInputs) {
  std::mt19937_64 rng(20261213);
  struct Shape {
    int n, dim;
  } shapes[] = {{2, 1}, {3, 3}, {5, 1}, {9, 2}, {17, 7}, {40, 3}, {100, 16}, {257, 9}, {600, 33}, {1500, 64}, {2500, 20}};
  for (const auto& shape : shapes) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<double> X(size_t(shape.n) * shape.dim);
      std::uniform_int_distribution<int> grid(-2, 2);
      std::normal_distribution<double> normal;
      std::uniform_int_distribution<int> pick(0, std::max(0, shape.n / 4));
      for (int i = 0; i < shape.n; ++i)
        for (int k = 0; k < shape.dim; ++k) {
          // Kind 0: integers from −2 to 2; kind 1: normal values; kind 2: the grid scaled by 0.1,
          // which is inexact in binary.
          double v = kind == 0 ? grid(rng) : kind == 1 ? normal(rng) : grid(rng) * 0.1;
          X[size_t(i) * shape.dim + k] = v;
        }
      if (kind != 0) {
        // Repeat a quarter of the rows.
        for (int r = 0; r < shape.n / 4; ++r) {
          // pick never exceeds n / 4, so the copies move among the first n / 4 + 1 rows.
          const int from = pick(rng) % shape.n, to = pick(rng) % shape.n;
          std::copy_n(&X[size_t(from) * shape.dim], shape.dim, &X[size_t(to) * shape.dim]);
        }
      }
      std::vector<double> expected;
      ReferenceLinkage reference(X, shape.n, shape.dim);
      ASSERT_TRUE(reference.run(expected));
      std::vector<double> Z(size_t(4) * (shape.n - 1), -1);
      ASSERT_EQ(linkage(X, shape.n, shape.dim, Z), 0);
      // memcmp compares bit patterns, so one height that is off in its last bit fails.
      ASSERT_EQ(0, std::memcmp(Z.data(), expected.data(), Z.size() * sizeof(double)))
          << "n=" << shape.n << " dim=" << shape.dim << " kind=" << kind;
    }
  }
}

}  // namespace

"""Peers of bench_clustering: scipy's centroid linkage and scikit-learn's
KMeans, timed on the data the benchmark wrote (raw little-endian doubles).

    peer.py linkage X.bin n dim Z.out threads
    peer.py kmeans X.bin n dim k n_init threads
"""
import resource
import sys
import time

import numpy as np


def load(path, n, dim):
    return np.fromfile(path, dtype="<f8").reshape(n, dim)


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main():
    from threadpoolctl import threadpool_limits

    kind = sys.argv[1]
    X = load(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    if kind == "linkage":
        from scipy.cluster.hierarchy import linkage

        threads = int(sys.argv[6])
        with threadpool_limits(limits=threads):
            start = time.perf_counter()
            Z = linkage(X, method="centroid")
            seconds = time.perf_counter() - start
        Z.astype("<f8").tofile(sys.argv[5])
        print(f"{seconds:.4f} {peak_mib():.1f}")
    elif kind == "kmeans":
        from sklearn.cluster import KMeans

        k, n_init, threads = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
        with threadpool_limits(limits=threads):
            model = KMeans(n_clusters=k, n_init=n_init, random_state=0)
            start = time.perf_counter()
            model.fit(X)
            seconds = time.perf_counter() - start
        print(f"{seconds:.4f} {peak_mib():.1f} {model.n_iter_} {model.inertia_:.6f}")


if __name__ == "__main__":
    main()

#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the centroid-linkage merge tree of the n rows of X (row-major, dim
 * columns) with Euclidean distances. Writes n - 1 rows of four values to Z:
 * lower id, higher id, distance, size; leaves are 0 … n-1 and merge t makes
 * node n + t. Returns 0 on success, 1 for a null pointer or dim = 0 (n > 0),
 * 2 for n or dim at or above 2^31, 3 when capacity < 4 (n - 1), 4 when memory
 * runs out, 5 for a NaN distance or another standard exception, 255 for any
 * other exception. Z is written only on success. Reentrant. */
int32_t fastcluster_compute_centroid_linkage(const double* X, size_t n, size_t dim, double* Z, size_t capacity);

#ifdef __cplusplus
}
#endif

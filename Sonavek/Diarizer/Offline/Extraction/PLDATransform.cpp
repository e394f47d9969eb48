/*
 * Projects speaker embeddings to rho features through the PLDA model and scores pairs of them.
 * `transform` checks the length of every embedding, runs one warm-up prediction, then cuts the
 * list into runs of at most `maxBatchSize` and passes each to `runBatch`. `runBatch` copies its
 * rows into an aligned array, predicts, checks the "rho" output and widens it to doubles. The
 * single-embedding overload wraps the list form. `score` needs no model, and the memory optimizer
 * supplies both the batch input and the pooled warm-up buffer.
 */
#include "Sonavek/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include "Platform/Core/Error.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"

#include <cmath>
#include <map>
#include <string>

namespace sonavek {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

PLDATransform::PLDATransform(std::shared_ptr<platform::ml::Model> pldaRhoModel, std::vector<double> psi)
    : model_(std::move(pldaRhoModel)),
      psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      logger_("OfflinePLDA") {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          std::stop_token stop) const {
  // An empty list returns before the warm-up, so it makes no prediction at all.
  if (embeddings.empty()) return {};
  // Every row is checked before any prediction, so a bad embedding late in the list fails the call
  // before any work is done.
  for (const auto& e : embeddings) {
    if (static_cast<int64_t>(e.size()) != embeddingDimension) {
      throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                          "-dim embeddings, got " + std::to_string(e.size()));
    }
  }
  // A failing warm-up is only logged at debug level; the batches below still run.
  try {
    warmup();
  } catch (const std::exception& e) {
    logger_.debug("PLDA warmup skipped due to error: " + platform::messageOf(e));
  }
  std::vector<std::vector<double>> rows;
  rows.reserve(embeddings.size());
  // Batches are half-open ranges; for example, 70 embeddings give [0, 32), [32, 64) and [64, 70).
  for (size_t begin = 0; begin < embeddings.size(); begin += static_cast<size_t>(maxBatchSize)) {
    // Cancellation is checked only between batches. A stop that comes during a prediction takes
    // effect before the next batch, and the rows already computed are dropped with the thrown
    // error.
    platform::throwIfCancelled(stop);
    const size_t end = std::min(embeddings.size(), begin + static_cast<size_t>(maxBatchSize));
    auto batch = runBatch(embeddings, begin, end);
    for (auto& r : batch) rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding, std::stop_token stop) const {
  if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
    throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                        "-dim embedding, got " + std::to_string(embedding.size()));
  }
  // The length check above repeats the list form's check, with a singular message.
  auto rows = transform(std::vector<std::vector<float>>{embedding}, std::move(stop));
  return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

std::vector<std::vector<double>> PLDATransform::runBatch(const std::vector<std::vector<float>>& embeddings,
                                                         size_t begin, size_t end) const {
  if (end <= begin) return {};
  const auto n = static_cast<int64_t>(end - begin);
  // `transform` never goes past this limit because it clamps `end`; the check guards direct calls.
  if (n > maxBatchSize) {
    throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                    ", got " + std::to_string(n));
  }
  MultiArray input = memoryOptimizer_->createAlignedArray({n, embeddingDimension}, ArrayDataType::float32);
  const auto& strides = input.strides();
  float* base = input.data<float>();
  for (int64_t i = 0; i < n; ++i) {
    const auto& row = embeddings[begin + static_cast<size_t>(i)];
    // Element (i, j) is written at i × strides[0] + j × strides[1], so any padding that the
    // aligned array adds between rows is respected.
    for (int64_t j = 0; j < embeddingDimension; ++j) base[i * strides[0] + j * strides[1]] = row[static_cast<size_t>(j)];
  }
  const ZeroCopyDiarizerFeatureProvider provider(
      std::map<std::string, platform::ml::FeatureValue>{{"embeddings", input}});
  prefetchToNeuralEngine(input);
  const auto output = model_->prediction(provider);
  const auto rho = output.multiArray("rho");
  if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
  // The output is read in row-major element order through its strides, in
  // the element types the projection may produce; a short output would
  // otherwise be read past its end.
  if (rho->dataType() != ArrayDataType::float32 && rho->dataType() != ArrayDataType::float16) {
    throw OfflineDiarizationError::processingFailed("PldaRho rho output has unsupported element type " +
                                                    platform::ml::name(rho->dataType()));
  }
  // For a full batch of 32 rows, at least 4096 values are needed.
  const int64_t needed = n * rhoDimension;
  if (rho->count() < needed) {
    throw OfflineDiarizationError::processingFailed("PldaRho rho output holds " + std::to_string(rho->count()) +
                                                    " values, expected " + std::to_string(needed));
  }
  std::vector<std::vector<double>> rows(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(rhoDimension)));
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < rhoDimension; ++j) {
      // Value (i, j) is read at flat index i × 128 + j and narrowed to float before it is widened,
      // so float32 and float16 outputs both give single-precision values.
      rows[static_cast<size_t>(i)][static_cast<size_t>(j)] =
          static_cast<double>(static_cast<float>(rho->value(i * rhoDimension + j)));
    }
  }
  return rows;
}

void PLDATransform::warmup() const {
  // The pool key holds the dimension, so each call reuses the same buffer; it is zeroed on every
  // call rather than assumed clean.
  MultiArray warm = memoryOptimizer_->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                                      {1, embeddingDimension}, ArrayDataType::float32);
  warm.fill(0.0);
  const ZeroCopyDiarizerFeatureProvider provider(std::map<std::string, platform::ml::FeatureValue>{{"embeddings", warm}});
  prefetchToNeuralEngine(warm);
  (void)model_->prediction(provider);
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) {
  // A wrong length returns 0, the same value as for orthogonal vectors.
  if (static_cast<int64_t>(a.size()) != rhoDimension || b.size() != a.size()) return 0;
  double dot = 0;
  double na = 0;
  double nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const double denominator = std::sqrt(na) * std::sqrt(nb);
  // A zero vector returns 0 instead of dividing 0 by 0.
  if (denominator == 0) return 0;
  return dot / denominator;
}

}  // namespace sonavek

#pragma once

#include "Platform/ML/Model.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/ANEMemoryOptimizer.hpp"

#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

namespace sonavek {

/// Projects 256-value speaker embeddings to 128 PLDA ("rho") features with
/// the PLDA projection model, in batches of at most 32, and keeps the PLDA
/// psi vector that VBx weighs its dimensions with.
///
/// Model contract: input "embeddings" float32 [n, 256], n from 1 to 32;
/// output "rho" [n, 128] of float32 or float16 (read through its strides).
///
/// Copies share the model and the memory optimizer, which pools the
/// warm-up array; the transform itself holds no lock.
class PLDATransform {
 public:
  static constexpr int64_t embeddingDimension = 256;
  static constexpr int64_t rhoDimension = 128;
  static constexpr int64_t maxBatchSize = 32;

  /// The psi vector is kept as given.
  PLDATransform(std::shared_ptr<platform::ml::Model> pldaRhoModel, std::vector<double> psi);

  /// The psi vector, unchanged.
  const std::vector<double>& phiParameters() const { return psi_; }

  /// One row of 128 features per embedding, in input order. Every
  /// embedding is checked before any prediction (`invalidConfiguration`
  /// "Expected 256-dim embeddings, got N"); a warm-up prediction on zeros
  /// comes first and its failure is only logged. Throws
  /// `platform::CancellationError` when `stop` is requested before a batch,
  /// `processingFailed` when the output lacks "rho" or holds fewer than
  /// n × 128 values or another element type, and the model's errors
  /// unchanged. An empty list returns at once.
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                             std::stop_token stop = {}) const;
  /// The features of one embedding ("Expected 256-dim embedding, got N").
  std::vector<double> transform(const std::vector<float>& embedding, std::stop_token stop = {}) const;

  /// Cosine similarity of two 128-value feature vectors; 0 for other
  /// lengths, different lengths or a zero vector.
  static double score(const std::vector<double>& a, const std::vector<double>& b);

  const std::shared_ptr<platform::ml::Model>& pldaRhoModel() const { return model_; }
  ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }

 private:
  std::vector<std::vector<double>> runBatch(const std::vector<std::vector<float>>& embeddings, size_t begin,
                                            size_t end) const;
  void warmup() const;

  std::shared_ptr<platform::ml::Model> model_;
  std::vector<double> psi_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  AppLogger logger_;
};

}  // namespace sonavek

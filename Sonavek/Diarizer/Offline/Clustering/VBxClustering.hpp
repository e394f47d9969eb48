#pragma once

#include "Sonavek/Diarizer/Clustering/SpeakerCountConstraints.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizerConfig.hpp"
#include "Sonavek/Diarizer/Offline/VBxOutput.hpp"
#include "Platform/System/Signpost.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace sonavek {

/// Variational Bayes refinement of a warm-start partition over PLDA
/// features: a speaker mixture with a diagonal between-speaker covariance
/// (the PLDA psi vector), independent draws, re-estimated weights. With
/// speaker-count bounds, a warm-start count outside them re-clusters the
/// training embeddings with seeded k-means. Never fails.
struct VBxClustering {
  /// Reads `clustering.warmStartFa`, `clustering.warmStartFb`,
  /// `vbx.maxIterations` and `vbx.convergenceTolerance`. `psi` is the PLDA
  /// transform's psi vector (its phi parameters), the only part of the
  /// transform VBx uses.
  VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi);

  VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                   const std::vector<int64_t>& initialClusters) const;

  /// A speaker whose VBx weight is above this keeps a centroid.
  static constexpr double keptWeight = 1e-7;
  /// The speakers of a weight vector that are kept (weight above
  /// `keptWeight`; a NaN weight keeps none).
  static int64_t keptSpeakerCount(const std::vector<double>& pi);

  /// `refine`, then, when the number of speakers it kept (weights above
  /// `keptWeight`; the warm-start count S without weights) lies outside the
  /// bounds, k-means on the training embeddings to the nearest bound (100
  /// iterations, 10 restarts, base seed 0); `originalClusterCount` is that
  /// kept number.
  VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                  const std::vector<std::vector<double>>& trainingEmbeddings,
                                  const std::vector<int64_t>& initialClusters,
                                  const std::optional<SpeakerCountConstraints>& constraints) const;

  OfflineDiarizerConfig config;
  std::vector<double> psi;
  AppLogger logger{"OfflineVBx"};
  /// Marks each refinement of non-empty rows as one interval.
  platform::system::Signposter signposter{"com.sonavek.diarization",
                                          std::string(platform::system::Signposter::pointsOfInterest)};
};

}  // namespace sonavek

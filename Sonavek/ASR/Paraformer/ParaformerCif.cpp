#include "Sonavek/ASR/Paraformer/ParaformerCif.hpp"

#include "Sonavek/ASR/Paraformer/ParaformerConfig.hpp"

#include <cstddef>

namespace sonavek {

std::vector<std::vector<float>> ParaformerCif::integrateAndFire(const std::vector<std::vector<float>>& encRows,
                                                                const std::vector<float>& alphas) {
  const size_t width = encRows.empty() ? static_cast<size_t>(ParaformerConfig::encoderDim) : encRows.front().size();
  std::vector<std::vector<float>> fired;
  std::vector<float> pending(width, 0.0f);
  float acc = 0.0f;
  // Callers pass as many weights as rows and rows of one width; reading
  // past either would be a fault, so a shortfall reads as zero instead.
  const auto at = [](const std::vector<float>& row, size_t j) { return j < row.size() ? row[j] : 0.0f; };
  for (size_t i = 0; i < encRows.size(); ++i) {
    const float a = i < alphas.size() ? alphas[i] : 0.0f;
    const std::vector<float>& row = encRows[i];
    acc += a;
    if (acc < ParaformerConfig::cifThreshold) {
      for (size_t j = 0; j < width; ++j) pending[j] += a * at(row, j);
      continue;
    }
    // Reached the threshold (or not a number): the crossing row is split
    // between the token that fires now and the next one.
    const float rem = acc - ParaformerConfig::cifThreshold;
    const float cur = a - rem;
    for (size_t j = 0; j < width; ++j) pending[j] += cur * at(row, j);
    fired.push_back(std::move(pending));
    pending.assign(width, 0.0f);
    for (size_t j = 0; j < width; ++j) pending[j] = (a - cur) * at(row, j);
    acc = rem;
  }
  acc += ParaformerConfig::cifTailThreshold;
  if (!(acc < ParaformerConfig::cifThreshold)) fired.push_back(std::move(pending));
  return fired;
}

}  // namespace sonavek

/*
 * Computes the Karras sigma schedule by interpolating linearly between the sigma^(1/rho) endpoints
 * and raising each point back to the power rho.
 */
#include "Sonavek/TTS/StyleTTS2/StyleTTS2DiffusionSchedule.hpp"

#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <cmath>
#include <string>

namespace sonavek::StyleTTS2DiffusionSchedule {

std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho) {
  if (numSteps < 2)
    throw StyleTTS2Error::invalidTensorShape("karrasSigmas", "at least 2 steps", std::to_string(numSteps) + " steps");
  const double inv = 1.0 / rho;
  const double hi = std::pow(sigmaMax, inv);
  const double lo = std::pow(sigmaMin, inv);
  std::vector<double> sigmas;
  sigmas.reserve(static_cast<size_t>(numSteps) + 1);
  for (int i = 0; i < numSteps; ++i) {
    // With the constants (5 steps, 3.0, 0.0001, rho 9) the values run from 3.0, through about 0.07
    // at i = 2, down to 0.0001, and then 0, six values in all.
    const double fraction = static_cast<double>(i) / static_cast<double>(numSteps - 1);
    const double step = fraction * (lo - hi);
    sigmas.push_back(std::pow(hi + step, rho));
  }
  sigmas.push_back(0.0);
  return sigmas;
}

}  // namespace sonavek::StyleTTS2DiffusionSchedule

#pragma once

#include <vector>

namespace sonavek::StyleTTS2DiffusionSchedule {

/// The Karras noise levels: `numSteps` values falling from sigmaMax to
/// sigmaMin, then 0. Throws `StyleTTS2Error::invalidTensorShape` for fewer
/// than two steps.
std::vector<double> karrasSigmas(int numSteps, double sigmaMin, double sigmaMax, double rho);

}  // namespace sonavek::StyleTTS2DiffusionSchedule

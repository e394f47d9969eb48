/*
 * Builds a JSON number from the float's shortest decimal text, parsed back as a double.
 */
#include "Sonavek/ASR/Parakeet/JsonFloat.hpp"

#include "Platform/Core/NumberText.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

namespace sonavek {

platform::Json jsonFloat(float value) {
  // NaN and infinities have no such text, so they skip the round trip.
  if (!std::isfinite(value)) return platform::Json(static_cast<double>(value));
  return platform::Json(std::strtod(platform::numtext::shortest(value).c_str(), nullptr));
}

}  // namespace sonavek

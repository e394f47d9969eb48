#pragma once

#include "Platform/Core/Json.hpp"

namespace sonavek {

/// A 32-bit float as a JSON number written in its shortest decimal form
/// (0.9, not 0.8999999761581421), as the result records write theirs.
platform::Json jsonFloat(float value);

}  // namespace sonavek

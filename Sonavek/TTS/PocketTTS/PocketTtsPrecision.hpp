#pragma once

namespace sonavek {

/// Precision of the PocketTTS models.
enum class PocketTtsPrecision { fp16, int8 };

}  // namespace sonavek

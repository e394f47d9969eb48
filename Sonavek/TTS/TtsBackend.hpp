#pragma once

namespace sonavek {

/// The synthesis engines of the package. Nothing in the package switches on
/// it; it names the engines for callers.
enum class TtsBackend { pocketTts, kokoroAne, styletts2, supertonic3 };

}  // namespace sonavek

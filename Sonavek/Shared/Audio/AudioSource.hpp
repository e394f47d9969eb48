#pragma once

namespace sonavek {

/// Where live audio comes from; streaming recognisers key their streams by it.
enum class AudioSource { microphone, system };

}  // namespace sonavek

/*
 * Turns sample counts into the encoder frame counts and minimum lengths the Parakeet models work
 * with.
 */
#include "Sonavek/ASR/Parakeet/ASRConstants.hpp"

#include <cmath>

namespace sonavek {

// For example, 16001 samples give ceil(12.5008), which is 13 frames.
int ASRConstants::calculateEncoderFrames(long long samples) {
  return static_cast<int>(std::ceil(static_cast<double>(samples) /
                                    static_cast<double>(samplesPerEncoderFrame)));
}

int ASRConstants::minimumRequiredSamples(int sampleRate) {
  return static_cast<int>(static_cast<double>(sampleRate) * minimumAudioDurationSeconds);
}

}  // namespace sonavek

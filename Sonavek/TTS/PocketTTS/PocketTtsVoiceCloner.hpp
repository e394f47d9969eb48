#pragma once

// A PocketTTS voice from a short recording: the Mimi encoder's conditioning
// rows over a fixed ten-second window become the voice's prompt. Voices are
// stored as raw little-endian floats, 1024 a frame.

#include "Sonavek/TTS/PocketTTS/PocketTtsVoiceData.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace platform::ml {
class Model;
class MultiArray;
}  // namespace platform::ml

namespace sonavek::PocketTtsVoiceCloner {

inline constexpr int sampleRate = 24000;
inline constexpr int frameSize = 1920;
inline constexpr int encoderInputSamples = 240000;
inline constexpr int maxVoiceFrames = 125;
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = 10.0;

/// Mono samples at 24 kHz of any audio file the platform decodes. Throws
/// PocketTTSError.processingFailed ("Failed to load audio file: ...").
std::vector<float> loadAudio(const std::filesystem::path& file);
/// The voice of `file` (loadAudio, then the sample form).
PocketTtsVoiceData cloneVoice(const std::filesystem::path& file, const platform::ml::Model& encoder);
/// The voice of at least one second of 24 kHz samples; only the first ten
/// seconds reach the encoder, and only the frames covering real audio stay.
PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const platform::ml::Model& encoder);
/// Frames [0, f, e] of an encoder output [1, F, D] (float16 or float32, any
/// strides) for f < `frames`, frame-major. Throws processingFailed for an
/// output of fewer than three dimensions or another element type.
std::vector<float> extractConditioning(const platform::ml::MultiArray& output, std::int64_t frames,
                                       std::int64_t embDim);
/// Writes the voice's prompt atomically. A voice `loadVoice` would refuse
/// (no prompt, rows of other than 1024 values, more than 125 frames) is
/// refused with processingFailed and nothing is written.
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
/// A voice file back: 1 to 125 frames of 1024 floats (up to three trailing
/// bytes ignored).
PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

}  // namespace sonavek::PocketTtsVoiceCloner

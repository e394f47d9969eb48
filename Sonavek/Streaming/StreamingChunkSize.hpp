#pragma once

#include "Sonavek/Shared/Catalogue/Repo.hpp"

#include <string>

namespace sonavek {

/// The chunk sizes of the end-of-utterance streaming recogniser, each with
/// its own model folder. The 320 ms size hands 630 ms of audio to the
/// encoder per chunk and advances by 320 ms, so its `durationMs` is 630.
enum class StreamingChunkSize { ms160, ms320, ms1280 };

namespace StreamingChunkSizes {
/// Samples handed to the encoder per chunk: 2560, 10080, 20480.
int chunkSamples(StreamingChunkSize size);
/// Samples the window advances per chunk: 1280, 5120, 20480.
int shiftSamples(StreamingChunkSize size);
/// Mel frames of one chunk (chunkSamples / 160 + 1): 17, 64, 129.
int melFrames(StreamingChunkSize size);
/// Encoder output frames decoded per chunk: 2, 4, 16.
int validOutputLen(StreamingChunkSize size);
/// The chunk length in names and logs: 160, 630, 1280.
int durationMs(StreamingChunkSize size);
/// Mel frames of the pre-cache: 16, 9, 16.
int preCacheSize(StreamingChunkSize size);
/// "160ms", "320ms", "1280ms".
std::string modelSubdirectory(StreamingChunkSize size);
/// The repository of the size's model set.
Repo repo(StreamingChunkSize size);
}  // namespace StreamingChunkSizes

}  // namespace sonavek

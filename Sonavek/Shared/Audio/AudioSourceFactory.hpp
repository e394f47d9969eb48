#pragma once

#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/Audio/AudioSourceError.hpp"
#include "Sonavek/Shared/Audio/DiskBackedAudioSampleSource.hpp"

#include <filesystem>

namespace sonavek {

/// Makes disk-backed sample sources for audio too long to hold in memory.
struct AudioSourceFactory {
  struct DiskBackedResult {
    DiskBackedAudioSampleSource source;
    double loadDuration;  ///< seconds spent making it
  };

  /// Streams the file at `url`, block by block, through the sample-rate
  /// converter into a new temporary file "sonavek-streaming-<UUID>.raw" of
  /// mono 32-bit floats at `targetSampleRate`, and maps it. Memory use is
  /// bounded whatever the length. Every failure is an
  /// `AudioSourceError::processingFailed`, but for audio holding a sample
  /// that is not a finite number (`ASRError::invalidAudioData`), and leaves
  /// no temporary file.
  DiskBackedResult makeDiskBackedSource(const std::filesystem::path& url, int targetSampleRate) const;

  AppLogger logger{"AudioSourceFactory"};
};

}  // namespace sonavek

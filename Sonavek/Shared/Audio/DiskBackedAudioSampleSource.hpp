#pragma once

#include "Sonavek/Shared/Audio/AudioSampleSource.hpp"

#include <filesystem>
#include <memory>

namespace platform::files {
class MappedFile;
}

namespace sonavek {

/// Samples in a memory-mapped raw file of 32-bit floats (machine byte
/// order, no header): pages come from disk only as readers touch them.
///
/// Copies share the mapping and the file. The source never deletes its file
/// by itself: its owner calls `cleanup()` once, after the last read.
struct DiskBackedAudioSampleSource final : AudioSampleSource {
  DiskBackedAudioSampleSource(std::shared_ptr<const platform::files::MappedFile> mappedData,
                              std::filesystem::path fileURL);

  int64_t sampleCount() const override { return sampleCount_; }
  void copySamples(float* destination, int64_t offset, int64_t count) const override;
  /// Deletes the file; reports nothing, also when it is already gone.
  void cleanup() const;

  std::shared_ptr<const platform::files::MappedFile> mappedData;
  int floatStride = 4;
  std::filesystem::path fileURL;

 private:
  int64_t sampleCount_ = 0;
};

}  // namespace sonavek

/*
 * Exposes a mapped raw float file as a sample source. The sample count is taken from the mapping's
 * byte size at construction, reads copy straight out of the mapped bytes, and cleanup deletes the
 * backing file by its path.
 */
#include "Sonavek/Shared/Audio/DiskBackedAudioSampleSource.hpp"

#include "Platform/Core/MappedFile.hpp"
#include "Platform/Core/TemporaryFiles.hpp"

#include <cstring>
#include <system_error>

namespace sonavek {

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const platform::files::MappedFile> mapped,
                                                         std::filesystem::path url)
    : mappedData(std::move(mapped)), fileURL(std::move(url)) {
  // Computed once. A null mapping counts as empty, and trailing bytes short of a whole float are
  // not counted, so 10 bytes give 2 samples.
  sampleCount_ = mappedData ? static_cast<int64_t>(mappedData->size() / sizeof(float)) : 0;
}

void DiskBackedAudioSampleSource::copySamples(float* destination, int64_t offset, int64_t count) const {
  // With no mapping or no mapped bytes, the destination is left untouched.
  if (!mappedData || mappedData->data() == nullptr) return;
  // The mapping is page-aligned, so the floats are aligned too.
  detail::copyClamped(reinterpret_cast<const float*>(mappedData->data()), sampleCount_, destination, offset, count);
}

void DiskBackedAudioSampleSource::cleanup() const { platform::files::temporary::remove(fileURL); }

}  // namespace sonavek

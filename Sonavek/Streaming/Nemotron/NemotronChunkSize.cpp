/*
 * Maps chunk sizes to and from their millisecond values, to catalogue entries and to model
 * subdirectory names; fromRawValue scans allCases, so a size missing from that list cannot be
 * parsed.
 */
#include "Sonavek/Streaming/Nemotron/NemotronChunkSize.hpp"

namespace sonavek {

std::optional<NemotronChunkSize> NemotronChunkSizes::fromRawValue(int64_t raw) {
  for (const auto size : allCases())
    if (rawValue(size) == raw) return size;
  return std::nullopt;
}

const std::array<NemotronChunkSize, 3>& NemotronChunkSizes::allCases() {
  static const std::array<NemotronChunkSize, 3> cases{NemotronChunkSize::ms2240, NemotronChunkSize::ms1120,
                                                      NemotronChunkSize::ms560};
  return cases;
}

Repo NemotronChunkSizes::repo(NemotronChunkSize size) {
  switch (size) {
    case NemotronChunkSize::ms2240: return Repo::nemotronStreaming2240;
    case NemotronChunkSize::ms1120: return Repo::nemotronStreaming1120;
    case NemotronChunkSize::ms560: return Repo::nemotronStreaming560;
  }
  // Reached only by a value outside the three enumerators, such as a cast integer; it maps to the
  // 1120 ms repository.
  return Repo::nemotronStreaming1120;
}

std::string NemotronChunkSizes::subdirectory(NemotronChunkSize size) {
  // For ms560 this gives "nemotron_coreml_560ms".
  return "nemotron_coreml_" + std::to_string(rawValue(size)) + "ms";
}

}  // namespace sonavek

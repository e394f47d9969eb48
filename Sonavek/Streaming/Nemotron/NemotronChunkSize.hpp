#pragma once

#include "Sonavek/Shared/Catalogue/Repo.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace sonavek {

/// The chunk lengths in which the English Nemotron streaming model is
/// published; the raw value is the length in milliseconds.
enum class NemotronChunkSize : int64_t { ms2240 = 2240, ms1120 = 1120, ms560 = 560 };

namespace NemotronChunkSizes {
/// Exactly 2240, 1120 or 560; none for any other number.
std::optional<NemotronChunkSize> fromRawValue(int64_t raw);
inline int64_t rawValue(NemotronChunkSize size) { return static_cast<int64_t>(size); }
/// [ms2240, ms1120, ms560].
const std::array<NemotronChunkSize, 3>& allCases();
/// The catalogue entry of the size.
Repo repo(NemotronChunkSize size);
/// "nemotron_coreml_<ms>ms".
std::string subdirectory(NemotronChunkSize size);
}  // namespace NemotronChunkSizes

}  // namespace sonavek

/*
 * Loads a voice's style table as a flat vector of 32-bit floats and hands out the style row that
 * matches a phoneme count. The constructor enforces the exact element count, so load and slice can
 * rely on a full table. slice copies one row into its two 128-value halves.
 */
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneVoicePack.hpp"

#include "Platform/Core/Files.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace sonavek {

namespace {
constexpr size_t voicePackElements =
    static_cast<size_t>(KokoroAneConstants::voicePackRows) * KokoroAneConstants::voicePackCols;
}  // namespace

KokoroAneVoicePack::KokoroAneVoicePack(std::vector<float> values) : storage(std::move(values)) {
  // The indexing in slice relies on this count; with a shorter vector, slice could read past the
  // end.
  if (storage.size() != voicePackElements)
    throw KokoroAneError::invalidVoicePack("expected " + std::to_string(voicePackElements) + " fp32 elements, got " +
                                           std::to_string(storage.size()));
}

KokoroAneVoicePack KokoroAneVoicePack::load(const std::filesystem::path& url) {
  std::error_code ec;
  if (!std::filesystem::exists(url, ec)) throw KokoroAneError::voicePackMissing(url);
  // A pack is half a megabyte; anything far larger is not one and is not
  // read into memory whole.
  const auto bytes = platform::files::readRegularBytes(url, voicePackElements * sizeof(float) * 64);
  if (bytes.size() % sizeof(float) != 0)
    throw KokoroAneError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                           " is not a multiple of sizeof(Float)=" + std::to_string(sizeof(float)));
  // The bytes are taken as raw floats in host byte order, with no conversion.
  std::vector<float> values(bytes.size() / sizeof(float));
  // The empty check keeps memcpy off an empty buffer; an empty file then fails in the
  // constructor's count check.
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
  return KokoroAneVoicePack(std::move(values));
}

std::pair<std::vector<float>, std::vector<float>> KokoroAneVoicePack::slice(long long tokenCount) const {
  // Example: tokenCount 1 reads row 0, zero or negative counts clamp to row 0, and counts past the
  // last row read the last row.
  const long long row = std::clamp(tokenCount - 1, 0LL, static_cast<long long>(KokoroAneConstants::voicePackRows - 1));
  const auto base = storage.begin() + row * KokoroAneConstants::voicePackCols;
  std::vector<float> timbre(base, base + 128);
  std::vector<float> prosody(base + 128, base + 256);
  // Prosody is returned first: the pair is (prosody, timbre) while the row stores timbre first.
  return {std::move(prosody), std::move(timbre)};
}

}  // namespace sonavek

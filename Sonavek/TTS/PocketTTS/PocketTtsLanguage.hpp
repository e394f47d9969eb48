#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonavek {

/// The PocketTTS language packs. Packs named "24L" have a 24-layer
/// transformer, the others 6 layers; French exists only as a 24-layer pack.
enum class PocketTtsLanguage {
  english,
  french24L,
  german,
  german24L,
  italian,
  italian24L,
  portuguese,
  portuguese24L,
  spanish,
  spanish24L,
};

/// Every pack, in declaration order.
inline constexpr std::array<PocketTtsLanguage, 10> allPocketTtsLanguages = {
    PocketTtsLanguage::english,    PocketTtsLanguage::french24L,     PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,  PocketTtsLanguage::italian,       PocketTtsLanguage::italian24L,
    PocketTtsLanguage::portuguese, PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,
    PocketTtsLanguage::spanish24L};

/// The raw value: "english", "french_24l", "german", "german_24l", ...
std::string_view rawValue(PocketTtsLanguage language);
/// The pack whose raw value is exactly `raw` (case-sensitive, untrimmed).
std::optional<PocketTtsLanguage> pocketTtsLanguage(std::string_view raw);
/// The pack's folder in the repository: "v2.1/" and the raw value.
std::string repoSubdirectory(PocketTtsLanguage language);
/// Transformer layers of the pack's models (and key-value cache tensors).
int transformerLayers(PocketTtsLanguage language);

}  // namespace sonavek

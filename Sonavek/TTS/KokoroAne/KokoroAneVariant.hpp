#pragma once

#include "Sonavek/Shared/Catalogue/Repo.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace sonavek {

/// The three language variants of the Kokoro voice.
enum class KokoroAneVariant { english, mandarin, japanese };

/// english, mandarin, japanese.
const std::array<KokoroAneVariant, 3>& allKokoroAneVariants();
/// "english", "mandarin", "japanese".
std::string_view rawValue(KokoroAneVariant variant);
/// Exactly one of the raw values (case-sensitive), else absent.
std::optional<KokoroAneVariant> kokoroAneVariantFromRawValue(std::string_view raw);
/// The model repository of the variant (`kokoroAne`, `kokoroAneZh`, `kokoroAneJa`).
Repo repo(KokoroAneVariant variant);
/// "af_heart", "zf_001", "jf_alpha".
std::string_view variantDefaultVoice(KokoroAneVariant variant);
/// True for every variant but english: voice packs lie under "voices/".
bool useVoicesSubdir(KokoroAneVariant variant);

}  // namespace sonavek

/*
 * Maps each Kokoro language variant to its raw string, model repository, default voice and
 * voice-pack layout. `allKokoroAneVariants` fixes the order the reverse lookup scans in. Every
 * switch ends with a fallback that returns the english value, which is reached only for a value
 * outside the three enum cases.
 */
#include "Sonavek/TTS/KokoroAne/KokoroAneVariant.hpp"

#include "Sonavek/TTS/KokoroAne/KokoroAneConstants.hpp"

namespace sonavek {

const std::array<KokoroAneVariant, 3>& allKokoroAneVariants() {
  static const std::array<KokoroAneVariant, 3> all = {KokoroAneVariant::english, KokoroAneVariant::mandarin,
                                                      KokoroAneVariant::japanese};
  return all;
}

std::string_view rawValue(KokoroAneVariant variant) {
  switch (variant) {
    case KokoroAneVariant::english: return "english";
    case KokoroAneVariant::mandarin: return "mandarin";
    case KokoroAneVariant::japanese: return "japanese";
  }
  return "english";
}

// Scans the variants in `allKokoroAneVariants` order and compares each one's raw value byte for
// byte, so "English" or " english" gives nullopt.
std::optional<KokoroAneVariant> kokoroAneVariantFromRawValue(std::string_view raw) {
  for (auto v : allKokoroAneVariants())
    if (rawValue(v) == raw) return v;
  return std::nullopt;
}

Repo repo(KokoroAneVariant variant) {
  switch (variant) {
    case KokoroAneVariant::english: return Repo::kokoroAne;
    case KokoroAneVariant::mandarin: return Repo::kokoroAneZh;
    case KokoroAneVariant::japanese: return Repo::kokoroAneJa;
  }
  return Repo::kokoroAne;
}

std::string_view variantDefaultVoice(KokoroAneVariant variant) {
  switch (variant) {
    case KokoroAneVariant::english: return KokoroAneConstants::defaultVoice;
    case KokoroAneVariant::mandarin: return KokoroAneConstants::defaultVoiceMandarin;
    case KokoroAneVariant::japanese: return KokoroAneConstants::defaultVoiceJapanese;
  }
  return KokoroAneConstants::defaultVoice;
}

// Mandarin and Japanese give true; english gives false.
bool useVoicesSubdir(KokoroAneVariant variant) { return variant != KokoroAneVariant::english; }

}  // namespace sonavek

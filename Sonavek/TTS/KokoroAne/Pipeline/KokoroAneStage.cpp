/*
 * Keeps one table row per stage, holding its raw name and compiled model folder, and answers
 * lookups from that table. `rawValue` and `bundleName` index the table by the enum's integer
 * value, while the reverse lookup scans the rows. The timings subscript returns a reference to the
 * field for a stage, so callers write each stage's milliseconds in place.
 */
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"

namespace sonavek {

namespace {

struct StageRow {
  KokoroAneStage stage;
  std::string_view raw;
  std::string_view bundle;
};

// Row i must describe the stage whose enum value is i. Reordering either the enum or the rows
// would make `rawValue` and `bundleName` return another stage's data.
constexpr std::array<StageRow, 7> stageRows = {{
    {KokoroAneStage::albert, "albert", "KokoroAlbert.mlmodelc"},
    {KokoroAneStage::postAlbert, "postAlbert", "KokoroPostAlbert.mlmodelc"},
    {KokoroAneStage::alignment, "alignment", "KokoroAlignment.mlmodelc"},
    {KokoroAneStage::prosody, "prosody", "KokoroProsody.mlmodelc"},
    {KokoroAneStage::noise, "noise", "KokoroNoise_v2.mlmodelc"},
    {KokoroAneStage::vocoder, "vocoder", "KokoroVocoder.mlmodelc"},
    {KokoroAneStage::tail, "tail", "KokoroTail.mlmodelc"},
}};

}  // namespace

const std::array<KokoroAneStage, 7>& allKokoroAneStages() {
  static const std::array<KokoroAneStage, 7> all = {KokoroAneStage::albert,  KokoroAneStage::postAlbert,
                                                    KokoroAneStage::alignment, KokoroAneStage::prosody,
                                                    KokoroAneStage::noise,   KokoroAneStage::vocoder,
                                                    KokoroAneStage::tail};
  return all;
}

// Indexes the table by the enum's integer value; for example, prosody (3) reads row 3, "prosody".
std::string_view rawValue(KokoroAneStage stage) { return stageRows[static_cast<size_t>(stage)].raw; }

std::optional<KokoroAneStage> kokoroAneStageFromRawValue(std::string_view raw) {
  // The match is exact and case-sensitive. An unknown name gives nullopt.
  for (const auto& r : stageRows)
    if (r.raw == raw) return r.stage;
  return std::nullopt;
}

std::string_view bundleName(KokoroAneStage stage) { return stageRows[static_cast<size_t>(stage)].bundle; }

double& KokoroAneStageTimings::operator[](KokoroAneStage stage) {
  switch (stage) {
    case KokoroAneStage::albert: return albert;
    case KokoroAneStage::postAlbert: return postAlbert;
    case KokoroAneStage::alignment: return alignment;
    case KokoroAneStage::prosody: return prosody;
    case KokoroAneStage::noise: return noise;
    case KokoroAneStage::vocoder: return vocoder;
    case KokoroAneStage::tail: return tail;
  }
  // Reached only for a stage value outside the enum; it falls back to the tail field.
  return tail;
}

}  // namespace sonavek

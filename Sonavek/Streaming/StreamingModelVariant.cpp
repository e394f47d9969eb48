/*
 * Describes each streaming variant as one row of a fixed table (raw value, display name, engine
 * family, repository and its family's chunk settings) and answers every per-variant query by
 * reading that row. Rows are looked up by the enum's integer value, so the table must list the
 * variants in exactly the enum's order. allCases and fromRawValue walk the same table.
 * createManager turns a row into a recogniser: the family picks the class, and the row's chunk
 * settings, or the fixed Unified constants built around its geometry, become the constructor
 * arguments.
 */
#include "Sonavek/Streaming/StreamingModelVariant.hpp"

#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"
#include "Sonavek/Streaming/StreamingEouAsrManager.hpp"
#include "Sonavek/Unified/StreamingUnifiedAsrManager.hpp"
#include "Sonavek/Unified/UnifiedAsrManager.hpp"

namespace sonavek::StreamingModelVariants {

namespace {

using V = StreamingModelVariant;
using F = EngineFamily;

// One variant's settings. Only the fields of the row's own family are set: eou for parakeetEou,
// nemotron for nemotron, and the two geometry numbers for parakeetUnified. The others stay empty
// or zero.
struct VariantRow {
  V variant;
  std::string_view raw;
  std::string_view displayName;
  F family;
  Repo repo;
  std::optional<StreamingChunkSize> eou;
  std::optional<NemotronChunkSize> nemotron;
  int64_t unifiedChunk;  ///< 0: no geometry
  // Read only when unifiedChunk is nonzero. The 640ms row pairs 7 with 1, while the other
  // streaming Unified rows use equal values.
  int64_t unifiedRight;
};

constexpr auto none = std::nullopt;

// clang-format off
const VariantRow variantRows[] = {
  {V::parakeetEou160ms,          "parakeet-eou-160ms",           "Parakeet EOU 120M (160ms)",                 F::parakeetEou,     Repo::parakeetEou160,        StreamingChunkSize::ms160,  none,                    0,  0},
  {V::parakeetEou320ms,          "parakeet-eou-320ms",           "Parakeet EOU 120M (320ms)",                 F::parakeetEou,     Repo::parakeetEou320,        StreamingChunkSize::ms320,  none,                    0,  0},
  {V::parakeetEou1280ms,         "parakeet-eou-1280ms",          "Parakeet EOU 120M (1280ms)",                F::parakeetEou,     Repo::parakeetEou1280,       StreamingChunkSize::ms1280, none,                    0,  0},
  {V::nemotron2240ms,            "nemotron-2240ms",              "Nemotron 0.6B (2240ms)",                    F::nemotron,        Repo::nemotronStreaming2240, none,                       NemotronChunkSize::ms2240, 0,  0},
  {V::nemotron1120ms,            "nemotron-1120ms",              "Nemotron 0.6B (1120ms)",                    F::nemotron,        Repo::nemotronStreaming1120, none,                       NemotronChunkSize::ms1120, 0,  0},
  {V::nemotron560ms,             "nemotron-560ms",               "Nemotron 0.6B (560ms)",                     F::nemotron,        Repo::nemotronStreaming560,  none,                       NemotronChunkSize::ms560,  0,  0},
  {V::parakeetUnified2080ms,     "parakeet-unified-2080ms",      "Parakeet Unified 0.6B (2080ms)",            F::parakeetUnified, Repo::parakeetUnified,       none,                       none,                    13, 13},
  {V::parakeetUnified1120ms,     "parakeet-unified-1120ms",      "Parakeet Unified 0.6B (1120ms)",            F::parakeetUnified, Repo::parakeetUnified,       none,                       none,                    7,  7},
  {V::parakeetUnified320ms,      "parakeet-unified-320ms",       "Parakeet Unified 0.6B (320ms)",             F::parakeetUnified, Repo::parakeetUnified,       none,                       none,                    2,  2},
  {V::parakeetUnified640ms,      "parakeet-unified-640ms",       "Parakeet Unified 0.6B (640ms)",             F::parakeetUnified, Repo::parakeetUnified,       none,                       none,                    7,  1},
  {V::parakeetUnifiedOffline15s, "parakeet-unified-offline-15s", "Parakeet Unified 0.6B (offline 15s batch)", F::parakeetUnified, Repo::parakeetUnified,       none,                       none,                    0,  0},
};
// clang-format on

const VariantRow& variantRow(V variant) { return variantRows[static_cast<size_t>(variant)]; }

/// The Unified constants around a geometry.
UnifiedConfig variantUnifiedConfig(int64_t chunk, int64_t right) { return {70, chunk, right, 16000, 1280, 128, 2, 640, 1024, 10}; }

}  // namespace

// The switch covers all three families, so the trailing empty string is reached only by a value
// outside them.
std::string_view rawValue(EngineFamily family) {
  switch (family) {
    case F::parakeetEou: return "parakeet-eou";
    case F::nemotron: return "nemotron";
    case F::parakeetUnified: return "parakeet-unified";
  }
  return "";
}

// Compares against rawValue of each family in turn, so equality is exact and case-sensitive:
// "nemotron" gives nemotron, and "Nemotron" gives none.
std::optional<EngineFamily> engineFamilyFromRawValue(std::string_view raw) {
  for (const F f : {F::parakeetEou, F::nemotron, F::parakeetUnified})
    if (rawValue(f) == raw) return f;
  return std::nullopt;
}

std::string_view rawValue(StreamingModelVariant variant) { return variantRow(variant).raw; }

// Scans the rows in table order and returns the first whose raw text equals the input exactly; the
// raw values are distinct, so at most one matches.
std::optional<StreamingModelVariant> fromRawValue(std::string_view raw) {
  for (const auto& row : variantRows)
    if (row.raw == raw) return row.variant;
  return std::nullopt;
}

// Built once on first call from the table order, which equals the enum order. The size 11 must
// equal the row count, because every index from 0 to 10 is read from the table.
const std::array<StreamingModelVariant, 11>& allCases() {
  static const std::array<StreamingModelVariant, 11> cases = [] {
    std::array<StreamingModelVariant, 11> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = variantRows[i].variant;
    return out;
  }();
  return cases;
}

std::string_view displayName(StreamingModelVariant variant) { return variantRow(variant).displayName; }
EngineFamily engineFamily(StreamingModelVariant variant) { return variantRow(variant).family; }
Repo repo(StreamingModelVariant variant) { return variantRow(variant).repo; }
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) { return variantRow(variant).eou; }
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) { return variantRow(variant).nemotron; }

// The EOU, Nemotron and offline rows all hold chunk 0 and so give none. A Unified streaming row's
// geometry is wrapped in the shared constants; parakeetUnified320ms, for example, gives
// variantUnifiedConfig(2, 2).
std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant) {
  const auto& row = variantRow(variant);
  if (row.unifiedChunk == 0) return std::nullopt;
  return variantUnifiedConfig(row.unifiedChunk, row.unifiedRight);
}

std::unique_ptr<StreamingAsrManager> createManager(StreamingModelVariant variant,
                                                   const std::optional<platform::ml::ModelConfiguration>& configuration) {
  // An absent configuration becomes a default-constructed one, so every manager receives a
  // configuration value.
  const platform::ml::ModelConfiguration config = configuration ? *configuration : platform::ml::ModelConfiguration{};
  const auto& row = variantRow(variant);
  switch (row.family) {
    case F::parakeetEou:
      // Every EOU row carries an eou chunk size, so the dereference holds for this family. The
      // 1280 and false arguments are the same for all three EOU variants.
      return std::make_unique<StreamingEouAsrManager>(config, *row.eou, 1280, false);
    case F::nemotron:
      // Nemotron rows hand over their chunk size as the optional itself, without unwrapping it.
      return std::make_unique<StreamingNemotronAsrManager>(config, row.nemotron);
    case F::parakeetUnified:
      // The offline variant has no geometry of its own. It gets the non-streaming
      // UnifiedAsrManager with the 13/13 geometry, the same numbers as the 2080ms row.
      if (variant == V::parakeetUnifiedOffline15s) {
        return std::make_unique<UnifiedAsrManager>(config, variantUnifiedConfig(13, 13), UnifiedEncoderPrecision::int8);
      }
      // The other four Unified rows have a nonzero chunk, so unifiedConfig has a value here. Both
      // Unified branches use the int8 encoder.
      return std::make_unique<StreamingUnifiedAsrManager>(config, *unifiedConfig(variant), UnifiedEncoderPrecision::int8);
  }
  // Reached only for a family value outside the three cases.
  return nullptr;
}

}  // namespace sonavek::StreamingModelVariants

#pragma once

#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Sonavek/Streaming/StreamingChunkSize.hpp"
#include "Sonavek/Unified/UnifiedConfig.hpp"

#include "Platform/ML/ModelConfiguration.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sonavek {

class StreamingAsrManager;

/// The eleven ready-made streaming configurations of the package, in their
/// listing order, each with its raw value, display name, engine family,
/// repository and chunk settings; `createManager` is the one place that
/// creates the streaming recognisers.
enum class StreamingModelVariant {
  parakeetEou160ms,
  parakeetEou320ms,
  parakeetEou1280ms,
  nemotron2240ms,
  nemotron1120ms,
  nemotron560ms,
  parakeetUnified2080ms,
  parakeetUnified1120ms,
  parakeetUnified320ms,
  parakeetUnified640ms,
  parakeetUnifiedOffline15s,
};

namespace StreamingModelVariants {

enum class EngineFamily { parakeetEou, nemotron, parakeetUnified };

/// "parakeet-eou", "nemotron", "parakeet-unified".
std::string_view rawValue(EngineFamily family);
/// Exact, case-sensitive; none for any other text.
std::optional<EngineFamily> engineFamilyFromRawValue(std::string_view raw);

/// "parakeet-eou-160ms" … "parakeet-unified-offline-15s".
std::string_view rawValue(StreamingModelVariant variant);
/// Exact, case-sensitive; none for any other text.
std::optional<StreamingModelVariant> fromRawValue(std::string_view raw);
const std::array<StreamingModelVariant, 11>& allCases();

std::string_view displayName(StreamingModelVariant variant);
EngineFamily engineFamily(StreamingModelVariant variant);
Repo repo(StreamingModelVariant variant);
std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant);
std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant);
/// The four streaming Unified variants' geometry; none for the offline one.
std::optional<UnifiedConfig> unifiedConfig(StreamingModelVariant variant);

/// A new, unloaded recogniser of the variant; without a configuration a
/// default one. Loads nothing and cannot fail.
std::unique_ptr<StreamingAsrManager> createManager(
    StreamingModelVariant variant, const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt);

}  // namespace StreamingModelVariants

}  // namespace sonavek

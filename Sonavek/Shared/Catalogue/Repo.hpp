#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sonavek {

/// The model-hub repositories the package can download and load: one case per
/// model set. Every repository belongs to the hub organisation "Quellmark"; a
/// case may point into a sub-folder of its repository, and its identifier
/// then carries a suffix ("Quellmark/<repository>/<suffix>").
///
/// Declaration order is the order of `allRepos()`.
enum class Repo {
  vad,
  parakeetV3,
  parakeetV2,
  parakeetCtc110m,
  parakeetCtc06b,
  senseVoiceSmall,
  paraformerLargeZh,
  parakeetJa,
  parakeetEou160,
  parakeetEou320,
  parakeetEou1280,
  nemotronStreaming2240,
  nemotronStreaming1120,
  nemotronStreaming560,
  parakeetUnified,
  nemotronMultilingual,
  diarizer,
  kokoro,
  kokoroAne,
  kokoroAneZh,
  kokoroAneJa,
  sortformer,
  lseendAmi,
  lseendCallHome,
  lseendDihard2,
  lseendDihard3,
  pocketTts,
  multilingualG2p,
  parakeetTdtCtc110m,
  cohereTranscribeCoreml,
  styletts2,
  supertonic3,
};

/// The hub organisation every repository belongs to.
inline constexpr std::string_view repoOrganisation = "Quellmark";

/// All 32 cases in declaration order.
const std::array<Repo, 32>& allRepos();

/// "Quellmark/" + `name`: the full identifier, with the suffix when there is one.
std::string rawValue(Repo repo);
/// The case whose `rawValue` equals `raw` exactly (letter case matters).
std::optional<Repo> repoFromRawValue(std::string_view raw);
/// The identifier without the organisation: the repository name, then "/" and
/// the suffix when the case has one.
std::string name(Repo repo);
/// "Quellmark/" + the repository name alone: the hub repository to list and
/// download from.
std::string remotePath(Repo repo);
/// The folder inside the repository that holds the model files, or none when
/// they lie at its root.
std::optional<std::string> subPath(Repo repo);
/// The folder of the local model cache that receives the model set.
std::string folderName(Repo repo);

/// The two encoder builds of the Parakeet TDT model sets.
enum class ParakeetEncoderPrecision { int8, int4 };

const std::array<ParakeetEncoderPrecision, 2>& allParakeetEncoderPrecisions();
std::string_view rawValue(ParakeetEncoderPrecision precision);
/// Exact match of "int8" or "int4", otherwise none.
std::optional<ParakeetEncoderPrecision> parakeetEncoderPrecisionFromRawValue(std::string_view raw);
/// The compiled encoder the model set loads for that precision.
std::string_view encoderFileName(ParakeetEncoderPrecision precision);

}  // namespace sonavek

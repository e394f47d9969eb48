#pragma once

#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneVariant.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace sonavek {

/// Makes sure the Kokoro voice's files are on disk, fetching what is missing
/// from the model hub. Keeps no state: each operation looks at the disk
/// (existence only), fetches the missing files and says where they are.
/// Single files are written whole, then moved into place, so a failed fetch
/// leaves nothing behind.
///
/// The models root is `directory` when given, else the synthesis cache root
/// + "Models". Below it: the variant folders of `repo(variant)`, and "kokoro"
/// for the shared English assets.
namespace KokoroAneResourceDownloader {
using ProgressHandler = ModelHub::ProgressHandler;
using Path = std::filesystem::path;

inline constexpr std::string_view modelsSubdirectory = "Models";

/// The variant's model folder, with the seven stages, "vocab.json" and the
/// default voice present (downloaded as a set when any is missing).
Path ensureModels(KokoroAneVariant variant, const std::optional<Path>& directory = std::nullopt,
                  const ProgressHandler& progressHandler = {}, std::stop_token stop = {});
/// The voice pack file of `voice` (only its letters, numbers and "_" kept;
/// "voices/" in front for every variant but english), fetched when missing.
/// Throws `KokoroAneError::downloadFailed` when nothing of the name is left.
Path ensureVoicePack(std::string_view voice, const Path& repoDirectory, KokoroAneVariant variant,
                     std::stop_token stop = {});
/// The "kokoro" folder holding "us_lexicon_cache.json", or absent (with a
/// warning) on any failure.
std::optional<Path> ensureEnglishLexicon(const std::optional<Path>& directory = std::nullopt,
                                         std::stop_token stop = {});
/// The shared English grapheme-to-phoneme models in "kokoro".
void ensureG2PAssets(const std::optional<Path>& directory = std::nullopt, const ProgressHandler& progressHandler = {},
                     std::stop_token stop = {});
/// The "g2p" folder with the two pinyin dictionaries; throws on any failure.
Path ensureMandarinG2P(const Path& repoDirectory, const ProgressHandler& progressHandler = {},
                       std::stop_token stop = {});
/// The "g2p" folder with the three segmentation tables, or absent (with a
/// warning) at the first failure.
std::optional<Path> ensureMandarinJiebaHmm(const Path& repoDirectory, std::stop_token stop = {});
/// The "g2pw" folder with its vocabulary, polyphone list and model, or
/// absent (with an info line).
std::optional<Path> ensureMandarinG2pw(const Path& repoDirectory, std::stop_token stop = {});
}  // namespace KokoroAneResourceDownloader

}  // namespace sonavek

#pragma once

#include "Sonavek/Shared/Download/ModelHub.hpp"

#include <filesystem>
#include <optional>
#include <stop_token>

/// Makes the StyleTTS2 voice's files present before they are loaded: the
/// eight default stages, the bucket bundles on demand, and the shared
/// English front end's grapheme-to-phoneme assets and lexicon file from the
/// Kokoro repository. A warm cache costs only existence tests. Every
/// download failure is reported as `StyleTTS2Error::downloadFailed`.
///
/// The models root is `directory` when given, else the synthesis cache root
/// + "Models".
namespace sonavek::StyleTTS2ResourceDownloader {

using Path = std::filesystem::path;
using ProgressHandler = ModelHub::ProgressHandler;

/// The StyleTTS2 folder with the eight default stages (the repository
/// downloaded when any is missing).
Path ensureDefaultModels(const std::optional<Path>& directory = std::nullopt,
                         const ProgressHandler& progressHandler = {}, std::stop_token stop = {});
/// The bundles of bucket `t` (64, 128 or 256) in `folder`, fetching only the
/// missing ones. Throws `noBucketAvailable(t)` for any other size.
void ensureBucket(int t, const Path& folder, std::stop_token stop = {});
/// The grapheme-to-phoneme assets in the Kokoro folder of the models root.
void ensureG2PAssets(const std::optional<Path>& directory = std::nullopt,
                     const ProgressHandler& progressHandler = {}, std::stop_token stop = {});
/// The Kokoro folder of the default models root, holding
/// "us_lexicon_cache.json".
Path ensureLexiconCache(std::stop_token stop = {});
/// The same in `directory`'s "kokoro" folder (absent: the default root's).
Path ensureLexiconCache(const std::optional<Path>& directory, std::stop_token stop = {});

}  // namespace sonavek::StyleTTS2ResourceDownloader

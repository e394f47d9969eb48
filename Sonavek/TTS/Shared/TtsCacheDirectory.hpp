#pragma once

#include <filesystem>

namespace sonavek {

/// The synthesis cache: every voice keeps its models below this root, in
/// "Models" and then one folder per engine. It is apart from the recognition
/// model cache.
namespace TtsCacheDirectory {
/// `$XDG_CACHE_HOME` (default `~/.cache`) + "sonavek", without touching the disk.
std::filesystem::path rootPath();
/// `rootPath()`, created with its missing parents when nothing exists there
/// (a regular file there counts as existing). Throws the file system's error.
std::filesystem::path ensure();
}  // namespace TtsCacheDirectory

}  // namespace sonavek

#pragma once

#include "Platform/App/EnvironmentSource.hpp"
#include "Platform/App/ProcessFacts.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// The two folders the application works in, resolved once when the
/// delegate is made: the project root (the local runtime, its scripts and
/// shared configuration; children start there) and the data root (where
/// everything the application produces goes, and the user's configuration).
/// Nothing here creates or writes anything, except `privateWorkingFolder`.
namespace parlowen {

/// The manifest of the application's own build, looked for inside
/// "native/ParlowenHotkey" of a working copy.
inline constexpr const char* applicationManifestMarker = "native/ParlowenHotkey/CMakeLists.txt";
/// The bundle resource that names the project root.
inline constexpr const char* projectRootPointerFile = "parlowen-root.txt";

/// `path` made absolute against `base` and lexically normalised, without a
/// trailing separator (an empty path is `base`).
std::filesystem::path standardizedPath(const std::filesystem::path& path, const std::filesystem::path& base);

/// The standardized candidate when it holds "pyproject.toml" and either the
/// application manifest or "src/parlowen/cli.py"; else none.
std::optional<std::filesystem::path> validatedProjectRoot(const std::filesystem::path& candidate,
                                                          const std::filesystem::path& workingDirectory);

/// The validated folder named by the pointer file in `resourcesDirectory`:
/// an absolute path, or one relative to the resources. None when the file is
/// missing, unreadable, not UTF-8, blank or names no valid root.
std::optional<std::filesystem::path> bundledProjectRoot(const std::filesystem::path& resourcesDirectory);

/// The first valid root found walking up from each start point in turn, at
/// most 10 folders each (the start and 9 ancestors).
std::optional<std::filesystem::path> findProjectRoot(const std::vector<std::filesystem::path>& startPoints);

/// Whether `folder` is the resources folder or lies inside it.
bool isPackagedRuntimeRoot(const std::filesystem::path& folder, const std::filesystem::path& resourcesDirectory);

/// "Morvanta" for that application name, else "Parlowen Local".
std::string packagedDataFolderName(const std::string& appName);

/// The user's application data folder: `$XDG_DATA_HOME` when set to an
/// absolute path, else `$HOME/.local/share`.
std::filesystem::path applicationSupportDirectory(const platform::app::EnvironmentSource& environment);

/// The data root: "PARLOWEN_APP_DATA_ROOT" if set, else "PARLOWEN_LOG_ROOT"
/// if set (only the first set one counts, so a blank first hides the
/// second); a non-blank value is used as given. Otherwise the project root,
/// unless the runtime is the bundled one or the project root is only the
/// working directory that nothing vouched for: then the packaged folder
/// under the user's application data, so a process started at login never
/// writes into whatever folder it was started from.
std::filesystem::path resolvedAppDataRoot(const std::filesystem::path& projectRoot, bool usesBundledRuntime,
                                          const platform::app::EnvironmentSource& environment,
                                          const std::string& appName, bool projectRootIsWorkingDirectory = false);

struct ResolvedRoots {
  std::filesystem::path projectRoot;
  std::filesystem::path appDataRoot;
  bool usesBundledRuntime = false;
  /// No override, bundle or search gave a root: the working directory stands in.
  bool projectRootIsWorkingDirectory = false;
  /// The project root carries the markers, or "PARLOWEN_ROOT" names it. Only
  /// such a root's own programs (its start scripts, its ".venv/bin/python")
  /// are ever run: a working directory that merely stands in may be any
  /// folder the program was started from.
  bool projectRootValidated = false;
};

/// Both roots as the delegate's initialiser resolves them: "PARLOWEN_ROOT"
/// when valid, else the bundle's pointer, else the upward search from the
/// working directory and then the executable's folder, else the working
/// directory.
ResolvedRoots resolveRoots(const platform::app::EnvironmentSource& environment, const platform::app::AppBundle& bundle,
                           const std::filesystem::path& workingDirectory, const std::string& appName);

/// The phrase-fix files, shipped copy first: "config/phrase_fixes.json" in
/// the project root, then in the data root (once when both are the same).
std::vector<std::filesystem::path> phraseFixConfigPaths(const std::filesystem::path& projectRoot,
                                                        const std::filesystem::path& appDataRoot);

/// A folder for working audio and drafts that only this user can read:
/// `name` under `$XDG_RUNTIME_DIR` when set, else under the temporary
/// folder (`$TMPDIR`, else "/tmp"). Made with mode 0700 when missing; an
/// existing one is refused (none) unless it is a real folder owned by this
/// user with no rights for anyone else.
std::optional<std::filesystem::path> privateWorkingFolder(const platform::app::EnvironmentSource& environment,
                                                          const std::string& name = "ParlowenLocal");

}  // namespace parlowen

/*
 * Resolves the project root and the data root from environment variables, the bundle's pointer
 * file and an upward folder search, accepting a folder only when validatedProjectRoot finds its
 * marker files. resolveRoots applies these sources in a fixed order and then derives the data root
 * and flags from the outcome. Paths are compared after standardizedPath, so trailing slashes or
 * dot segments do not change the result.
 */
#include "ParlowenHotkey/ProjectRoots.hpp"

#include "ParlowenHotkeyCore/Settings.hpp"
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace parlowen {

namespace {

/// A pointer file names one folder; anything longer is not a pointer file.
constexpr size_t pointerFileLimit = 64 * 1024;

// The error_code overload turns permission or I/O errors into false instead of throwing.
bool pathExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Rejects stray continuation bytes, truncated sequences, overlong forms, surrogates and code
// points above U+10FFFF; for example, C0 80 decodes to 0, below the two-byte minimum 0x80, so it
// fails.
bool isValidUtf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence's last byte sits at i + extra, which must still lie inside the text.
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::optional<std::string> readSmallUtf8File(const fs::path& file) {
  std::string text;
  try {
    text = platform::files::readRegularText(file, pointerFileLimit);
  } catch (const platform::SystemError&) {
    return std::nullopt;  // missing, too large, or not a regular file
  }
  if (!isValidUtf8(text)) return std::nullopt;
  return text;
}

bool isBlank(const std::string& text) { return Settings::trimmed(text).empty(); }

// Returns the value whenever the variable is set, even when it is blank.
std::optional<std::string> setValue(const platform::app::EnvironmentSource& environment, const char* name) {
  return environment.value(name);
}

}  // namespace

// For example "a/b/../c/" against "/base" normalises to "/base/a/c/" and then loses the trailing
// slash.
fs::path standardizedPath(const fs::path& path, const fs::path& base) {
  fs::path p = path.empty() ? base : (path.is_absolute() ? path : base / path);
  p = p.lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

std::optional<fs::path> validatedProjectRoot(const fs::path& candidate, const fs::path& workingDirectory) {
  const fs::path root = standardizedPath(candidate, workingDirectory);
  if (!pathExists(root / "pyproject.toml")) return std::nullopt;
  if (pathExists(root / applicationManifestMarker) || pathExists(root / "src/parlowen/cli.py")) return root;
  return std::nullopt;
}

std::optional<fs::path> bundledProjectRoot(const fs::path& resourcesDirectory) {
  if (resourcesDirectory.empty()) return std::nullopt;
  const fs::path pointer = resourcesDirectory / projectRootPointerFile;
  const auto text = readSmallUtf8File(pointer);
  if (!text) return std::nullopt;
  const std::string trimmed = Settings::trimmed(*text);
  if (trimmed.empty()) return std::nullopt;
  // The pointer's folder is made absolute against "/", so a relative pointer text such as
  // "../project" resolves beside the resources folder.
  const fs::path holder = standardizedPath(pointer.parent_path(), fs::path("/"));
  if (trimmed.front() == '/') return validatedProjectRoot(fs::path(trimmed), holder);
  return validatedProjectRoot(holder / trimmed, holder);
}

std::optional<fs::path> findProjectRoot(const std::vector<fs::path>& startPoints) {
  for (const auto& start : startPoints) {
    if (start.empty()) continue;
    fs::path folder = standardizedPath(start, fs::path("/"));
    // parent_path of "/" is "/" itself, which ends the walk early at the top of the tree.
    for (int tested = 0; tested < 10; ++tested) {
      // folder is already absolute, so it also serves as the base.
      if (auto root = validatedProjectRoot(folder, folder)) return root;
      const fs::path parent = folder.parent_path();
      if (parent.empty() || parent == folder) break;
      folder = parent;
    }
  }
  return std::nullopt;
}

bool isPackagedRuntimeRoot(const fs::path& folder, const fs::path& resourcesDirectory) {
  if (resourcesDirectory.empty()) return false;
  const std::string resources = standardizedPath(resourcesDirectory, fs::path("/")).string();
  const std::string path = standardizedPath(folder, fs::path("/")).string();
  if (path == resources) return true;
  // The trailing separator stops "/App/Resources2" from counting as inside "/App/Resources"; a
  // root of "/" already ends in one.
  const std::string prefix = resources == "/" ? resources : resources + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

std::string packagedDataFolderName(const std::string& appName) {
  return appName == "Morvanta" ? "Morvanta" : "Parlowen Local";
}

fs::path applicationSupportDirectory(const platform::app::EnvironmentSource& environment) {
  // A relative or empty XDG_DATA_HOME is ignored.
  if (const auto xdg = environment.value("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  fs::path home;
  if (const auto h = environment.value("HOME"); h && !h->empty()) {
    home = *h;
  } else {
    // Reached when HOME is unset or empty.
    home = platform::paths::home();
  }
  return home / ".local" / "share";
}

fs::path resolvedAppDataRoot(const fs::path& projectRoot, bool usesBundledRuntime,
                             const platform::app::EnvironmentSource& environment, const std::string& appName,
                             bool projectRootIsWorkingDirectory) {
  std::optional<std::string> value = setValue(environment, "PARLOWEN_APP_DATA_ROOT");
  if (!value) value = setValue(environment, "PARLOWEN_LOG_ROOT");
  // The value is used untrimmed; a blank one falls through to the defaults below.
  if (value && !isBlank(*value)) return fs::path(*value);
  if (!usesBundledRuntime && !projectRootIsWorkingDirectory) return projectRoot;
  return applicationSupportDirectory(environment) / packagedDataFolderName(appName);
}

ResolvedRoots resolveRoots(const platform::app::EnvironmentSource& environment, const platform::app::AppBundle& bundle,
                           const fs::path& workingDirectory, const std::string& appName) {
  ResolvedRoots roots;
  // An empty PARLOWEN_ROOT still counts as set: standardizedPath turns it into the working
  // directory, which is then validated like any other candidate.
  const auto override = environment.value("PARLOWEN_ROOT");
  const fs::path resources = bundle.resourcesDirectory();
  // The pointer is read even when the override wins, because usesBundledRuntime below needs it.
  const auto bundled = bundledProjectRoot(resources);

  std::optional<fs::path> root;
  if (override) root = validatedProjectRoot(fs::path(*override), workingDirectory);
  if (!root) root = bundled;
  if (!root) {
    std::vector<fs::path> starts{workingDirectory};
    const fs::path executable = bundle.executablePath();
    // The executable's folder is searched only after the working directory's whole upward walk has
    // failed.
    if (!executable.empty()) starts.push_back(executable.parent_path());
    root = findProjectRoot(starts);
  }
  if (root) {
    roots.projectRoot = *root;
    roots.projectRootValidated = true;
  } else {
    roots.projectRoot = standardizedPath(workingDirectory, fs::path("/"));
    roots.projectRootIsWorkingDirectory = true;
    // A folder without the markers that the user named all the same.
    roots.projectRootValidated =
        override && !override->empty() && standardizedPath(fs::path(*override), workingDirectory) == roots.projectRoot;
  }
  // Any PARLOWEN_ROOT, even one that failed validation, rules out the bundled runtime.
  roots.usesBundledRuntime = !override && bundled && isPackagedRuntimeRoot(*bundled, resources);
  roots.appDataRoot = resolvedAppDataRoot(roots.projectRoot, roots.usesBundledRuntime, environment, appName,
                                          roots.projectRootIsWorkingDirectory);
  return roots;
}

std::vector<fs::path> phraseFixConfigPaths(const fs::path& projectRoot, const fs::path& appDataRoot) {
  const fs::path shipped = projectRoot / "config" / "phrase_fixes.json";
  const fs::path user = appDataRoot / "config" / "phrase_fixes.json";
  std::vector<fs::path> paths{shipped};
  const fs::path base = fs::path("/");
  // Standardized forms keep one file from being listed twice when both roots spell the same folder
  // differently.
  if (standardizedPath(shipped, base) != standardizedPath(user, base)) paths.push_back(user);
  return paths;
}

std::optional<fs::path> privateWorkingFolder(const platform::app::EnvironmentSource& environment,
                                             const std::string& name) {
  fs::path parent;
  if (const auto runtime = environment.value("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute()) {
    parent = *runtime;
  } else if (const auto tmp = environment.value("TMPDIR"); tmp && fs::path(*tmp).is_absolute()) {
    parent = *tmp;
  } else {
    parent = "/tmp";
  }
  const fs::path folder = parent / name;
  // EEXIST lets an existing entry through to the checks below; the umask can only narrow the 0700
  // mode, never widen it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // lstat does not follow symbolic links, so a link at this name fails S_ISDIR even when it points
  // to a folder.
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  // 077 covers every group and other permission bit.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  return folder;
}

}  // namespace parlowen

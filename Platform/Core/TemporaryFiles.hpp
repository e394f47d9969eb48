#pragma once

// Temporary files this process creates for its own work, known by path so
// that a program ended by a signal can remove them before it exits.

#include "Platform/Core/MappedFile.hpp"

#include <filesystem>

namespace platform::files::temporary {

/// Creates a new file like `WritableFile::createNew` and remembers its
/// path. Fails with `SystemError` (ECANCELED) once `removeAll` has run, so
/// no file appears after the clean-up.
WritableFile createNew(const std::filesystem::path& path);

/// Removes a file made by `createNew` and forgets it; errors are ignored.
void remove(const std::filesystem::path& path);

/// Removes every remembered file and refuses new ones from now on: the
/// last act of a process that is ending (called from the thread that waits
/// for the ending signals, never from inside a signal handler).
void removeAll();

/// How many files are remembered (for tests).
size_t count();

}  // namespace platform::files::temporary

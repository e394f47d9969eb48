#pragma once

// Temporary files this process creates for its own work, known by path so
// that a program ended by a signal can remove them before it exits.

#include "Platform/Core/MappedFile.hpp"

#include <filesystem>
#include <sys/types.h>

namespace platform::files::temporary {

/// Creates a new file like `WritableFile::createNew` and remembers its
/// path. Fails with `SystemError` (ECANCELED) once `removeAll` has run, so
/// no file appears after the clean-up.
WritableFile createNew(const std::filesystem::path& path);

/// Creates a new file with `mode` (less the umask), never through an
/// existing file or link, remembers its path and returns a descriptor open
/// for reading and writing (close-on-exec), which the caller closes.
/// Returns -1 with errno set when the file cannot be created (ECANCELED
/// once `removeAll` has run).
int openNew(const std::filesystem::path& path, mode_t mode);

/// Removes a file made by `createNew` or `openNew` and forgets it; errors
/// are ignored.
void remove(const std::filesystem::path& path);

/// Removes every remembered file and refuses new ones from now on: the
/// last act of a process that is ending (called from the thread that waits
/// for the ending signals, never from inside a signal handler).
void removeAll();

/// Makes SIGTERM, SIGINT and SIGHUP remove every remembered file
/// (`removeAll`) and then end the process by that same signal. A signal
/// that was ignored when this is called (the caller's choice, as under
/// nohup) stays ignored. Call it once, early in `main`. The handlers run on whichever thread a signal
/// reaches, so they only wake a thread of their own, which does the work
/// outside the handler.
void removeAllOnEndingSignals();

/// How many files are remembered (for tests).
size_t count();

}  // namespace platform::files::temporary

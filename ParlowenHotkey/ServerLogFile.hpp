#pragma once

#include <filesystem>
#include <string>

namespace parlowen {

/// Creates `folder` (with its parents; a failure is ignored) and `name` in it
/// as an empty file, replacing an earlier log, and opens it for appending.
/// Returns the descriptor (close-on-exec), or -1 when it cannot be opened:
/// the server then runs without its output being kept.
int openEmptiedServerLog(const std::filesystem::path& folder, const std::string& name);

}  // namespace parlowen

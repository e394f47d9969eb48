#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace parlowen {

/// A cheap fingerprint of configuration files, for caches that reload when a
/// file changes: for each path in order, "<file name>:<modification time>:<size>",
/// joined by "|". The time is seconds since 1970 as the shortest decimal that
/// reads back as the same double, always with a fraction ("1717171717.25",
/// "1717171717.0"); the size is in bytes. A file that cannot be examined
/// (missing, unreadable folder) contributes "0.0" and "0".
std::string protectedTermsSignature(const std::vector<std::filesystem::path>& paths);

}  // namespace parlowen

#pragma once

#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <string>

namespace sonavek {

/// Writes "[Profiling] " + `message` + a line feed to standard error in one
/// piece, around the logger; a failed write is logged by `logger` as a
/// warning "Failed to write profiling log: " + the reason.
void writeOfflineProfilingLine(const std::string& message, const AppLogger& logger);

}  // namespace sonavek

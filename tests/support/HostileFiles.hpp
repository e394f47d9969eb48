#pragma once

// Things that stand where a reader expects a file: a FIFO (opening it to
// read blocks until a writer comes, forever in practice), /dev/zero (never
// ends) and a folder. A reader that regresses would hang or fill memory, so
// the reads under test run in a child process with a deadline and a bound on
// its memory: a regression fails the test, it never hangs the suite.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

enum class HostileKind { fifo, deviceZero, folder };

/// "a FIFO", "/dev/zero", "a folder".
const char* hostileName(HostileKind kind);
/// Every kind.
const std::vector<HostileKind>& hostileKinds();

/// Puts a thing of `kind` at `path` (whatever was there is removed first;
/// missing parent folders are created): a FIFO, a symbolic link to
/// /dev/zero, or an empty folder.
void placeHostile(HostileKind kind, const std::filesystem::path& path);

/// Runs `body` in a child process whose memory may grow by at most 1 GiB and
/// returns what it returned (an exception is returned as "threw: " and its
/// description). Absent when the child did not answer within `deadline`
/// (it is then killed) or died (a signal, running out of memory).
std::optional<std::string> resultWithin(std::chrono::milliseconds deadline, const std::function<std::string()>& body);

}  // namespace testsupport

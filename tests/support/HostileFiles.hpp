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

/// A folder made under `base`, so deep that the path of a file named `name`
/// in it leaves room for exactly `room` more bytes before the longest path
/// the system takes: a file whose name is `name` and at most `room` bytes
/// more can be made there, a longer one fails ("File name too long"). It
/// stands for a folder where some files can be written and others cannot
/// (tests may run as root, whom permissions do not stop).
std::filesystem::path folderWithPathRoom(const std::filesystem::path& base, const std::string& name, size_t room);

/// Runs `body` in a child process whose memory may grow by at most 1 GiB and
/// returns what it returned (an exception is returned as "threw: " and its
/// description). Absent when the child did not answer within `deadline`
/// (it is then killed) or died (a signal, running out of memory).
std::optional<std::string> resultWithin(std::chrono::milliseconds deadline, const std::function<std::string()>& body);

}  // namespace testsupport

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Whole-file reads and writes that throw `SystemError` with the path.
///
/// Every reader here reads only a regular file: a FIFO would block forever
/// and a device like /dev/zero never ends, so anything else fails at once
/// ("… is not a regular file"). Opening never blocks (it is non-blocking, and
/// the type is checked on the open descriptor, before the first read).
namespace platform::files {

/// The whole of a file the program wrote itself, of any size. A file that
/// came from outside goes through the capped readers below.
std::vector<uint8_t> readBytes(const std::filesystem::path& path);
std::string readText(const std::filesystem::path& path);

/// Reads a file that came from outside the program, only up to `maxBytes`:
/// a larger file fails with the "too large" code instead of filling memory.
std::vector<uint8_t> readRegularBytes(const std::filesystem::path& path, size_t maxBytes);
std::string readRegularText(const std::filesystem::path& path, size_t maxBytes);

/// Visits the lines of a regular file from the last to the first, reading
/// backwards from the end in blocks, so that a reader of the newest lines
/// reads only those. Each line comes without its line feed (a file ending
/// in one has an empty last line); `visit` returns false to stop. A line
/// longer than `maxLineBytes` is never held: it comes as absent. Time is
/// linear in the bytes read and memory stays within one line of
/// `maxLineBytes` and one block. Throws `SystemError` when the file cannot
/// be opened or read, or is not a regular file.
void forEachLineFromEnd(const std::filesystem::path& path, size_t maxLineBytes,
                        const std::function<bool(std::optional<std::string_view> line)>& visit);

/// Throws `SystemError` unless the open descriptor `fd` (of `path`) is a
/// regular file of at most `maxBytes`.
void requireRegularFile(int fd, const std::filesystem::path& path, size_t maxBytes);
/// Writes to a temporary file beside `path` and renames it into place, so
/// a reader sees the old file or the new one, never half of one. A symbolic
/// link is written through: the temporary file goes beside the link's
/// resolved target and is renamed onto the target, and the link stays. An
/// existing target keeps its permission bits. Throws `SystemError` (naming
/// `path`) when the target exists but is not a regular file: a FIFO, a
/// device or a folder is never replaced.
void writeAtomically(const std::filesystem::path& path, const void* data, size_t size);
inline void writeAtomically(const std::filesystem::path& path, const std::string& text) {
  writeAtomically(path, text.data(), text.size());
}

/// A name for a temporary file in the folder of `file`: `prefix`, the
/// file's own name, then `suffix`, which should hold what makes the name
/// unique. Where the whole would pass the folder's limit on the length of a
/// name, the file's own name is cut short (never inside a UTF-8 character),
/// so that a file whose name is near that limit still has room beside it.
std::filesystem::path temporaryPathBeside(const std::filesystem::path& file, std::string_view prefix,
                                          std::string_view suffix);

/// What `path` names once its symbolic links are followed (relative targets
/// against the link's folder); `path` itself when it is not a link. A
/// dangling link gives the path it points to. Throws `SystemError` on a loop.
std::filesystem::path resolvedLinkTarget(const std::filesystem::path& path);

// ---- Files the user owns, read and written back ---------------------------
//
// Settings, consent records and the like: only a file that does not exist is
// absent. One that exists but cannot be read or parsed is never overwritten
// without a kept copy, and never re-created with defaults in its place.

/// The text of a file the user owns, or absent when nothing exists at
/// `path` (nor at the target of a link there, nor at a folder on its way).
/// Throws `SystemError` when something exists but cannot be read: not a
/// regular file, larger than `maxBytes`, permission, an input error.
std::optional<std::string> readOwnedText(const std::filesystem::path& path, size_t maxBytes);

/// Keeps a copy of the regular file at `path` (links followed) beside the
/// file a link leads to (beside `path` when it is no link), under a name of
/// its own: the file's name with `suffix` appended, or, when that is taken,
/// the same with ".1", ".2", … after it; the file's own name is cut short as
/// `temporaryPathBeside` cuts it where the whole would pass the folder's
/// limit on a name. A kept copy is never replaced, and a name that exists in
/// any form (a link too, dangling or not) counts as taken: nothing is
/// written through a link. When the copy kept last (the taken name just
/// before the first free one) already holds exactly the file's bytes, no
/// other copy is made and its name is returned: a damaged file whose
/// rewrite keeps failing is kept once. A new copy has the file's permission
/// bits (not its set-id or sticky bits). Returns the name used. Throws
/// `SystemError` when no copy can be made (the file cannot be read, is not a
/// regular file, the copy cannot be written): the caller then leaves the
/// file as it is.
std::filesystem::path keepCopy(const std::filesystem::path& path, std::string_view suffix = ".corrupt");

}  // namespace platform::files

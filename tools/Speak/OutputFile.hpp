#pragma once

// Where `speak` puts its WAV. A regular file (or a name where none exists
// yet) is replaced whole, once everything is written: the bytes go to a
// hidden partial file beside it, renamed over it at the end, and a
// symbolic link is followed, so the file it points to gets the WAV and the
// link stays. Anything else (a FIFO, a terminal, /dev/stdout, another
// device) is written directly, in order: it cannot be replaced, and its
// reader may be playing the audio as it comes. A file replaced keeps its
// permission bits. Every error names the path the user gave, never the
// hidden file; a scratch file in the temporary folder is named itself.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace speak {

class OutputFile {
 public:
  /// Works out where `path` leads; creates and opens nothing yet. When
  /// `path` is this process's standard output, its descriptor is taken over
  /// and standard output is pointed at standard error, so that nothing the
  /// program prints lands in the audio. Throws std::runtime_error naming
  /// `path` when it can never be written (a folder, a loop of links, a
  /// folder on the way that cannot be searched).
  explicit OutputFile(std::filesystem::path path);
  /// Removes the partial file unless `commit` put it in place.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  /// The path as the user gave it.
  const std::filesystem::path& path() const { return path_; }

  /// Creates the partial file, or opens the device or FIFO (which waits
  /// for a FIFO's reader); later calls do nothing.
  void open();
  bool isOpen() const { return fd_ >= 0; }
  /// Whether bytes already written can be written again (`writeAt`): a
  /// partial file, or standard output sent to a regular file. Known once
  /// open.
  bool seekable() const { return seekable_; }

  void write(const void* data, std::size_t size);
  /// Writes over bytes already written, `offset` counted from the first
  /// byte this object wrote. Only when `seekable`.
  void writeAt(std::uint64_t offset, const void* data, std::size_t size);
  /// Completes the output: the partial file is renamed over its target; a
  /// device or FIFO is closed.
  void commit();

  /// Where to keep a scratch file the output needs until it is complete
  /// (`suffix` ends its name): beside the target when that is a regular
  /// file, in the temporary folder otherwise.
  std::filesystem::path scratchPath(const std::string& suffix) const;

  /// Throws the error "cannot write <path>: <reason>".
  [[noreturn]] void fail(int error) const;
  /// Throws the error for a scratch file (from `scratchPath`) that failed:
  /// as `fail` when it lies beside the output, else naming `scratch`.
  [[noreturn]] void scratchFailed(const std::filesystem::path& scratch, int error) const;

 private:
  enum class Kind { replace, device, standardOutput };

  std::filesystem::path path_;
  Kind kind_ = Kind::replace;
  std::filesystem::path target_;   // replace: the file the partial file is renamed over
  std::filesystem::path partial_;  // replace: the hidden file written first
  std::string token_;              // names the partial and scratch files of this run
  std::optional<mode_t> keepMode_;  // replace: the bits of the file replaced
  int fd_ = -1;
  int standardOutput_ = -1;  // standardOutput: the descriptor taken over
  bool seekable_ = false;
  std::uint64_t base_ = 0;  // where this object's first byte went
  bool committed_ = false;
};

/// Writes a whole WAV's bytes to `output` and completes it.
void writeWhole(OutputFile& output, const void* data, std::size_t size);

}  // namespace speak

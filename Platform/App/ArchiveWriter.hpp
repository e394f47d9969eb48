#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace platform::app {

/// What packing a folder gave: status 0 on success, else a failure's code
/// and its text.
struct ArchiveOutcome {
  int status = 0;
  std::string errorText;
};

/// Packs a folder into a zip archive, as the desktop's zip tool would store
/// it run recursively on the folder's relative name: every file and folder
/// under `baseDirectory / folderName` as an entry named from `folderName`
/// down ("Name/", "Name/file.txt"), folders with a trailing "/". Symbolic
/// links are stored as the files they name; anything else that is not a
/// regular file or folder is left out. An existing archive at `archivePath`
/// is replaced.
class ArchiveWriter {
 public:
  virtual ~ArchiveWriter() = default;
  virtual ArchiveOutcome packFolder(const std::filesystem::path& archivePath,
                                    const std::filesystem::path& baseDirectory,
                                    const std::string& folderName) = 0;
};

/// The libzip writer (deflated entries).
std::shared_ptr<ArchiveWriter> makeZipArchiveWriter();

}  // namespace platform::app

/*
 * Writes a folder tree into a zip archive with libzip. packFolder first walks the folder and
 * collects entry names, each flagged as folder or file, then sorts them behind the root folder's
 * entry and adds each one to a freshly truncated archive. Any failure comes back as an
 * ArchiveOutcome with a code and a text, not as an exception.
 */
#include "Platform/App/ArchiveWriter.hpp"

#include <zip.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace platform::app {

namespace fs = std::filesystem;

namespace {

// Falls back to a fixed text when libzip gives no message.
std::string zipErrorText(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text ? text : "zip failed";
}

class ZipArchiveWriter final : public ArchiveWriter {
 public:
  ArchiveOutcome packFolder(const fs::path& archivePath, const fs::path& baseDirectory,
                            const std::string& folderName) override {
    const fs::path root = baseDirectory / folderName;
    std::error_code ec;
    // A missing root answers ENOENT in the zip tool's own wording, before any archive is opened or
    // truncated.
    if (!fs::is_directory(root, ec)) return {ENOENT, "zip warning: name not matched: " + folderName};

    // Entries in a stable order: each folder before what it holds.
    std::vector<std::pair<std::string, bool>> entries{{folderName + "/", true}};
    // Sorting the names as strings puts a folder's "Name/" before its contents, since a prefix
    // sorts first, and makes the order independent of the walk.
    std::vector<std::pair<std::string, bool>> found;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec), end;
         !ec && it != end; it.increment(ec)) {
      const fs::path relative = fs::path(folderName) / it->path().lexically_relative(root);
      std::error_code statError;
      // An entry whose type cannot be read is neither a folder nor a file here, so it is skipped
      // silently.
      if (it->is_directory(statError)) {
        found.emplace_back(relative.generic_string() + "/", true);
      } else if (it->is_regular_file(statError)) {
        found.emplace_back(relative.generic_string(), false);
      }
    }
    if (ec) return {ec.value(), "zip error: cannot read " + root.string() + ": " + ec.message()};
    std::sort(found.begin(), found.end());
    entries.insert(entries.end(), found.begin(), found.end());

    int openError = 0;
    zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &openError);
    if (!archive) {
      zip_error_t error;
      zip_error_init_with_code(&error, openError);
      ArchiveOutcome outcome{openError, zipErrorText(&error)};
      zip_error_fini(&error);
      return outcome;
    }
    for (const auto& [name, isFolder] : entries) {
      zip_int64_t index = -1;
      if (isFolder) {
        index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
      } else {
        // File entries are named relative to baseDirectory, so joining the name back on gives the
        // source path; a length of -1 reads to the end.
        const fs::path file = baseDirectory / name;
        zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
        if (source) {
          index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
          // A source that failed to be added still belongs to the caller and is freed here.
          if (index < 0) zip_source_free(source);
        }
      }
      if (index < 0) {
        ArchiveOutcome outcome{zip_error_code_zip(zip_get_error(archive)), zipErrorText(zip_get_error(archive))};
        zip_discard(archive);
        return outcome;
      }
    }
    // Files are read only now, when the archive is written.
    if (zip_close(archive) != 0) {
      ArchiveOutcome outcome{zip_error_code_zip(zip_get_error(archive)), zipErrorText(zip_get_error(archive))};
      zip_discard(archive);
      // The removal's own failure is ignored, so the zip error is what returns.
      std::error_code ignored;
      fs::remove(archivePath, ignored);
      return outcome;
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<ArchiveWriter> makeZipArchiveWriter() { return std::make_shared<ZipArchiveWriter>(); }

}  // namespace platform::app

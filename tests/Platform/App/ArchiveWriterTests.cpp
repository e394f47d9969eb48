/*
 * Tests the zip archive writer by packing a folder that lies inside a base folder and reading the
 * result back with libzip. Entry names and contents are compared as a whole against an expected
 * map. Further checks cover that the output is compressed and that packing again replaces the
 * archive. Failures must give a nonzero status and an error text, and must leave no archive or
 * folder behind.
 */
#include "Platform/App/ArchiveWriter.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using platform::app::makeZipArchiveWriter;

namespace {

fs::path freshArchiveFolder() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the string's own writable buffer is passed
  // and then returned as the new folder.
  std::string pattern = (fs::temp_directory_path() / "archive-writer-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

/// Every entry of a zip file with its content ("" for folders).
std::map<std::string, std::string> zipEntries(const fs::path& archive) {
  std::map<std::string, std::string> entries;
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!z) return entries;
  // An entry that cannot be stat'ed is skipped, so it shows up only as a missing key in the
  // comparison.
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    // The buffer is sized from the entry's size. Folders have size 0 and so map to "". A file that
    // fails to open keeps zero bytes.
    std::string content(static_cast<std::size_t>(st.size), '\0');
    if (zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0)) {
      zip_fread(f, content.data(), st.size);
      zip_fclose(f);
    }
    entries[st.name] = content;
  }
  zip_close(z);
  return entries;
}

}  // namespace

TEST(ZipArchiveWriter, PacksAFolderUnderItsOwnName) {
  const fs::path base = freshArchiveFolder();
  fs::create_directories(base / "Bundle-1" / "inner" / "empty");
  std::ofstream(base / "Bundle-1" / "a.txt") << "alpha\n";
  std::ofstream(base / "Bundle-1" / "inner" / "b.jsonl") << "{\"x\":1}\n";
  std::ofstream(base / "outside.txt") << "not packed";
  // 300000 identical bytes must shrink below the 10000-byte bound checked after packing.
  const std::string big(300000, 'z');
  std::ofstream(base / "Bundle-1" / "big.txt") << big;

  // The entries are named relative to the base, so each carries the "Bundle-1/" prefix and
  // outside.txt stays out.
  const auto outcome = makeZipArchiveWriter()->packFolder(base / "Bundle-1.zip", base, "Bundle-1");
  EXPECT_EQ(outcome.status, 0) << outcome.errorText;
  const std::map<std::string, std::string> expected{{"Bundle-1/", ""},
                                                    {"Bundle-1/a.txt", "alpha\n"},
                                                    {"Bundle-1/big.txt", big},
                                                    {"Bundle-1/inner/", ""},
                                                    {"Bundle-1/inner/b.jsonl", "{\"x\":1}\n"},
                                                    {"Bundle-1/inner/empty/", ""}};
  EXPECT_EQ(zipEntries(base / "Bundle-1.zip"), expected);
  // Compressed: the repeated text takes far less room than it holds.
  EXPECT_LT(fs::file_size(base / "Bundle-1.zip"), 10000u);

  // Packing again replaces the archive.
  fs::remove(base / "Bundle-1" / "big.txt");
  EXPECT_EQ(makeZipArchiveWriter()->packFolder(base / "Bundle-1.zip", base, "Bundle-1").status, 0);
  EXPECT_FALSE(zipEntries(base / "Bundle-1.zip").contains("Bundle-1/big.txt"));
  fs::remove_all(base);
}

TEST(ZipArchiveWriter, FailuresGiveACodeAndATextAndNoArchive) {
  const fs::path base = freshArchiveFolder();
  const auto missing = makeZipArchiveWriter()->packFolder(base / "None.zip", base, "None");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.errorText.find("None"), std::string::npos) << missing.errorText;
  EXPECT_FALSE(fs::exists(base / "None.zip"));

  fs::create_directories(base / "Set");
  std::ofstream(base / "Set" / "a.txt") << "a";
  // The target's parent folder does not exist, so writing must fail without creating that folder.
  const auto unwritable = makeZipArchiveWriter()->packFolder(base / "no-such-folder" / "Set.zip", base, "Set");
  EXPECT_NE(unwritable.status, 0);
  EXPECT_FALSE(unwritable.errorText.empty());
  EXPECT_FALSE(fs::exists(base / "no-such-folder"));
  fs::remove_all(base);
}

/*
 * Exercises approvedPhraseFixes on a records delegate over temporary project and data roots. The
 * tests cover which entries of config/phrase_fixes.json count, how the fixes of both roots are
 * ordered, and how the list is cached behind a signature of each file's name, modification time
 * and size. The last test checks that readers racing a file replacement never get a partial list.
 * Files are written as raw text, so invalid JSON and odd shapes can be tested; fixesFile and
 * fixObject build the valid shape, and setModificationTime pins the times so that signatures are
 * predictable.
 */
#include "ParlowenHotkey/FileSignature.hpp"
#include "RecordsFixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace fs = std::filesystem;
using namespace parlowen;
using parlowen::testing::RecordsDelegate;
using platform::Json;
using Fixes = std::vector<ApprovedPhraseFixEntry>;

namespace {

void writePhraseFixFile(const fs::path& file, const std::string& text) {
  // A fresh root has no config folder yet. Truncating makes shorter content replace longer content
  // entirely.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

/// A fix file holding `fixes` (each a fix object or a stray value).
std::string fixesFile(std::initializer_list<Json> fixes) {
  Json document = Json::object();
  document["phrase_fixes"] = Json::array();
  for (const auto& fix : fixes) document["phrase_fixes"].push_back(fix);
  // A top-level key besides the array, present in each file built here.
  document["version"] = 2;
  return document.dump();
}

Json fixObject(const std::string& source, const std::string& replacement) {
  // Carries every field a fix needs to count: source, replacement, approved true and a non-blank
  // note. The table changes or removes one of them at a time.
  return {{"source", source}, {"replacement", replacement}, {"approved", true}, {"note", "user approved"}};
}

void setModificationTime(const fs::path& file, time_t seconds, long nanoseconds) {
  // Access and modification times are both set to the same instant, to the nanosecond. A failed
  // ASSERT here returns from this helper only.
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

}  // namespace

// Each case is a whole file, and "counts" means the result is exactly the one pair. Approved must
// be the Boolean true, while enabled excludes a fix only when it is exactly false. Note and source
// must be non-blank text and replacement must be text. Any other shape, invalid JSON or an empty
// file yields an empty list.
TEST(ApprovedPhraseFixes, WhichFixesCountFromATableOfFileContents) {
  const Json good = fixObject("cooper netties", "kubernetes");
  // Both lambdas copy `good`, so each case differs from a complete fix in exactly one key.
  const auto with = [&good](const char* key, Json value) {
    Json fix = good;
    fix[key] = std::move(value);
    return fix;
  };
  const auto without = [&good](const char* key) {
    Json fix = good;
    fix.erase(key);
    return fix;
  };
  const struct {
    const char* what;
    std::string file;
    bool counts;
  } cases[] = {
      {"a complete approved fix", fixesFile({good}), true},
      {"enabled true", fixesFile({with("enabled", true)}), true},
      {"enabled not a Boolean counts as enabled", fixesFile({with("enabled", "no")}), true},
      {"enabled false", fixesFile({with("enabled", false)}), false},
      {"approved missing", fixesFile({without("approved")}), false},
      {"approved as the text true", fixesFile({with("approved", "true")}), false},
      {"approved as the number 1", fixesFile({with("approved", 1)}), false},
      {"approved false", fixesFile({with("approved", false)}), false},
      {"note missing", fixesFile({without("note")}), false},
      {"note of blanks and line breaks", fixesFile({with("note", " \n\t ")}), false},
      {"note not a text", fixesFile({with("note", 5)}), false},
      {"source of blanks", fixesFile({with("source", "   ")}), false},
      {"replacement missing", fixesFile({without("replacement")}), false},
      {"replacement not a text", fixesFile({with("replacement", Json::array())}), false},
      {"a fix that is not an object", fixesFile({"cooper netties"}), false},
      {"phrase_fixes not an array", Json{{"phrase_fixes", good}}.dump(), false},
      {"top level an array", Json::array({good}).dump(), false},
      {"invalid JSON", "{\"phrase_fixes\": [", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    // A fresh delegate for each case, so no cached list carries over between cases.
    RecordsDelegate r;
    writePhraseFixFile(r.data / "config/phrase_fixes.json", c.file);
    const Fixes fixes = r.make()->approvedPhraseFixes();
    const Fixes expected = c.counts ? Fixes{{"cooper netties", "kubernetes"}} : Fixes{};
    EXPECT_EQ(fixes, expected) << c.what;
  }
}

// Sources are ordered by length in user-perceived characters, longest first. "cafe" followed by a
// combining accent counts 12 like the precomposed form, although it has more code points. Equal
// lengths keep file order, with the project's file before the user's. " ab " counts its blanks, as
// 4.
TEST(ApprovedPhraseFixes, LongestSourceFirstKeepingFileOrderAndTheStoredText) {
  RecordsDelegate r;
  // 12, 4 and 12 characters in the project's file, then 4 and 12 in the
  // user's. Sources stay untrimmed; characters are user-perceived ones.
  writePhraseFixFile(r.project / "config/phrase_fixes.json",
                     fixesFile({fixObject("twelve chars", "A"), fixObject("four", "B"), fixObject("twelve-chars", "C")}));
  writePhraseFixFile(r.data / "config/phrase_fixes.json",
                     fixesFile({fixObject(" ab ", "D"), fixObject("caf\u00e9 caf\u00e9 xy", "E"),
                                fixObject("cafe\u0301 cafe\u0301 xy", "F")}));
  const Fixes fixes = r.make()->approvedPhraseFixes();
  const Fixes expected = {{"twelve chars", "A"},
                          {"twelve-chars", "C"},
                          {"caf\u00e9 caf\u00e9 xy", "E"},
                          {"cafe\u0301 cafe\u0301 xy", "F"},
                          {"four", "B"},
                          {" ab ", "D"}};
  EXPECT_EQ(fixes, expected);
}

TEST(ApprovedPhraseFixes, OneReadWhenBothRootsAreTheSameFolder) {
  RecordsDelegate r;
  // The data root names the project folder through a trailing ".". One path remains, so the same
  // file is neither listed nor read twice.
  r.fakes.environment->set("PARLOWEN_APP_DATA_ROOT", (r.project / ".").string());
  writePhraseFixFile(r.project / "config/phrase_fixes.json", fixesFile({fixObject("alpha", "Alpha")}));
  auto d = r.make();
  EXPECT_EQ(d->phraseFixConfigPaths().size(), 1u);
  EXPECT_EQ(d->approvedPhraseFixes(), (Fixes{{"alpha", "Alpha"}}));
}

TEST(ApprovedPhraseFixes, AChangedSizeOrTimeReloadsAnUntouchedFileIsNotReadAgain) {
  RecordsDelegate r;
  const fs::path file = r.data / "config/phrase_fixes.json";
  auto d = r.make();
  EXPECT_EQ(d->approvedPhraseFixes(), Fixes{}) << "no file yet";
  // With no file yet, each root contributes "name:0.0:0", project first, joined by "|".
  EXPECT_EQ(d->history.approvedPhraseFixCacheSignature, "phrase_fixes.json:0.0:0|phrase_fixes.json:0.0:0");

  writePhraseFixFile(file, fixesFile({fixObject("aaaa", "one")}));
  setModificationTime(file, 1717171717, 250000000);
  EXPECT_EQ(d->approvedPhraseFixes(), (Fixes{{"aaaa", "one"}})) << "a created file is picked up";
  const auto size = fs::file_size(file);
  EXPECT_EQ(d->history.approvedPhraseFixCacheSignature,
            "phrase_fixes.json:0.0:0|phrase_fixes.json:1717171717.25:" + std::to_string(size));

  // Same size, same time, other content: the cached list stays.
  writePhraseFixFile(file, fixesFile({fixObject("bbbb", "two")}));
  ASSERT_EQ(fs::file_size(file), size);
  setModificationTime(file, 1717171717, 250000000);
  EXPECT_EQ(d->approvedPhraseFixes(), (Fixes{{"aaaa", "one"}}));

  setModificationTime(file, 1717171718, 0);
  EXPECT_EQ(d->approvedPhraseFixes(), (Fixes{{"bbbb", "two"}})) << "a new time reloads";

  // "ccccc" is one character longer, so only the size changes while the time stays the same.
  writePhraseFixFile(file, fixesFile({fixObject("ccccc", "three")}));
  setModificationTime(file, 1717171718, 0);
  EXPECT_EQ(d->approvedPhraseFixes(), (Fixes{{"ccccc", "three"}})) << "a new size reloads";
}

TEST(ApprovedPhraseFixes, SignatureOfFilesPresentAndMissing) {
  RecordsDelegate r;
  const fs::path present = r.data / "dictionary.json";
  writePhraseFixFile(present, "12345");
  setModificationTime(present, 1700000000, 0);
  // A missing file or folder is written as 0.0:0. Only the file name appears, not its folder, and
  // a zero fraction keeps ".0". The size 5 comes from "12345".
  EXPECT_EQ(protectedTermsSignature({present, r.data / "missing.json", r.data / "no/such/folder/x.json"}),
            "dictionary.json:1700000000.0:5|missing.json:0.0:0|x.json:0.0:0");
  // An empty list of files gives the empty signature.
  EXPECT_EQ(protectedTermsSignature({}), "");
}

// One writer swaps the file between a 3-fix and a 40-fix state 400 times while four readers call
// approvedPhraseFixes. Any result equal to neither whole list counts as wrong.
TEST(ApprovedPhraseFixes, ConcurrentCallersDuringReloadsAlwaysGetAWholeList) {
  RecordsDelegate r;
  const fs::path file = r.data / "config/phrase_fixes.json";
  Json small = Json::array();
  Json large = Json::array();
  for (int i = 0; i < 3; ++i) small.push_back(fixObject("small " + std::to_string(i), "S"));
  for (int i = 0; i < 40; ++i) large.push_back(fixObject("large fix " + std::to_string(i), "L"));
  // These files have no version key and still load, as the size checks below require.
  const std::string states[2] = {Json{{"phrase_fixes", small}}.dump(), Json{{"phrase_fixes", large}}.dump()};
  writePhraseFixFile(file, states[0]);
  auto d = r.make();
  // Loading both states once, before the race, gives the two reference lists and confirms each
  // state parses.
  const Fixes smallList = d->approvedPhraseFixes();
  ASSERT_EQ(smallList.size(), 3u);
  // The size changes from the 3-fix file, so this reload does not depend on the time.
  writePhraseFixFile(file, states[1]);
  const Fixes largeList = d->approvedPhraseFixes();
  ASSERT_EQ(largeList.size(), 40u);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread writer([&] {
    // Files are replaced whole, as the learner writes them; each state gets
    // its own time so that every replacement changes the signature.
    for (int n = 0; n < 400; ++n) {
      // The temporary file sits in the same folder, so the rename replaces the target in one step.
      const fs::path aside = file.string() + ".tmp";
      writePhraseFixFile(aside, states[n % 2]);
      // Every replacement gets its own second; the two states alternate, so time is what makes
      // each signature new.
      setModificationTime(aside, 1700000000 + n, 0);
      fs::rename(aside, file);
    }
    // Readers see stop only after the last rename and may finish one more call.
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const Fixes fixes = d->approvedPhraseFixes();
        if (fixes != smallList && fixes != largeList) ++wrong;
      }
    });
  }
  writer.join();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

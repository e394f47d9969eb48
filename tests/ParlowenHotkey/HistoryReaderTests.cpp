/*
 * Tests how history lines become entries, headers, window text and one-line previews, then drive
 * the history window, copy-latest, folder opening and a write-then-read round trip on the platform
 * fakes. Helpers write rows straight into the rig's history file, either replacing it or appending
 * to it. The randomized test compares the loader, which reads from the end of the file, with
 * wholeFileEntries, a plain split of the whole file. The window and copy-latest tests build a
 * delegate with makeHistory after the rows are written and read its text view, cache, pasteboard
 * and recorded HUDs.
 */
#include "HistoryFixtures.hpp"

#include "ParlowenHotkey/PWTheme.hpp"
#include "Platform/Text/Text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace fs = std::filesystem;
namespace pa = platform::app;
using namespace parlowen;
using parlowen::testing::HistoryDelegate;
using parlowen::testing::historyInstant;
using parlowen::testing::HistoryRig;
using platform::Json;

namespace {

// A complete row with the same text in all three text fields; the default created_at shows as
// "03:04:05" and the latency 1.254 as "1.25s" in a header.
Json historyRow(const std::string& text, const std::string& createdAt = "2026-03-01T03:04:05Z") {
  return Json{{"run_id", "r"},
              {"created_at", createdAt},
              {"corrected_text", text},
              {"pasted_text", text},
              {"raw_text", text},
              {"status", "paste_attempted"},
              {"route", "stream"},
              {"target_app", {{"pid", 1}, {"bundle_id", "b"}, {"name", "Editor"}}},
              {"timings", {{"release_to_paste_seconds", 1.254}}}};
}

// Replaces the file's contents; binary mode keeps each '\n' a single byte on every platform, so
// byte layout matches the lines given.
void writeLines(const fs::path& file, const std::vector<std::string>& lines, bool finalFeed = true) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  for (size_t i = 0; i < lines.size(); ++i) {
    out << lines[i];
    // With finalFeed false the last line is left open, e.g. {"a", "b"} writes "a\nb" instead of
    // "a\nb\n".
    if (finalFeed || i + 1 < lines.size()) out << '\n';
  }
}

/// The reference: the whole file split at line feeds, every line parsed in
/// file order, the last `limit` entries newest first.
std::vector<HistoryEntry> wholeFileEntries(const fs::path& file, size_t limit) {
  // Reads the file whole, so this reference never touches the block-wise reading being tested.
  const std::string text = parlowen::testing::readWholeFile(file);
  std::vector<HistoryEntry> all;
  size_t begin = 0;
  // The `<=` lets a last line without a feed be read; when the file ends in '\n', begin reaches
  // size, end equals begin and nothing more is added.
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    // Empty pieces, from blank lines or doubled feeds, are skipped before parsing.
    if (end > begin) {
      if (auto entry = historyEntryFromLine(std::string_view(text).substr(begin, end - begin))) {
        all.push_back(std::move(*entry));
      }
    }
    // When end is the text size this steps past it and ends the loop.
    begin = end + 1;
  }
  std::vector<HistoryEntry> out;
  // Walks back from the newest entry and stops at limit, so limit 0 gives an empty result.
  for (size_t i = all.size(); i > 0 && out.size() < limit; --i) out.push_back(all[i - 1]);
  return out;
}

// Only the texts, so failures print short readable lists.
std::vector<std::string> textsOf(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.text);
  return out;
}

}  // namespace

// Of these lines only three give entries: "first", "last" and "word", which comes from pasted_text
// trimmed once corrected_text is blank. Malformed JSON, arrays, bare strings, bad UTF-8, the empty
// line, the truncated row and the row whose texts are missing, non-string or blank all drop out.
TEST(HistoryReader, SkipsLinesThatCannotBeUsed) {
  HistoryRig rig;
  Json blankCorrected = historyRow("ignored");
  blankCorrected["corrected_text"] = " \n\t ";
  blankCorrected["pasted_text"] = "  word  ";
  Json noText = historyRow("x");
  noText.erase("corrected_text");
  noText["pasted_text"] = 7;
  noText["raw_text"] = "   ";
  // The two byte escapes give a UTF-8 sequence cut short and a byte that never starts one.
  writeLines(rig.historyFile(), {
                                    historyRow("first").dump(),
                                    "{not json",
                                    "[1,2,3]",
                                    "\"a string\"",
                                    "{\"corrected_text\":\"caf\xC3\"}",
                                    std::string("{\"corrected_text\":\"bad \xFF byte\"}"),
                                    "",
                                    noText.dump(),
                                    blankCorrected.dump(),
                                    "{\"corrected_text\":\"cut short by a full di",
                                    historyRow("last").dump(),
                                });
  // A limit of 40 is above the number of usable lines, so every usable line must come back, newest
  // first.
  const auto entries = parlowen::loadHistoryEntries(rig.historyFile(), 40);
  EXPECT_EQ(textsOf(entries), (std::vector<std::string>{"last", "word", "first"}));
}

// Each expected entry lists createdAt, status, target name, route, latency and text, in that
// order; the cases show the fallbacks "unknown", "Unknown", an empty route and no latency.
TEST(HistoryReader, EntryFieldsAndTheirFallbacks) {
  const struct {
    const char* what;
    Json row;
    HistoryEntry expected;
  } cases[] = {
      {"a full row", historyRow("Hello"), HistoryEntry{"03:04:05", "paste_attempted", "Editor", "stream", 1.254, "Hello"}},
      {"nothing but a raw text", Json{{"raw_text", " spoken "}}, HistoryEntry{"", "unknown", "Unknown", "", std::nullopt, "spoken"}},
      {"engine in place of route", Json{{"raw_text", "a"}, {"asr_engine", "parakeet"}, {"route", 3}},
       HistoryEntry{"", "unknown", "Unknown", "parakeet", std::nullopt, "a"}},
      {"route wins over engine", Json{{"raw_text", "a"}, {"asr_engine", "parakeet"}, {"route", ""}},
       HistoryEntry{"", "unknown", "Unknown", "", std::nullopt, "a"}},
      {"a created_at without T is shown whole", Json{{"raw_text", "a"}, {"created_at", "03:04:05 yesterday"}},
       HistoryEntry{"03:04:05 yesterday", "unknown", "Unknown", "", std::nullopt, "a"}},
      {"what follows T cut to 8 characters, Z removed",
       Json{{"raw_text", "a"}, {"created_at", "xTZ1Z2345678"}}, HistoryEntry{"123456", "unknown", "Unknown", "", std::nullopt, "a"}},
      {"created_at not a string", Json{{"raw_text", "a"}, {"created_at", 5}}, HistoryEntry{"", "unknown", "Unknown", "", std::nullopt, "a"}},
      {"target without name, status not a string",
       Json{{"raw_text", "a"}, {"target_app", {{"name", 4}}}, {"status", false}},
       HistoryEntry{"", "unknown", "Unknown", "", std::nullopt, "a"}},
      {"latency of the wrong type", Json{{"raw_text", "a"}, {"timings", {{"release_to_paste_seconds", "1.2"}}}},
       HistoryEntry{"", "unknown", "Unknown", "", std::nullopt, "a"}},
      {"a whole-number latency", Json{{"raw_text", "a"}, {"timings", {{"release_to_paste_seconds", 2}}}},
       HistoryEntry{"", "unknown", "Unknown", "", 2.0, "a"}},
  };
  // Every row goes through dump, so the parser sees the same serialized form the history file
  // holds.
  for (const auto& c : cases) {
    const auto entry = historyEntryFromLine(c.row.dump());
    ASSERT_TRUE(entry.has_value()) << c.what;
    EXPECT_EQ(*entry, c.expected) << c.what;
  }
}

// A header is time, status, latency with two decimals or "no paste", target, and route or "unknown
// route", joined by " - ". With an empty time it starts with " - ", and 0.005 seconds shows as
// "0.01s".
TEST(HistoryReader, HeaderFallbacks) {
  EXPECT_EQ(historyEntryHeader(HistoryEntry{"03:04:05", "paste_attempted", "Editor", "stream", 1.254, "x"}),
            "03:04:05 - paste_attempted - 1.25s - Editor - stream");
  EXPECT_EQ(historyEntryHeader(HistoryEntry{"03:04:05", "no_speech", "Unknown", "", std::nullopt, "x"}),
            "03:04:05 - no_speech - no paste - Unknown - unknown route");
  EXPECT_EQ(historyEntryHeader(HistoryEntry{"", "s", "T", "r", 0.005, "x"}).substr(0, 12), " - s - 0.01s");
  // Entries in the window are header, newline, text, with a blank line between entries and none
  // after the last; no entries gives the placeholder.
  EXPECT_EQ(historyWindowText({}), "No transcripts yet.");
  EXPECT_EQ(historyWindowText({HistoryEntry{"a", "b", "c", "d", std::nullopt, "one"},
                               HistoryEntry{"e", "f", "g", "", 3.0, "two\nlines"}}),
            "a - b - no paste - c - d\none\n\ne - f - 3.00s - g - unknown route\ntwo\nlines");
}

// A missing path and a directory both give an empty list instead of an error.
TEST(HistoryReader, LimitsAndMissingFiles) {
  HistoryRig rig;
  EXPECT_TRUE(parlowen::loadHistoryEntries(rig.historyFile(), 40).empty()) << "no file";
  EXPECT_TRUE(parlowen::loadHistoryEntries(rig.data, 40).empty()) << "a folder";
  std::vector<std::string> lines;
  for (int i = 1; i <= 50; ++i) lines.push_back(historyRow("row " + std::to_string(i)).dump());
  // Written without a final feed, so the newest row is the unterminated last line.
  writeLines(rig.historyFile(), lines, false);
  EXPECT_TRUE(parlowen::loadHistoryEntries(rig.historyFile(), 0).empty());
  // A limit above the row count returns all 50, still newest first.
  const auto all = parlowen::loadHistoryEntries(rig.historyFile(), 1000);
  ASSERT_EQ(all.size(), 50u);
  EXPECT_EQ(all.front().text, "row 50") << "the last line has no line feed";
  EXPECT_EQ(all.back().text, "row 1");
  const auto three = parlowen::loadHistoryEntries(rig.historyFile(), 3);
  EXPECT_EQ(textsOf(three), (std::vector<std::string>{"row 50", "row 49", "row 48"}));
}

// The fixed seed makes every round the same on each run, so a failing round and limit can be
// replayed.
TEST(HistoryReader, ReadingFromTheEndGivesWhatTheWholeFileGives) {
  // Random histories of real-looking and hostile lines, long ones crossing the
  // reader's blocks, with and without a final line feed.
  std::mt19937 random(29);
  // Returns 0 to n-1; the modulo bias does not matter for test data.
  const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  HistoryRig rig;
  for (int round = 0; round < 24; ++round) {
    std::vector<std::string> lines;
    const int count = pick(120);
    for (int i = 0; i < count; ++i) {
      std::string text = "row " + std::to_string(i) + " ";
      // About one row in 25 is 70000 to 209999 letters long; the rest are under 3000.
      const int length = pick(25) == 0 ? 70000 + pick(140000) : pick(3000);
      for (int k = 0; k < length; ++k) text.push_back(static_cast<char>('a' + pick(26)));
      // Cases 0 to 5 write an empty line, a bad byte, a row cut after 1 to 100 characters, a row
      // padded by spaces and ending in a carriage return, a row with blank text, and a lone feed
      // that doubles as an empty line; the rest are full rows with hours 00 to 09.
      switch (pick(9)) {
        case 0: lines.push_back(""); break;
        case 1: lines.push_back("{\"corrected_text\": \"x\xFE\"}"); break;
        case 2: lines.push_back(historyRow(text).dump().substr(0, 1 + pick(100))); break;
        case 3: lines.push_back("  " + historyRow(text).dump() + "\r"); break;
        case 4: lines.push_back(historyRow("   ").dump()); break;
        case 5: lines.push_back("\n"); break;
        default: lines.push_back(historyRow(text, "2026-03-01T0" + std::to_string(pick(10)) + ":00:00Z").dump());
      }
    }
    // Each round randomly chooses whether the file ends with a line feed.
    writeLines(rig.historyFile(), lines, pick(2) == 0);
    // The limits cover one entry, a few, the window's 40 and more than any round writes.
    for (size_t limit : {size_t{1}, size_t{3}, size_t{40}, size_t{100000}}) {
      const auto fromEnd = parlowen::loadHistoryEntries(rig.historyFile(), limit);
      const auto whole = wholeFileEntries(rig.historyFile(), limit);
      ASSERT_EQ(fromEnd, whole) << "round " << round << ", limit " << limit;
    }
  }
}

// Whitespace runs collapse to single spaces and the ends are trimmed; a preview longer than 38
// characters keeps 35 and appends "...", so it is at most 38 long.
TEST(TranscriptPreview, OneLineOfAtMost38Characters) {
  const std::string e = "e\xCC\x81";  // e and a combining acute: one character
  const struct {
    std::string text;
    std::string preview;
  } cases[] = {
      {std::string(38, 'a'), std::string(38, 'a')},
      {std::string(39, 'a'), std::string(35, 'a') + "..."},
      {"  two\n\n words\t here  ", "two words here"},
      {[&] {
         // 38 such characters are 114 bytes, yet the preview keeps them whole, which shows length
         // is counted in characters, not bytes.
         std::string s;
         for (int i = 0; i < 38; ++i) s += e;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 38; ++i) s += e;
         return s;
       }()},
      {[&] {
         // One character more than 38 gives 35 kept plus the three dots.
         std::string s;
         for (int i = 0; i < 39; ++i) s += e;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 35; ++i) s += e;
         return s + "...";
       }()},
      {"", ""},
      {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(transcriptPreview(c.text), c.preview) << c.text;
}

// ---- The window and copy-latest on the platform fakes ----------------------

namespace {

// Append mode adds to whatever is there; with no texts it still leaves an empty file, which the
// empty-history test relies on.
void appendRows(const HistoryRig& rig, const std::vector<std::string>& texts) {
  fs::create_directories(rig.logs());
  std::ofstream out(rig.historyFile(), std::ios::app);
  for (const auto& text : texts) out << historyRow(text).dump() << '\n';
}

// Searches the window's content tree by view id, so the window must have been shown first.
std::shared_ptr<pa::View> historyView(HistoryDelegate& d, const std::string& id) {
  return pa::findView(d.history.historyWindow->content(), id);
}

}  // namespace

// Sizes follow an 18-point margin with y counted from the bottom: the heading tops out at 518 + 24
// = 542 = 560 - 18, Copy Latest ends at 638 + 104 = 742 = 760 - 18, and the scroll box ends at 18
// + 486 = 504, ten below the buttons at 514.
TEST(HistoryWindow, ModelTitleSizesAndActions) {
  HistoryRig rig;
  appendRows(rig, {"older words"});
  auto d = rig.makeHistory();
  d->showTranscriptHistory();
  ASSERT_EQ(rig.fakes.windows->windows.size(), 1u);
  auto& window = *rig.fakes.windows->windows[0];
  EXPECT_EQ(window.options().style, pa::WindowOptions::Style::titled);
  EXPECT_EQ(window.options().title, d->globals().appName + " Transcript History");
  EXPECT_EQ(d->globals().appName, "Parlowen");
  EXPECT_EQ(window.options().size, (pa::Size{760, 560}));
  EXPECT_EQ(window.options().minimumSize, (pa::Size{560, 360}));
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.isKey());
  EXPECT_EQ(rig.fakes.windows->activations, 1);

  auto background = std::dynamic_pointer_cast<pa::Box>(window.content());
  ASSERT_TRUE(background);
  EXPECT_EQ(background->backgroundColor, PWTheme::paper);
  auto heading = std::dynamic_pointer_cast<pa::Label>(historyView(*d, "history.heading"));
  ASSERT_TRUE(heading);
  EXPECT_EQ(heading->text, "Recent Transcripts");
  EXPECT_EQ(heading->font, (pa::Font{18, pa::Font::Weight::semibold}));
  EXPECT_EQ(heading->color, PWTheme::ink);
  EXPECT_EQ(heading->placement, (pa::Rect{{18, 518}, {260, 24}}));
  auto refresh = std::dynamic_pointer_cast<pa::Button>(historyView(*d, "history.Refresh"));
  auto copy = std::dynamic_pointer_cast<pa::Button>(historyView(*d, "history.Copy Latest"));
  ASSERT_TRUE(refresh && copy);
  EXPECT_EQ(refresh->placement, (pa::Rect{{548, 514}, {86, 30}}));
  EXPECT_EQ(copy->placement, (pa::Rect{{638, 514}, {104, 30}}));
  auto scroll = std::dynamic_pointer_cast<pa::Box>(historyView(*d, "history.scroll"));
  ASSERT_TRUE(scroll);
  EXPECT_EQ(scroll->placement, (pa::Rect{{18, 18}, {724, 486}}));
  EXPECT_EQ(scroll->cornerRadius, 12);
  EXPECT_EQ(scroll->borderWidth, 1);
  EXPECT_EQ(scroll->borderColor, pa::Color::rgb(0, 0, 0, 0.08));
  auto text = std::dynamic_pointer_cast<pa::TextView>(scroll->content);
  ASSERT_TRUE(text);
  EXPECT_EQ(text, d->history.historyTextView);
  EXPECT_EQ(text->backgroundColor, PWTheme::paperCard);
  EXPECT_EQ(text->color, PWTheme::ink);
  EXPECT_EQ(text->font, (pa::Font{13, pa::Font::Weight::regular}));
  EXPECT_EQ(text->insets.left, 12);
  EXPECT_EQ(text->insets.top, 12);
  EXPECT_TRUE(text->selectable);
  // One entry gives one header line and its text with no trailing blank line.
  EXPECT_EQ(text->text, "03:04:05 - paste_attempted - 1.25s - Editor - stream\nolder words");

  // Refresh reads rows written since; Copy Latest copies the newest.
  appendRows(rig, {"newer words"});
  // Taken before pressing so the later check proves Refresh replaced the window content.
  const int changes = window.contentChanges();
  ASSERT_TRUE(rig.fakes.windows->pressButton(window, "Refresh"));
  // Only the first entry is compared; the new row written after the window opened must now lead.
  EXPECT_EQ(text->text.substr(0, text->text.find("\n\n")),
            "03:04:05 - paste_attempted - 1.25s - Editor - stream\nnewer words");
  EXPECT_GT(window.contentChanges(), changes);
  // Copy Latest puts the newest row's text on the pasteboard.
  ASSERT_TRUE(rig.fakes.windows->pressButton(window, "Copy Latest"));
  EXPECT_EQ(rig.fakes.desktop->pasteboard().string(), "newer words");

  // Closing hides the window; the next opening shows the same one again.
  window.close();
  d->showTranscriptHistory();
  EXPECT_EQ(rig.fakes.windows->windows.size(), 1u);
  EXPECT_TRUE(window.isVisible());
}

// 50 rows, but the window shows only 40: row 50 down to row 11. It also caches the newest text.
TEST(HistoryWindow, ShowsTheFortyNewestNewestFirst) {
  HistoryRig rig;
  std::vector<std::string> texts;
  for (int i = 1; i <= 50; ++i) texts.push_back("row " + std::to_string(i));
  appendRows(rig, texts);
  auto d = rig.makeHistory();
  d->showOrRefreshHistoryWindow();
  const std::string& text = d->history.historyTextView->text;
  std::vector<std::string> shown;
  // Each entry's text follows its header after a single feed, so "\nrow " finds exactly the texts;
  // stepping `at` forward avoids finding the same one twice.
  for (size_t at = 0; (at = text.find("\nrow ", at)) != std::string::npos; ++at) {
    shown.push_back(text.substr(at + 1, text.find('\n', at + 1) - at - 1));
  }
  ASSERT_EQ(shown.size(), 40u);
  EXPECT_EQ(shown.front(), "row 50");
  EXPECT_EQ(shown.back(), "row 11");
  EXPECT_EQ(d->history.latestHistoryTranscriptCache, "row 50");
}

// Runs once with no file and once with an empty one; both must behave the same.
TEST(HistoryWindow, AnEmptyHistoryClearsTheCache) {
  for (bool emptyFile : {false, true}) {
    HistoryRig rig;
    if (emptyFile) appendRows(rig, {});
    auto d = rig.makeHistory();
    d->history.latestHistoryTranscriptCache = "stale";
    // A refresh without an open window clears a stale cache, updates the menu once and creates no
    // window.
    d->refreshHistoryTextView();
    EXPECT_EQ(d->history.latestHistoryTranscriptCache, std::nullopt);
    EXPECT_EQ(d->menuRefreshes, 1);
    EXPECT_TRUE(rig.fakes.windows->windows.empty()) << "no window made by a refresh";
    // Opening afterwards shows the placeholder text.
    d->showOrRefreshHistoryWindow();
    EXPECT_EQ(d->history.historyTextView->text, "No transcripts yet.");
  }
}

// The Copy Latest menu item starts disabled and is enabled once a refresh has filled the cache
// from the file.
TEST(HistoryWindow, RefreshFillsTheCacheAndTheMenu) {
  HistoryRig rig;
  appendRows(rig, {"from the file"});
  auto d = rig.makeHistory();
  d->setupMenu();
  ASSERT_TRUE(d->shell.copyLatestMenuItem);
  EXPECT_FALSE(d->shell.copyLatestMenuItem->isEnabled());
  d->refreshHistoryTextView();
  EXPECT_EQ(d->history.latestHistoryTranscriptCache, "from the file");
  EXPECT_TRUE(d->shell.copyLatestMenuItem->isEnabled());
}

// Copy-latest takes the in-memory transcript if not blank, then the cache if it is usable, then
// the newest usable row among the 12 newest. No-speech markers and failure texts count as
// unusable, and a text found in the rows also replaces the cache.
TEST(CopyLatest, MemoryThenCacheThenTheTwelveNewestRows) {
  // Twelve unusable rows; put after one usable row, they push it to thirteenth newest, just past
  // the rows searched.
  const std::vector<std::string> twelveUnusable = {
      "[BLANK_AUDIO]", "ASR failure detected: timeout", "<|nospeech|>", "(Music)", "[BLANK_AUDIO]",
      "Note: ASR failure detected", "[BLANK_AUDIO]", "[BLANK_AUDIO]", "[BLANK_AUDIO]", "[BLANK_AUDIO]",
      "[BLANK_AUDIO]", "[BLANK_AUDIO]"};
  const struct Case {
    const char* what;
    std::optional<std::string> memory;
    std::optional<std::string> cache;
    std::vector<std::string> rows;  // oldest first
    std::optional<std::string> copied;
    std::optional<std::string> cacheAfter;
  } cases[] = {
      {"memory first", "from memory", "cached", {"from file"}, "from memory", "cached"},
      {"blank memory: the cache", " \n", "cached", {"from file"}, "cached", "cached"},
      {"a no-speech marker cached by the window: the rows", std::nullopt, "[BLANK_AUDIO]",
       {"usable", "[BLANK_AUDIO]"}, "usable", "usable"},
      {"a failure text cached: the rows", std::nullopt, "ASR failure detected: timeout",
       {"usable", "ASR failure detected: timeout"}, "usable", "usable"},
      {"blank cache: the rows", std::nullopt, "  ", {"older", "usable", "[BLANK_AUDIO]", "ASR failure detected"},
       "usable", "usable"},
      {"nothing within the 12 newest rows",
       std::nullopt,
       std::nullopt,
       [&] {
         std::vector<std::string> rows = {"thirteenth newest"};
         rows.insert(rows.end(), twelveUnusable.begin(), twelveUnusable.end());
         return rows;
       }(),
       std::nullopt,
       std::nullopt},
      {"the twelfth newest row",
       std::nullopt,
       std::nullopt,
       [&] {
         std::vector<std::string> rows = {"twelfth newest"};
         // Dropping the first unusable row makes the usable one the twelfth newest, the last row
         // still searched.
         rows.insert(rows.end(), twelveUnusable.begin() + 1, twelveUnusable.end());
         return rows;
       }(),
       "twelfth newest",
       "twelfth newest"},
      {"no history", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HistoryRig rig;
    appendRows(rig, c.rows);
    auto d = rig.makeHistory();
    d->pipeline.latestTranscript = c.memory;
    d->history.latestHistoryTranscriptCache = c.cache;
    // The pasteboard holds the user's own text first, so the not-found cases can show it is left
    // unchanged.
    rig.fakes.desktop->pasteboard().userCopies("the user's own");
    const int writes = rig.fakes.desktop->pasteboard().writes();
    d->copyLatestTranscript();
    ASSERT_EQ(d->huds.size(), 1u);
    const auto& hud = d->huds[0];
    // Both outcomes show a HUD that hides after two seconds.
    EXPECT_EQ(hud.autoHide, 2.0);
    if (c.copied) {
      EXPECT_EQ(rig.fakes.desktop->pasteboard().string(), *c.copied);
      // Copying clears the pasteboard and then writes the text, two writes leaving one item.
      EXPECT_EQ(rig.fakes.desktop->pasteboard().writes(), writes + 2) << "a clear and the text";
      EXPECT_EQ(rig.fakes.desktop->pasteboard().items().size(), 1u);
      EXPECT_EQ(hud.title, "Copied latest transcript");
      EXPECT_EQ(hud.subtitle, "Paste it wherever you need.");
      EXPECT_EQ(hud.state, "COPY");
      EXPECT_EQ(hud.accent, PWTheme::mint);
    } else {
      EXPECT_EQ(rig.fakes.desktop->pasteboard().string(), "the user's own") << "left alone";
      EXPECT_EQ(hud.title, "No transcript yet");
      EXPECT_EQ(hud.subtitle, "Dictate once, then copy from here.");
      EXPECT_EQ(hud.state, "INFO");
      EXPECT_EQ(hud.accent, PWTheme::violet);
    }
    // When memory supplies the text the cache is left as it was; when the rows supply it the cache
    // takes that text.
    EXPECT_EQ(d->history.latestHistoryTranscriptCache, c.cacheAfter);
  }
}

// Opening the folder creates the logs directory if needed and asks the workspace to open it
// exactly once.
TEST(HistoryFolder, CreatedAndOpened) {
  HistoryRig rig;
  auto d = rig.makeHistory();
  d->openHistoryFolder();
  EXPECT_TRUE(fs::is_directory(rig.logs()));
  EXPECT_EQ(rig.fakes.desktop->workspace().openedFolders, (std::vector<fs::path>{rig.logs()}));
}

// Rows written through appendHotkeyHistory must come back as entries with the same fields.
TEST(HistoryRoundTrip, RowsWrittenReadBackAsEntries) {
  HistoryRig rig;
  auto d = rig.makeHistory();
  struct Written {
    std::string text, status, target, route;
    std::optional<double> paste;  // seconds after the key release
  };
  const std::vector<Written> written = {
      {"First words.", "paste_attempted", "Editor", "stream", 0.5},
      {"Zweite Zeile mit Umlauten: äöü", "finalizer_replaced", "Terminal", "finalizer", 1.75},
      {"", "too_short", "Unknown", "", std::nullopt},
      {"  line one\nline two  ", "failed", "Mail", "cli", std::nullopt},
  };
  for (size_t i = 0; i < written.size(); ++i) {
    const auto& w = written[i];
    ActiveRun run;
    run.runID = "run-" + std::to_string(i);
    run.targetName = w.target;
    // All runs share one start, so only the paste times differ between rows.
    run.startedAt = historyInstant(0);
    std::optional<DictationPayload> payload;
    if (!w.text.empty()) {
      payload.emplace();
      payload->rawText = "raw";
      payload->text = w.text;
      payload->route = w.route;
    }
    // Paste times are set only for rows that expect a latency; without them the entry has none.
    std::optional<platform::WallClock::time_point> pasteStart, pasteEnd;
    if (w.paste) {
      pasteStart = historyInstant(1);
      pasteEnd = historyInstant(1 + *w.paste);
    }
    // The shared one-second instants and empty or null arguments keep each row differing only in
    // the fields under test.
    d->appendHotkeyHistory(run, payload, w.status, "", historyInstant(1), historyInstant(1), historyInstant(1),
                           pasteStart, pasteEnd, std::nullopt, false, std::nullopt);
  }
  const auto entries = d->loadHistoryEntries(40);
  // The too-short row has no payload and so no text, and the reader drops it.
  ASSERT_EQ(entries.size(), 3u) << "the too-short row has no text";
  // Newest first with index 2 dropped: written rows 3, 1 and 0.
  const std::vector<size_t> order = {3, 1, 0};
  for (size_t k = 0; k < order.size(); ++k) {
    const auto& w = written[order[k]];
    // Stored text reads back trimmed at both ends, with inner line feeds kept.
    EXPECT_EQ(entries[k].text, platform::text::trimmed(w.text));
    EXPECT_EQ(entries[k].status, w.status);
    EXPECT_EQ(entries[k].targetName, w.target);
    EXPECT_EQ(entries[k].route, w.route);
    EXPECT_EQ(entries[k].createdAt, "00:00:00");
    if (w.paste) {
      ASSERT_TRUE(entries[k].latencySeconds.has_value());
      // The latency is the paste end minus the paste start, compared after rounding to
      // thousandths, so 0.5 and 1.75 come back exact.
      EXPECT_DOUBLE_EQ(*entries[k].latencySeconds, std::round(*w.paste * 1000) / 1000);
    } else {
      EXPECT_EQ(entries[k].latencySeconds, std::nullopt);
    }
  }
}

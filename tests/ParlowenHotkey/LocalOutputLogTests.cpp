/*
 * Tests the local output log, which turns a history row into a local_output_landed line in
 * local_output_events.jsonl under the logs folder. localOutputStage maps a status to a stage name.
 * appendLocalOutputEventIfNeeded writes a line only when all four of these hold: the status has a
 * stage, the paste verdict is true, the switch is on and the output text is not blank. It copies
 * most columns from the history row and fills defaults for missing or odd ones. pastedHistoryRow
 * is the shared full input.
 */
#include "RecordsFixture.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace parlowen;
using parlowen::testing::readJSONLines;
using parlowen::testing::RecordsDelegate;
using platform::Json;

namespace {

/// A history row as the history writer builds it, with paste timings.
Json pastedHistoryRow() {
  // pasted_text ends in a newline, so the trimmed output_text can be seen to differ from it.
  return {
      {"created_at", "2026-03-01T09:05:07Z"},
      {"run_id", "20260301-090500-abc123"},
      {"mode", "dictation"},
      {"status", "paste_attempted"},
      {"raw_text", "hello world"},
      {"corrected_text", "Hello world."},
      {"pasted_text", "Hello world.\n"},
      {"asr_engine", "parakeet"},
      {"processor", "local"},
      {"route", "stream"},
      {"fallback_reason", ""},
      {"audio_path", "/data/audio/run.wav"},
      {"audio_retained", true},
      {"target_app", {{"name", "Editor"}, {"bundle_id", "org.example.editor"}, {"pid", 77}}},
      {"timings", {{"paste_started_at", "2026-03-01T09:05:08Z"}, {"paste_ended_at", "2026-03-01T09:05:09Z"}}},
      {"system_health", {{"pressure", "clear"}}},
      {"quality_flags", {{"blank_or_no_speech", false}}},
      {"asr_seconds", 0.412},
  };
}

// The output file sits beside the other logs of the delegate's data root.
fs::path localOutputFile(const RecordsDelegate& r) { return r.logs() / "local_output_events.jsonl"; }

}  // namespace

TEST(LocalOutputLog, StageTable) {
  const std::pair<const char*, const char*> stages[] = {
      {"paste_attempted", "first_paste"},
      {"fallback_rescue_pasted", "fallback_rescue_paste"},
      {"fallback_rescue_replaced", "fallback_rescue_replace"},
      {"structure_replaced", "structure_replace"},
      {"process_second_pass_replaced", "process_second_pass_replace"},
      {"finalizer_replaced", "finalizer_replace"},
      {"term_polish_replaced", "term_polish_replace"},
      {"hindi_polish_replaced", "hindi_polish_replace"},
  };
  // Each listed status maps to its stage; matching is exact, so a different case or a trailing
  // space gives no stage.
  for (const auto& [status, stage] : stages) EXPECT_EQ(AppDelegate::localOutputStage(status), stage);
  for (const char* other : {"structure_skipped", "", "PASTE_ATTEMPTED", "paste_attempted "}) {
    EXPECT_EQ(AppDelegate::localOutputStage(other), std::nullopt) << other;
  }
}

TEST(LocalOutputLog, ALandedPasteGivesTheFullRow) {
  RecordsDelegate r;
  auto d = r.make();
  d->appendLocalOutputEventIfNeeded(pastedHistoryRow(), "paste_attempted", true);
  const auto rows = readJSONLines(localOutputFile(r));
  ASSERT_EQ(rows.size(), 1u);
  const Json row = rows[0];
  const Json history = pastedHistoryRow();
  // created_at comes from the writer's own clock (the epoch here), and the history's time moves to
  // source_history_created_at. landed_at is the timings' paste end, and output_text is pasted_text
  // trimmed. offline_mode true is added although the history row has none. With no
  // stream_chunk_dir, no stream keys appear, so the row has exactly these 23 keys.
  const Json expected = {
      {"event", "local_output_landed"},
      {"run_id", "20260301-090500-abc123"},
      {"created_at", "1970-01-01T00:00:00Z"},
      {"source_history_created_at", "2026-03-01T09:05:07Z"},
      {"stage", "first_paste"},
      {"status", "paste_attempted"},
      {"mode", "dictation"},
      {"landed_at", "2026-03-01T09:05:09Z"},
      {"audio_path", "/data/audio/run.wav"},
      {"audio_retained", true},
      {"eval_ready", true},
      {"raw_text", "hello world"},
      {"output_text", "Hello world."},
      {"asr_engine", "parakeet"},
      {"processor", "local"},
      {"route", "stream"},
      {"fallback_reason", ""},
      {"target_app", history["target_app"]},
      {"timings", history["timings"]},
      {"system_health", {{"pressure", "clear"}}},
      {"quality_flags", {{"blank_or_no_speech", false}}},
      {"offline_mode", true},
      {"asr_seconds", 0.412},
  };
  EXPECT_EQ(row, expected);
}

TEST(LocalOutputLog, RowsOnlyForAStagedStatusAPasteVerdictOfTrueAndANonBlankText) {
  // Copies of the full row with one key replaced or some keys removed, so each case differs from
  // the landed one in a single way.
  const auto rowWith = [](const char* key, Json value) {
    Json row = pastedHistoryRow();
    row[key] = std::move(value);
    return row;
  };
  const auto rowWithout = [](std::initializer_list<const char*> keys) {
    Json row = pastedHistoryRow();
    for (const char* key : keys) row.erase(key);
    return row;
  };
  const struct {
    const char* what;
    Json row;
    const char* status;
    std::optional<bool> paste;
    const char* environment;  // PARLOWEN_HOTKEY_LOCAL_OUTPUT_LOG, nullptr: unset
    std::optional<std::string> outputText;  // absent: no row
  } cases[] = {
      {"paste verdict false", pastedHistoryRow(), "paste_attempted", false, nullptr, std::nullopt},
      {"no paste verdict", pastedHistoryRow(), "paste_attempted", std::nullopt, nullptr, std::nullopt},
      {"status outside the table", pastedHistoryRow(), "structure_skipped", true, nullptr, std::nullopt},
      {"pasted text only line breaks", rowWith("pasted_text", "\n\r\n"), "paste_attempted", true, nullptr, std::nullopt},
      {"switch off", pastedHistoryRow(), "paste_attempted", true, "0", std::nullopt},
      {"switch any other value", pastedHistoryRow(), "paste_attempted", true, "enabled", std::nullopt},
      {"switch on in any case", pastedHistoryRow(), "finalizer_replaced", true, "YeS", "Hello world."},
      {"no pasted text: the corrected text", rowWithout({"pasted_text"}), "paste_attempted", true, nullptr,
       "Hello world."},
      {"pasted text not a string: the corrected text", rowWith("pasted_text", 12), "paste_attempted", true, nullptr,
       "Hello world."},
      {"neither text", rowWithout({"pasted_text", "corrected_text"}), "paste_attempted", true, nullptr, std::nullopt},
      {"not an object", Json::array({"Hello"}), "paste_attempted", true, nullptr, std::nullopt},
  };
  // The table's rules: an unset switch counts as on, "0" and "enabled" as off and "YeS" as on. The
  // text is pasted_text when that is a string, otherwise corrected_text. A text that is blank
  // after trimming, such as "\n\r\n", writes nothing, and so does a row that is not an object.
  for (const auto& c : cases) {
    // A fresh delegate per case, so a file left by one case cannot satisfy another.
    RecordsDelegate r;
    if (c.environment) r.fakes.environment->set("PARLOWEN_HOTKEY_LOCAL_OUTPUT_LOG", c.environment);
    r.make()->appendLocalOutputEventIfNeeded(c.row, c.status, c.paste);
    if (!c.outputText) {
      // No line means the file is never even created.
      EXPECT_FALSE(fs::exists(localOutputFile(r))) << c.what;
      continue;
    }
    const auto rows = readJSONLines(localOutputFile(r));
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0]["output_text"], *c.outputText) << c.what;
  }
}

TEST(LocalOutputLog, MissingHistoryKeysGiveTheirDefaultsAndOtherTypesAreCopied) {
  RecordsDelegate r;
  auto d = r.make();
  // A background replacement: no paste timings, no kept clip, odd types kept as they are.
  const Json history = {
      {"created_at", "2026-03-01T09:06:00Z"}, {"corrected_text", "  Final text  "},
      {"run_id", 42},                         {"audio_path", nullptr},
      {"timings", "not an object"},           {"audio_retained", "yes"},
      {"stream_chunk_dir", "/tmp/chunks"},
  };
  // The timings are not an object, so there is no paste end and landed_at falls back to the
  // history's created_at.
  d->appendLocalOutputEventIfNeeded(history, "structure_replaced", true);
  // A row without "created_at" and without timings lands at "".
  d->appendLocalOutputEventIfNeeded({{"pasted_text", "x"}, {"stream_chunk_dir", "/c"}, {"stream_chunk_count", 3}},
                                    "paste_attempted", true);
  const auto rows = readJSONLines(localOutputFile(r));
  ASSERT_EQ(rows.size(), 2u);
  const Json& row = rows[0];
  EXPECT_EQ(row["landed_at"], "2026-03-01T09:06:00Z");
  EXPECT_EQ(row["source_history_created_at"], "2026-03-01T09:06:00Z");
  // A null audio path becomes "".
  EXPECT_EQ(row["audio_path"], "");
  // false here, with an empty audio path and an audio_retained that is not the boolean true.
  EXPECT_EQ(row["eval_ready"], false);
  EXPECT_EQ(row["run_id"], 42);
  EXPECT_EQ(row["audio_retained"], "yes");
  // A timings value that is not an object becomes an empty object.
  EXPECT_EQ(row["timings"], Json::object());
  // Surrounding spaces are trimmed from the corrected text used as output.
  EXPECT_EQ(row["output_text"], "Final text");
  EXPECT_EQ(row["stage"], "structure_replace");
  for (const char* key : {"mode", "raw_text", "asr_engine", "processor", "route", "fallback_reason"}) {
    EXPECT_EQ(row[key], "") << key;
  }
  for (const char* key : {"target_app", "system_health", "quality_flags"}) EXPECT_EQ(row[key], Json::object()) << key;
  EXPECT_FALSE(row.contains("asr_seconds"));
  // A stream_chunk_dir makes streaming_capture true. Its count is copied from the history and is 0
  // when absent, as the second row's 3 shows.
  EXPECT_EQ(row["streaming_capture"], true);
  EXPECT_EQ(row["stream_chunk_dir"], "/tmp/chunks");
  EXPECT_EQ(row["stream_chunk_count"], 0);
  // The full row's 23 keys, minus asr_seconds, plus streaming_capture, stream_chunk_dir and
  // stream_chunk_count: 23 − 1 + 3 = 25.
  EXPECT_EQ(row.size(), 25u);

  EXPECT_EQ(rows[1]["landed_at"], "");
  EXPECT_EQ(rows[1]["stream_chunk_count"], 3);
  // A missing audio_retained becomes false.
  EXPECT_EQ(rows[1]["audio_retained"], false);
}

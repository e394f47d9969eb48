/*
 * Tests the history writer, which turns one run plus the writer's arguments into a single JSON
 * line in the history file. Each test builds a HistoryRig, makes a delegate and calls
 * appendHotkeyHistory through write(). It then reads the file back and checks the row's keys, JSON
 * kinds and values. It also checks the delegate's recorded side effects: history_append events,
 * hand-offs to the local output writer and the prune count. HistoryCall carries each argument as a
 * seconds offset from the run start, and callWith changes a default-built call. Further tests
 * cover the retention-limit text, counting stream chunks, the capture-startup range, the history
 * switch, failed or unserialisable rows, appending, and the audio duration.
 */
#include "HistoryFixtures.hpp"

#include "Platform/Audio/AudioFile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>

namespace fs = std::filesystem;
using namespace parlowen;
using parlowen::testing::HistoryDelegate;
using parlowen::testing::historyInstant;
using parlowen::testing::HistoryRig;
using parlowen::testing::readJSONLines;
using platform::Json;

namespace {

using Date = platform::WallClock::time_point;

/// One call of the writer; the instants are seconds after the run's start.
struct HistoryCall {
  // Absent means the writer got no transcription; the too-short case then shows every text column
  // written as "", quality_flags as an empty object and no asr_seconds key.
  std::optional<DictationPayload> payload;
  std::string status = "paste_attempted";
  std::string errorType;
  // The defaults are exact binary fractions, so the three-decimal rounding of halves is tested
  // without float error. With the run start at 0, audio_saved 2.0625 gives audio_duration_seconds
  // 2.063, and asr_ended 3.0 minus 2.0625 gives release_to_asr_ready_seconds 0.9375, written
  // 0.938.
  double audioSaved = 2.0625;
  double asrStarted = 2.25;
  double asrEnded = 3.0;
  // Paste timings reach the row only when both pasteStarted and pasteEnded are set; either alone
  // leaves just the base timing keys.
  std::optional<double> pasteStarted;
  std::optional<double> pasteEnded;
  // When set, this clip becomes the row's audio_path with retention reason failure_debug, in
  // dictation and meeting runs alike.
  std::optional<fs::path> retainedAudio;
  // The row's blank_or_no_speech follows this flag when there is no payload; a no-speech payload
  // sets the column true even with this left false.
  bool blankOrNoSpeech = false;
  // Written as paste_success only when set, false included.
  std::optional<bool> pasteSuccess;
};

/// A call with the defaults above, changed by `change`.
HistoryCall callWith(const std::function<void(HistoryCall&)>& change) {
  HistoryCall call;
  change(call);
  return call;
}

// Every field is fixed so expected rows can spell out run_id, audio_path and target_app literally;
// mode lets the table test meeting runs.
ActiveRun historyRun(RunMode mode = RunMode::dictation) {
  ActiveRun run;
  run.runID = "20260301-090500-ABC123";
  run.mode = mode;
  run.audioURL = "/clips/20260301-090500-ABC123.wav";
  run.targetPID = 4242;
  run.targetBundleID = "org.example.editor";
  run.targetName = "Editor";
  // historyInstant(0) is the timings' hotkey_down_at, "2026-03-01T09:05:00Z", and the base of
  // every HistoryCall offset; created_at is not taken from it and is written as the epoch.
  run.startedAt = historyInstant(0);
  return run;
}

DictationPayload noSpeechPayload() {
  DictationPayload payload;
  // No quality flags are set, so the blank_or_no_speech true seen in the no-speech case is not
  // read from this payload's quality map.
  payload.rawText = "[BLANK_AUDIO]";
  payload.seconds = 0.1;
  return payload;
}

DictationPayload spokenPayload() {
  DictationPayload payload;
  payload.rawText = "hello world";
  payload.text = "Hello world.";
  payload.engine = "parakeet";
  payload.processor = "local";
  payload.fallbackReason = "none";
  payload.route = "stream";
  // words is an int64_t so the row's quality_flags.words can be checked to stay an integer rather
  // than a float.
  payload.quality = {{"blank_or_no_speech", false}, {"words", int64_t{2}}, {"score", 0.5}};
  // Five decimals, so any rounding of asr_seconds to the timings' three places would show; the
  // pasted test expects it unrounded.
  payload.seconds = 0.41234;
  return payload;
}

void write(HistoryDelegate& d, const ActiveRun& run, const HistoryCall& c) {
  // Maps an absent offset to an absent instant, so the writer sees a paste time only when the call
  // set one.
  const auto at = [](std::optional<double> s) -> std::optional<Date> {
    if (!s) return std::nullopt;
    return historyInstant(*s);
  };
  d.appendHotkeyHistory(run, c.payload, c.status, c.errorType, historyInstant(c.audioSaved),
                        historyInstant(c.asrStarted), historyInstant(c.asrEnded), at(c.pasteStarted),
                        at(c.pasteEnded), c.retainedAudio, c.blankOrNoSpeech, c.pasteSuccess);
}

/// The only row of the history file.
Json onlyRow(const HistoryRig& rig) {
  // EXPECT rather than ASSERT lets the calling test go on with the failure recorded; no rows gives
  // a default Json, several rows give the first.
  const auto rows = readJSONLines(rig.historyFile());
  EXPECT_EQ(rows.size(), 1u);
  return rows.empty() ? Json() : rows[0];
}

// number accepts both integers and floats, integer only integers; audio_retention_limit uses the
// stricter kind.
enum class Kind { string, boolean, integer, number, object, nullValue };

bool hasKind(const Json& value, Kind kind) {
  switch (kind) {
    case Kind::string: return value.is_string();
    case Kind::boolean: return value.is_boolean();
    case Kind::integer: return value.is_number_integer();
    case Kind::number: return value.is_number();
    case Kind::object: return value.is_object();
    case Kind::nullValue: return value.is_null();
  }
  // Reached only for a value outside the enumerators, which matches no kind.
  return false;
}

const std::vector<std::pair<std::string, Kind>>& everyRowKey() {
  // A function-local static built on first call: the keys every row must carry whatever the call,
  // each with the JSON kind its value must have.
  static const std::vector<std::pair<std::string, Kind>> keys = {
      {"run_id", Kind::string},          {"created_at", Kind::string},
      {"mode", Kind::string},            {"audio_path", Kind::string},
      {"raw_text", Kind::string},        {"corrected_text", Kind::string},
      {"pasted_text", Kind::string},     {"asr_engine", Kind::string},
      {"processor", Kind::string},       {"route", Kind::string},
      {"fallback_reason", Kind::string}, {"app_build", Kind::string},
      {"dictionary_version", Kind::string}, {"quality_flags", Kind::object},
      {"offline_mode", Kind::boolean},   {"status", Kind::string},
      {"error_type", Kind::string},      {"audio_retained", Kind::boolean},
      {"audio_retention_reason", Kind::string}, {"audio_retention_limit", Kind::integer},
      {"blank_or_no_speech", Kind::boolean}, {"target_app", Kind::object},
      {"system_health", Kind::object},   {"timings", Kind::object},
  };
  return keys;
}

std::set<std::string> historyRowKeysOf(const Json& object) {
  std::set<std::string> keys;
  // Only top-level keys are collected; nested objects such as timings are passed in separately.
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

void expectEveryRowKey(const Json& row, const std::string& what) {
  // Guards the table itself: adding or dropping a key there without changing this count fails
  // before any row is checked.
  ASSERT_EQ(everyRowKey().size(), 24u);
  for (const auto& [key, kind] : everyRowKey()) {
    // ASSERT here ends only this helper on a missing key; the message names the case and the key.
    ASSERT_TRUE(row.contains(key)) << what << ": " << key;
    EXPECT_TRUE(hasKind(row[key], kind)) << what << ": " << key << " = " << row[key];
  }
}

// Timing keys found in every row's timings object, whether or not a paste happened.
const std::set<std::string> kBaseTimingKeys = {"hotkey_down_at",         "audio_saved_at",
                                               "asr_started_at",         "asr_ended_at",
                                               "audio_duration_seconds", "asr_wall_seconds",
                                               "release_to_asr_ready_seconds", "capture_startup_ms"};
// Present in timings only when both paste instants are given, as the "only the paste end" and
// "only the paste start" cases show.
const std::set<std::string> kPasteTimingKeys = {"paste_started_at", "paste_ended_at", "paste_wall_seconds",
                                                "release_to_paste_seconds", "release_to_first_output_seconds"};

}  // namespace

TEST(HistoryRow, APastedDictationWritesEveryKeyWithItsType) {
  HistoryRig rig;
  // The retention switch gives audio_retained true with reason env_retain_audio, and a dictation
  // kept this way then prunes once.
  rig.fakes.environment->set("PARLOWEN_HOTKEY_RETAIN_AUDIO", "1");
  auto d = rig.makeHistory();
  // 37.9 is written as the integer 37: the fraction is cut toward zero, not rounded.
  d->pipeline.lastCaptureStartupMs = 37.9;
  HistoryCall call;
  call.payload = spokenPayload();
  call.pasteStarted = 3.5;
  call.pasteEnded = 3.8125;
  call.pasteSuccess = true;
  write(*d, historyRun(), call);

  const Json row = onlyRow(rig);
  expectEveryRowKey(row, "pasted");
  // The four columns beyond the shared 24 are paste_started_at, paste_ended_at, paste_success and
  // asr_seconds, the last present because there is a payload.
  EXPECT_EQ(historyRowKeysOf(row).size(), 24u + 4u) << "paste start, paste end, paste verdict, asr seconds: " << row;
  EXPECT_EQ(row["run_id"], "20260301-090500-ABC123");
  EXPECT_EQ(row["created_at"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(row["mode"], "dictation");
  EXPECT_EQ(row["audio_path"], "/clips/20260301-090500-ABC123.wav");
  EXPECT_EQ(row["raw_text"], "hello world");
  EXPECT_EQ(row["corrected_text"], "Hello world.");
  EXPECT_EQ(row["pasted_text"], "Hello world.");
  EXPECT_EQ(row["asr_engine"], "parakeet");
  EXPECT_EQ(row["processor"], "local");
  EXPECT_EQ(row["route"], "stream");
  EXPECT_EQ(row["fallback_reason"], "none");
  EXPECT_EQ(row["app_build"], d->appBuildStamp());
  EXPECT_EQ(row["dictionary_version"], "");
  EXPECT_EQ(row["quality_flags"], (Json{{"blank_or_no_speech", false}, {"score", 0.5}, {"words", 2}}));
  EXPECT_TRUE(row["quality_flags"]["words"].is_number_integer());
  EXPECT_EQ(row["offline_mode"], true);
  EXPECT_EQ(row["status"], "paste_attempted");
  EXPECT_EQ(row["error_type"], "");
  EXPECT_EQ(row["audio_retained"], true);
  EXPECT_EQ(row["audio_retention_reason"], "env_retain_audio");
  // 200 is the limit when PARLOWEN_HOTKEY_RETAIN_AUDIO_LIMIT is unset.
  EXPECT_EQ(row["audio_retention_limit"], 200);
  EXPECT_EQ(row["blank_or_no_speech"], false);
  EXPECT_EQ(row["target_app"], (Json{{"pid", 4242}, {"bundle_id", "org.example.editor"}, {"name", "Editor"}}));
  EXPECT_EQ(row["system_health"], d->systemHealthSnapshot());
  // Offsets 3.5 and 3.8125 both fall in second 03 because the instant text keeps whole seconds;
  // likewise 2.0625 and 2.25 both give 02 below.
  EXPECT_EQ(row["paste_started_at"], "2026-03-01T09:05:03Z");
  EXPECT_EQ(row["paste_ended_at"], "2026-03-01T09:05:03Z");
  EXPECT_EQ(row["paste_success"], true);
  EXPECT_DOUBLE_EQ(row["asr_seconds"].get<double>(), 0.41234) << "unrounded";
  // streaming_capture appears only when the run has a stream chunk folder.
  EXPECT_FALSE(row.contains("streaming_capture"));

  const Json& t = row["timings"];
  std::set<std::string> expectedTimingKeys = kBaseTimingKeys;
  expectedTimingKeys.insert(kPasteTimingKeys.begin(), kPasteTimingKeys.end());
  EXPECT_EQ(historyRowKeysOf(t), expectedTimingKeys);
  EXPECT_EQ(t["hotkey_down_at"], "2026-03-01T09:05:00Z");
  EXPECT_EQ(t["audio_saved_at"], "2026-03-01T09:05:02Z");
  EXPECT_EQ(t["asr_started_at"], "2026-03-01T09:05:02Z");
  EXPECT_EQ(t["asr_ended_at"], "2026-03-01T09:05:03Z");
  // 2.0625 s is 2062.5 ms: halves round away from zero.
  EXPECT_DOUBLE_EQ(t["audio_duration_seconds"].get<double>(), 2.063);
  // asr_wall_seconds is asr_ended minus asr_started: 3.0 − 2.25 = 0.75.
  EXPECT_DOUBLE_EQ(t["asr_wall_seconds"].get<double>(), 0.75);
  EXPECT_DOUBLE_EQ(t["release_to_asr_ready_seconds"].get<double>(), 0.938);
  EXPECT_EQ(t["capture_startup_ms"], 37);
  EXPECT_TRUE(t["capture_startup_ms"].is_number_integer());
  // Paste wall time is 3.8125 − 3.5 = 0.3125, rounded half away to 0.313; release to paste is
  // paste end minus audio saved, 3.8125 − 2.0625 = 1.75.
  EXPECT_DOUBLE_EQ(t["paste_wall_seconds"].get<double>(), 0.313);
  EXPECT_DOUBLE_EQ(t["release_to_paste_seconds"].get<double>(), 1.75);
  // With a single paste, the first output is that paste.
  EXPECT_EQ(t["release_to_first_output_seconds"], t["release_to_paste_seconds"]);

  // One history_append event per write, naming the file written and whether the write succeeded.
  ASSERT_EQ(d->events.size(), 1u);
  EXPECT_EQ(d->events[0].first, "history_append");
  EXPECT_EQ(d->events[0].second, (EventFields{{"run_id", std::string("20260301-090500-ABC123")},
                                              {"status", std::string("paste_attempted")},
                                              {"history_path", rig.historyFile().string()},
                                              {"audio_path", std::string("/clips/20260301-090500-ABC123.wav")},
                                              {"audio_retained", true},
                                              {"write_succeeded", true}}));
  ASSERT_EQ(d->localOutputs.size(), 1u);
  // The local output hand-off receives the very row written, along with the status and the paste
  // verdict.
  EXPECT_EQ(std::get<0>(d->localOutputs[0]), row);
  EXPECT_EQ(std::get<1>(d->localOutputs[0]), "paste_attempted");
  EXPECT_EQ(std::get<2>(d->localOutputs[0]), true);
  EXPECT_EQ(d->prunes, 1) << "a dictation kept for a reason prunes";
}

TEST(HistoryRow, TableOfCalls) {
  // A failure clip under logs; any retainedAudio path replaces the run's own audio in the row.
  const fs::path clip = "/data/logs/hotkey_audio/failures/20260301-090500-ABC123-asr_error.wav";
  const struct Case {
    const char* what;
    RunMode mode;
    HistoryCall call;
    bool withPID;
    const char* retainSwitch;  // PARLOWEN_HOTKEY_RETAIN_AUDIO, nullptr: unset
    std::function<void(const Json&)> check;
    // Expected prunes after the write: 1 only for the dictation with the retention switch set; 0
    // for meeting runs and for dictations kept for no reason.
    int prunes;
  } cases[] = {
      {"a too-short capture without payload", RunMode::dictation,
       callWith([&](HistoryCall& c) { c.payload = std::nullopt; c.status = "too_short"; c.errorType = "too_short"; c.blankOrNoSpeech = true; }),
       true, nullptr,
       [](const Json& row) {
         for (const char* key :
              {"raw_text", "corrected_text", "pasted_text", "asr_engine", "processor", "route", "fallback_reason"}) {
           EXPECT_EQ(row[key], "") << key;
         }
         EXPECT_EQ(row["quality_flags"], Json::object());
         EXPECT_FALSE(row.contains("asr_seconds"));
         EXPECT_FALSE(row.contains("paste_success"));
         EXPECT_EQ(row["blank_or_no_speech"], true) << "the caller's flag";
         EXPECT_EQ(row["error_type"], "too_short");
         // No audio path is written for this too-short capture even though the run has one, and
         // nothing is retained.
         EXPECT_EQ(row["audio_path"], "");
         EXPECT_EQ(row["audio_retained"], false);
         EXPECT_EQ(row["audio_retention_reason"], "");
       },
       0},
      {"no payload and no flag", RunMode::dictation, callWith([&](HistoryCall& c) { c.status = "failed"; }), true, nullptr,
       [](const Json& row) { EXPECT_EQ(row["blank_or_no_speech"], false); }, 0},
      {"only the paste end", RunMode::dictation,
       callWith([&](HistoryCall& c) { c.payload = spokenPayload(); c.pasteEnded = 3.5; c.pasteSuccess = false; }), true, nullptr,
       [](const Json& row) {
         for (const char* key : {"paste_started_at", "paste_ended_at"}) EXPECT_FALSE(row.contains(key)) << key;
         EXPECT_EQ(historyRowKeysOf(row["timings"]), kBaseTimingKeys);
         // A false verdict is still written even though the paste timings are dropped.
         EXPECT_EQ(row["paste_success"], false);
       },
       0},
      {"only the paste start", RunMode::dictation, callWith([&](HistoryCall& c) { c.pasteStarted = 3.5; }), true, nullptr,
       [](const Json& row) {
         EXPECT_FALSE(row.contains("paste_started_at"));
         EXPECT_EQ(historyRowKeysOf(row["timings"]), kBaseTimingKeys);
       },
       0},
      {"a failure clip for a meeting run", RunMode::meeting,
       callWith([&](HistoryCall& c) { c.payload = spokenPayload(); c.status = "failed"; c.retainedAudio = clip; }), true, nullptr,
       [clip](const Json& row) {
         EXPECT_EQ(row["mode"], "meeting");
         // A failure clip's reason takes precedence over the meeting reason, and a meeting run
         // still does not prune.
         EXPECT_EQ(row["audio_retention_reason"], "failure_debug");
         EXPECT_EQ(row["audio_path"], clip.string());
         EXPECT_EQ(row["audio_retained"], true);
       },
       0},
      {"a meeting run keeps its own audio without pruning", RunMode::meeting, callWith([&](HistoryCall& c) { c.status = "meeting_transcribed"; }),
       true, nullptr,
       [](const Json& row) {
         // A meeting run keeps its own recording with reason meeting and no retention switch set.
         EXPECT_EQ(row["audio_retention_reason"], "meeting");
         EXPECT_EQ(row["audio_path"], "/clips/20260301-090500-ABC123.wav");
       },
       0},
      {"a failure clip for a kept dictation", RunMode::dictation, callWith([&](HistoryCall& c) { c.retainedAudio = clip; }), true, "yes",
       [clip](const Json& row) {
         // The failure reason wins over the switch's env_retain_audio, yet the prune still
         // happens.
         EXPECT_EQ(row["audio_retention_reason"], "failure_debug");
         EXPECT_EQ(row["audio_path"], clip.string());
       },
       1},
      {"a target without process id", RunMode::dictation, HistoryCall(), false, nullptr,
       [](const Json& row) {
         ASSERT_TRUE(row["target_app"].contains("pid"));
         // A missing process id is written as an explicit null, so pid stays among the target_app
         // keys.
         EXPECT_TRUE(row["target_app"]["pid"].is_null());
         EXPECT_EQ(row["target_app"]["name"], "Editor");
       },
       0},
      {"a no-speech payload", RunMode::dictation,
       callWith([&](HistoryCall& c) { c.payload = noSpeechPayload(); c.status = "no_speech"; }),
       true, nullptr, [](const Json& row) { EXPECT_EQ(row["blank_or_no_speech"], true); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case builds its own rig, so files, environment and counters never carry from one case
    // to the next.
    HistoryRig rig;
    if (c.retainSwitch) rig.fakes.environment->set("PARLOWEN_HOTKEY_RETAIN_AUDIO", c.retainSwitch);
    auto d = rig.makeHistory();
    ActiveRun run = historyRun(c.mode);
    if (!c.withPID) run.targetPID.reset();
    write(*d, run, c.call);
    const Json row = onlyRow(rig);
    expectEveryRowKey(row, c.what);
    c.check(row);
    EXPECT_EQ(d->prunes, c.prunes);
    // Every case hands its row on once, including cases with no payload or no paste.
    EXPECT_EQ(d->localOutputs.size(), 1u) << "handed over whatever the row holds";
  }
}

TEST(HistoryRow, RetentionLimitTexts) {
  const struct {
    std::optional<std::string> value;
    int64_t limit;
  } cases[] = {{std::nullopt, 200}, {"0", 200},  {"-5", 200},    {"letters", 200}, {" 50 ", 50},
               {"\t7\n", 7},        {"+9", 9},   {"12abc", 200}, {"", 200},        {"3.5", 200}};
  // The cases fit one rule. After trimming surrounding whitespace, a whole number above zero with
  // an optional plus sign is used, so " 50 " gives 50 and "+9" gives 9. "0", "-5", "3.5", "12abc",
  // "" and an unset variable all give the default 200.
  for (const auto& c : cases) {
    HistoryRig rig;
    if (c.value) rig.fakes.environment->set("PARLOWEN_HOTKEY_RETAIN_AUDIO_LIMIT", *c.value);
    auto d = rig.makeHistory();
    write(*d, historyRun(), HistoryCall());
    const Json row = onlyRow(rig);
    EXPECT_EQ(row["audio_retention_limit"], c.limit) << c.value.value_or("(unset)");
    EXPECT_TRUE(row["audio_retention_limit"].is_number_integer());
  }
}

TEST(HistoryRow, ChunkFolderCountsWavFilesInAnyCase) {
  HistoryRig rig;
  const fs::path chunks = rig.data / "logs" / "stream_chunks" / "20260301-090500-ABC123";
  // A folder named like a chunk, so the count can show it takes in entries that are not files.
  fs::create_directories(chunks / "nested.wav");
  // Mixed-case .wav names all count; notes.txt and chunk.wav.bak, whose last extension is not wav,
  // do not.
  for (const char* name : {"chunk-0001.wav", "chunk-0002.WAV", "chunk-0003.Wav", "notes.txt", "chunk.wav.bak"}) {
    std::ofstream(chunks / name) << "x";
  }
  auto d = rig.makeHistory();
  ActiveRun run = historyRun();
  run.streamChunkDirectory = chunks;
  write(*d, run, HistoryCall());
  const Json row = onlyRow(rig);
  EXPECT_EQ(row["streaming_capture"], true);
  EXPECT_EQ(row["stream_chunk_dir"], chunks.string());
  // The three chunk files and the folder named like one: every entry with the extension counts.
  EXPECT_EQ(row["stream_chunk_count"], streamChunkCount(chunks));
  EXPECT_EQ(row["stream_chunk_count"], 4);
  EXPECT_TRUE(row["stream_chunk_count"].is_number_integer());
}

TEST(HistoryRow, CaptureStartupMillisecondsOutsideTheRangeAreZero) {
  const struct {
    double stored;
    int64_t written;
  } cases[] = {{12.9, 12},
               {-3.7, -3},
               {0, 0},
               {std::numeric_limits<double>::quiet_NaN(), 0},
               {std::numeric_limits<double>::infinity(), 0},
               {-std::numeric_limits<double>::infinity(), 0},
               {1e30, 0},
               {9223372036854775808.0, 0},
               {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
               {9.2e18, 9200000000000000000}};
  // Fractions are cut toward zero (12.9 → 12, −3.7 → −3). NaN, both infinities and values at or
  // above 2^63 become 0. −2^63 lies in range and becomes the int64 minimum, and 9.2e18, just below
  // the top, is kept.
  for (const auto& c : cases) {
    HistoryRig rig;
    auto d = rig.makeHistory();
    d->pipeline.lastCaptureStartupMs = c.stored;
    write(*d, historyRun(), HistoryCall());
    const Json row = onlyRow(rig);
    EXPECT_EQ(row["timings"]["capture_startup_ms"].get<int64_t>(), c.written) << c.stored;
  }
}

TEST(HistoryRow, HistorySwitchOffTouchesNothing) {
  // Each of these texts turns history off, including "No" with a capital letter.
  for (const char* value : {"0", "false", "off", "No"}) {
    HistoryRig rig;
    rig.fakes.environment->set("PARLOWEN_HOTKEY_HISTORY", value);
    rig.fakes.environment->set("PARLOWEN_HOTKEY_RETAIN_AUDIO", "1");
    auto d = rig.makeHistory();
    HistoryCall call;
    call.payload = spokenPayload();
    call.pasteStarted = 3;
    call.pasteEnded = 3.5;
    call.pasteSuccess = true;
    write(*d, historyRun(), call);
    // Not even the logs folder is created, and the retention switch set above brings no prune.
    EXPECT_FALSE(fs::exists(rig.logs())) << value;
    EXPECT_TRUE(d->events.empty()) << value;
    EXPECT_TRUE(d->localOutputs.empty()) << value;
    EXPECT_EQ(d->prunes, 0) << value;
  }
}

TEST(HistoryRow, AnUnserialisableRowLeavesNoTrace) {
  HistoryRig rig;
  rig.fakes.environment->set("PARLOWEN_HOTKEY_RETAIN_AUDIO", "1");
  auto d = rig.makeHistory();
  HistoryCall call;
  call.payload = spokenPayload();
  // A string ending in an incomplete UTF-8 sequence, so the row cannot be serialised.
  call.payload->quality["bad"] = std::string("caf\xC3");
  write(*d, historyRun(), call);
  // This failure leaves nothing behind: no file, no history_append event, no hand-off and no
  // prune, despite the retention switch.
  EXPECT_FALSE(fs::exists(rig.historyFile()));
  EXPECT_TRUE(d->events.empty());
  EXPECT_TRUE(d->localOutputs.empty());
  EXPECT_EQ(d->prunes, 0);
}

TEST(HistoryRow, AFailedWriteIsLoggedAndStillHandedOn) {
  HistoryRig rig;
  // With a folder at the file's path, the append cannot open the file.
  fs::create_directories(rig.historyFile());  // a folder where the file belongs
  auto d = rig.makeHistory();
  write(*d, historyRun(), callWith([&](HistoryCall& c) { c.payload = spokenPayload(); c.pasteSuccess = true; }));
  ASSERT_EQ(d->events.size(), 1u);
  // The history_append event still goes out with write_succeeded false, and the row is still
  // handed to the local output writer below.
  EXPECT_EQ(std::get<bool>(d->events[0].second.at("write_succeeded")), false);
  EXPECT_EQ(d->localOutputs.size(), 1u);
}

TEST(HistoryRow, RowsAreAppendedToAnExistingHistory) {
  HistoryRig rig;
  fs::create_directories(rig.logs());
  // An older line the writer must keep: rows are appended, never rewritten.
  std::ofstream(rig.historyFile()) << "{\"run_id\":\"older\"}\n";
  auto d = rig.makeHistory();
  write(*d, historyRun(), HistoryCall());
  write(*d, historyRun(), callWith([&](HistoryCall& c) { c.status = "failed"; }));
  const auto rows = readJSONLines(rig.historyFile());
  // The older line plus one row per write, in call order.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Json{{"run_id", "older"}}));
  EXPECT_EQ(rows[2]["status"], "failed");
}

TEST(AudioDuration, FramesOverTheRate) {
  HistoryRig rig;
  const fs::path wav = rig.data / "clip.wav";
  {
    // The writer lives in its own block so that it closes, finishing the file, before the duration
    // is read.
    platform::audio::AudioFileWriter writer(wav, platform::audio::AudioFileType::wav,
                                            platform::audio::AudioFileEncoding::pcm16, 16000, 1);
    // 4000 frames at 16000 Hz on one channel: 4000 / 16000 = 0.25 s.
    const std::vector<float> samples(4000, 0.25f);
    writer.write(samples.data(), samples.size());
  }
  const auto seconds = AppDelegate::audioDurationSeconds(wav);
  ASSERT_TRUE(seconds.has_value());
  EXPECT_DOUBLE_EQ(*seconds, 0.25);

  // A wav-named file with no readable audio, a missing file and a folder each give no duration
  // rather than zero.
  std::ofstream(rig.data / "not-audio.wav") << "RIFF but nothing else";
  EXPECT_EQ(AppDelegate::audioDurationSeconds(rig.data / "not-audio.wav"), std::nullopt);
  EXPECT_EQ(AppDelegate::audioDurationSeconds(rig.data / "missing.wav"), std::nullopt);
  EXPECT_EQ(AppDelegate::audioDurationSeconds(rig.data), std::nullopt) << "a folder";
}

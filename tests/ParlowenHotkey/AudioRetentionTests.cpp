// What stays of a dictation's audio: failure clips and chunk markers, the
// time to live, the retained-clip limit, the chunk purge that spares runs
// still in flight, and the audio warm-up, on a temporary data root.

#include "DictationFixtures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace parlowen;
using parlowen::testing::DictationRig;
using parlowen::testing::RecordingAppDelegate;

namespace {

/// The recording double with the retention operations given their real bodies.
class RetentionDelegate : public RecordingAppDelegate {
 public:
  using RecordingAppDelegate::RecordingAppDelegate;
  // Each override calls the AppDelegate body, so these operations act on real files under the
  // temporary data root instead of the recording double.
  void purgeStreamChunksIfNeeded() override { AppDelegate::purgeStreamChunksIfNeeded(); }
  void purgeExpiredFailureAudio() override { AppDelegate::purgeExpiredFailureAudio(); }
  void warmAudioHardwareWithoutRecording() override { AppDelegate::warmAudioHardwareWithoutRecording(); }
  void pruneRetainedHotkeyAudioIfNeeded() override { AppDelegate::pruneRetainedHotkeyAudioIfNeeded(); }
  std::optional<std::filesystem::path> retainAudioForDebugIfNeeded(const ActiveRun& run,
                                                                   const std::string& reason) override {
    return AppDelegate::retainAudioForDebugIfNeeded(run, reason);
  }
  void cleanupAudioIfNeeded(const std::filesystem::path& audioURL) override {
    AppDelegate::cleanupAudioIfNeeded(audioURL);
  }
};

struct RetentionRig : DictationRig {
  RetentionRig() {
    // File dates are compared with the virtual clock: start it at the real now.
    fakes.loop->virtualClock().moveTo(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch()));
    // The delegate is made after the clock move, so it sees the moved time from the start.
    d = make<RetentionDelegate>();
  }
  fs::path logs() const { return dataRoot() / "logs"; }
  fs::path failures() const { return logs() / "hotkey_audio" / "failures"; }
  fs::path chunks(const std::string& id) const { return logs() / "stream_chunks" / id; }
  /// A run of the dictation mode whose clip (and chunk files) exist.
  ActiveRun run(const std::string& id, int chunkFiles, const std::string& clip = "clip") {
    ActiveRun r;
    r.runID = id;
    r.audioURL = workingFolder() / (id + ".wav");
    fs::create_directories(r.audioURL.parent_path());
    std::ofstream(r.audioURL) << clip;
    r.streamChunkDirectory = chunks(id);
    fs::create_directories(*r.streamChunkDirectory);
    // The chunk names run chunk-000, chunk-001 and so on; the tests use fewer than ten.
    for (int i = 0; i < chunkFiles; ++i) std::ofstream(chunks(id) / ("chunk-00" + std::to_string(i) + ".wav")) << "c";
    return r;
  }
  /// Sets a file's or folder's modification date `hours` before the virtual now.
  void age(const fs::path& path, double hours) {
    // Fractional hours are allowed. The virtual time point is converted to the file clock, so file
    // times and the delegate's clock agree.
    const auto when = fakes.loop->clock().now() - std::chrono::duration_cast<platform::WallClock::duration>(
                                                       std::chrono::duration<double>(hours * 3600));
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when));
  }
  std::shared_ptr<RetentionDelegate> d;
};

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// A retained clip is copied to failures/<runID>-<reason>.wav, and the reason is written into
// .parlowen-failed in the run's chunk folder. The run's own clip stays where it is.
TEST(AudioRetention, AFailureClipIsCopiedAsideAndItsChunkFolderMarked) {
  RetentionRig rig;
  ActiveRun run = rig.run("20260101-000000-AAAAAA", 2, "first");
  const auto kept = rig.d->retainAudioForDebugIfNeeded(run, "no_speech");
  const fs::path clip = rig.failures() / "20260101-000000-AAAAAA-no_speech.wav";
  ASSERT_EQ(kept, clip);
  EXPECT_EQ(contents(clip), "first");
  EXPECT_EQ(contents(rig.chunks(run.runID) / ".parlowen-failed"), "no_speech");
  EXPECT_TRUE(fs::exists(run.audioURL)) << "the run's own clip is left for its clean-up";

  // A second retention with the same reason replaces the first copy and the marker.
  std::ofstream(run.audioURL) << "second";
  EXPECT_EQ(rig.d->retainAudioForDebugIfNeeded(run, "no_speech"), clip);
  EXPECT_EQ(contents(clip), "second");
  // A new reason gives a second copy under its own name and rewrites the marker with that reason.
  EXPECT_EQ(rig.d->retainAudioForDebugIfNeeded(run, "asr_error"), rig.failures() / (run.runID + "-asr_error.wav"));
  EXPECT_EQ(contents(rig.chunks(run.runID) / ".parlowen-failed"), "asr_error");

  // The purge keeps the marked folder and deletes unmarked ones.
  rig.run("20260101-000001-BBBBBB", 1);
  rig.d->purgeStreamChunksIfNeeded();
  EXPECT_TRUE(fs::exists(rig.chunks(run.runID)));
  EXPECT_FALSE(fs::exists(rig.chunks("20260101-000001-BBBBBB")));
}

// By default a failure clip is copied and marked. Turning failure audio off returns nothing,
// unless PARLOWEN_HOTKEY_RETAIN_AUDIO keeps the clip, in which case its own path comes back
// unmarked; test mode does the same. When the copy fails, the chunk folder is returned if it holds
// chunks. Either way the folder is marked, even when it holds no chunks.
TEST(AudioRetention, RetentionResultTable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> environment;
    int chunkFiles;
    bool clipExists;
    std::string expected;  // "failure clip", "own clip", "chunk folder" or "none"
    bool marked;
  };
  const std::vector<Case> cases{
      {"failure audio on", {}, 1, true, "failure clip", true},
      {"failure audio off", {{"PARLOWEN_HOTKEY_RETAIN_FAILURE_AUDIO", "0"}}, 1, true, "none", false},
      {"failure audio off, clip already retained",
       {{"PARLOWEN_HOTKEY_RETAIN_FAILURE_AUDIO", "0"}, {"PARLOWEN_HOTKEY_RETAIN_AUDIO", "1"}}, 1, true, "own clip", false},
      {"test mode keeps the own clip", {{"PARLOWEN_HOTKEY_TEST_MODE", "1"}}, 1, true, "own clip", false},
      {"copy fails, chunks exist", {}, 2, false, "chunk folder", true},
      {"copy fails, no chunks", {}, 0, false, "none", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RetentionRig rig;
    for (const auto& [k, v] : c.environment) rig.fakes.environment->set(k, v);
    const ActiveRun run = rig.run("run", c.chunkFiles);
    // Removing the run's clip is what makes the copy fail.
    if (!c.clipExists) fs::remove(run.audioURL);
    const auto kept = rig.d->retainAudioForDebugIfNeeded(run, "low_quality");
    std::optional<fs::path> expected;
    if (c.expected == "failure clip") expected = rig.failures() / "run-low_quality.wav";
    if (c.expected == "own clip") expected = run.audioURL;
    if (c.expected == "chunk folder") expected = rig.chunks("run");
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(fs::exists(rig.chunks("run") / ".parlowen-failed"), c.marked);
    if (c.expected != "failure clip") {
      EXPECT_FALSE(fs::exists(rig.failures() / "run-low_quality.wav"));
    }
  }
}

// By default, lower-case .wav clips and marked chunk folders survive at 1 and 2 hours and go at 49
// and 50. OLD.WAV, notes.txt and unmarked folders are not touched. A time to live of 0 or below
// removes every matching item however fresh, and 100 hours keeps everything.
TEST(AudioRetention, FailureAudioLivesForItsTimeToLive) {
  struct Case {
    std::optional<std::string> ttl;
    std::vector<std::string> survivors;
  };
  const std::vector<Case> cases{
      {std::nullopt, {"fresh.wav", "OLD.WAV", "notes.txt", "fresh-marked", "old-unmarked"}},
      {"0", {"OLD.WAV", "notes.txt", "old-unmarked"}},
      {"-3", {"OLD.WAV", "notes.txt", "old-unmarked"}},
      {"100", {"old.wav", "fresh.wav", "OLD.WAV", "notes.txt", "old-marked", "fresh-marked", "old-unmarked"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl.value_or("default"));
    RetentionRig rig;
    if (c.ttl) rig.fakes.environment->set("PARLOWEN_FAILURE_AUDIO_TTL_HOURS", *c.ttl);
    fs::create_directories(rig.failures());
    // The ages are in hours before the virtual now.
    const std::map<std::string, double> clips{{"old.wav", 49}, {"fresh.wav", 1}, {"OLD.WAV", 60}, {"notes.txt", 60}};
    for (const auto& [name, hours] : clips) {
      std::ofstream(rig.failures() / name) << name;
      rig.age(rig.failures() / name, hours);
    }
    for (const auto& [name, hours, marked] :
         std::vector<std::tuple<std::string, double, bool>>{{"old-marked", 50, true}, {"fresh-marked", 2, true},
                                                            {"old-unmarked", 50, false}}) {
      fs::create_directories(rig.chunks(name));
      if (marked) std::ofstream(rig.chunks(name) / ".parlowen-failed") << "asr_error";
      rig.age(rig.chunks(name), hours);
    }
    rig.d->purgeExpiredFailureAudio();
    std::vector<std::string> left;
    for (const auto* folder : {"hotkey_audio/failures", "stream_chunks"}) {
      // Lists both folders by file name only, then sorts, so directory order does not matter.
      for (const auto& e : fs::directory_iterator(rig.logs() / folder)) left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    auto expected = c.survivors;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
  }
}

// The marked folder is 500 hours old but survives, because no failures folder exists.
TEST(AudioRetention, NothingIsPurgedWhileTheFailuresFolderIsMissing) {
  RetentionRig rig;
  fs::create_directories(rig.chunks("old-marked"));
  std::ofstream(rig.chunks("old-marked") / ".parlowen-failed") << "no_speech";
  rig.age(rig.chunks("old-marked"), 500);
  rig.d->purgeExpiredFailureAudio();
  EXPECT_TRUE(fs::exists(rig.chunks("old-marked")));
}

TEST(AudioRetention, RetainedClipsBeyondTheLimitArePrunedOldestFirst) {
  struct Case {
    std::optional<std::string> limit;
    size_t kept;
  };
  // The default limit is 200, and "0" or unreadable text also gives 200. " 5 " is trimmed to 5.
  const std::vector<Case> cases{{std::nullopt, 200}, {"0", 200}, {"many", 200}, {"3", 3}, {" 5 ", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit.value_or("default"));
    RetentionRig rig;
    if (c.limit) rig.fakes.environment->set("PARLOWEN_HOTKEY_RETAIN_AUDIO_LIMIT", *c.limit);
    const fs::path folder = rig.logs() / "hotkey_audio";
    fs::create_directories(folder / "failures");
    // 201 clips, one hour apart; the oldest has an upper-case extension.
    for (int i = 0; i < 201; ++i) {
      // There are 201 clips: clip-000.WAV, then clip-1001 to clip-1200.
      const fs::path clip = folder / (i == 0 ? std::string("clip-000.WAV") : "clip-" + std::to_string(1000 + i) + ".wav");
      std::ofstream(clip) << i;
      // Clip i is 300 - i hours old, so clip-000.WAV is the oldest at 300 hours and clip-1200 the
      // newest at 100.
      rig.age(clip, 300 - i);
    }
    std::ofstream(folder / "notes.txt") << "x";
    rig.age(folder / "notes.txt", 1000);
    rig.d->pruneRetainedHotkeyAudioIfNeeded();
    size_t clips = 0;
    // Counts only entries whose names begin with "clip-", so notes.txt and the failures folder are
    // left out.
    for (const auto& e : fs::directory_iterator(folder)) clips += e.path().filename().string().rfind("clip-", 0) == 0;
    EXPECT_EQ(clips, c.kept);
    EXPECT_FALSE(fs::exists(folder / "clip-000.WAV")) << "the upper-case clip counts and is the oldest";
    EXPECT_TRUE(fs::exists(folder / "clip-1200.wav")) << "the newest stays";
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    EXPECT_TRUE(fs::is_directory(folder / "failures"));
  }
}

// Runs that are released but not yet cleaned up keep their chunk folders through a purge, while
// folders unknown to this delegate go. A run's last clean-up removes its clip and its chunk folder
// only. With PARLOWEN_HOTKEY_RETAIN_AUDIO set, the clean-up deletes nothing, but the run still
// counts as cleaned up, so a later purge removes its folder.
TEST(AudioRetention, ChunkFoldersOfRunsInFlightAreKeptUntilTheirLastCleanup) {
  RetentionRig rig;
  rig.fakes.capture->fakeMicrophone().setStatus(platform::audio::MicrophoneAuthorization::authorized);
  rig.fakes.desktop->accessibility().trusted = true;
  const auto& d = rig.d;
  auto record = [&] {
    d->startRecordingNow(RunMode::dictation);
    EXPECT_TRUE(d->pipeline.activeRun);
    // The run is copied before the reset below clears it.
    const ActiveRun run = *d->pipeline.activeRun;
    // Released: recognition of this run goes on without it being active.
    d->pipeline.streamingRecorder->stop();
    d->pipeline.streamingRecorder.reset();
    d->pipeline.activeRun.reset();
    return run;
  };
  const ActiveRun first = record();
  const ActiveRun second = record();
  ASSERT_NE(first.runID, second.runID);
  ASSERT_TRUE(fs::exists(*first.streamChunkDirectory));
  // Named like a run ID but unknown to this delegate, so the purge treats it as leftover.
  fs::create_directories(rig.chunks("20250101-000000-DEAD00"));  // a run from an earlier launch

  rig.d->purgeStreamChunksIfNeeded();
  EXPECT_TRUE(fs::exists(*first.streamChunkDirectory)) << "released, still being recognised";
  EXPECT_TRUE(fs::exists(*second.streamChunkDirectory));
  EXPECT_FALSE(fs::exists(rig.chunks("20250101-000000-DEAD00")));

  // The first run's last clean-up frees its clip and its chunks only.
  d->cleanupAudioIfNeeded(first.audioURL);
  EXPECT_FALSE(fs::exists(first.audioURL));
  EXPECT_FALSE(fs::exists(*first.streamChunkDirectory));
  EXPECT_TRUE(fs::exists(*second.streamChunkDirectory));

  // With a retention switch nothing is deleted, not even chunk folders.
  rig.fakes.environment->set("PARLOWEN_HOTKEY_RETAIN_AUDIO", "1");
  fs::create_directories(rig.chunks("orphan"));
  d->cleanupAudioIfNeeded(second.audioURL);
  EXPECT_TRUE(fs::exists(second.audioURL));
  EXPECT_TRUE(fs::exists(*second.streamChunkDirectory));
  EXPECT_TRUE(fs::exists(rig.chunks("orphan")));
  // With the switch off again, the purge removes the second run's folder and the orphan.
  rig.fakes.environment->set("PARLOWEN_HOTKEY_RETAIN_AUDIO", "0");
  d->purgeStreamChunksIfNeeded();
  EXPECT_FALSE(fs::exists(*second.streamChunkDirectory)) << "its clean-up came, even if it kept the files";
  EXPECT_FALSE(fs::exists(rig.chunks("orphan")));
}

// The warm-up prepares a new engine once and never starts it; this engine is not the shared one.
// It is posted once to a worker at utility quality of service, and the event is written only when
// the main loop runs. The event carries an int64 "ms", the engine's sample rate and "recording"
// false. When PARLOWEN_HOTKEY_WARM_AUDIO_AT_LAUNCH is 0, no engine is made and no event is logged.
TEST(AudioRetention, TheAudioWarmupPreparesAFreshEngineOffTheMainThreadWithoutRecording) {
  {
    RetentionRig rig;
    rig.d->warmAudioHardwareWithoutRecording();
    EXPECT_TRUE(rig.d->events.empty()) << "the event is written from the main loop";
    // Advancing by zero lets the main loop run the posted event write without moving time.
    rig.advance(0);
    ASSERT_EQ(rig.d->events.size(), 1u);
    const auto& [name, fields] = rig.d->events[0];
    EXPECT_EQ(name, "audio_hardware_warmed");
    EXPECT_TRUE(std::holds_alternative<int64_t>(fields.at("ms")));
    const auto engine = rig.fakes.capture->lastEngine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(std::get<double>(fields.at("sample_rate")), engine->inputFormat().sampleRate);
    EXPECT_EQ(std::get<bool>(fields.at("recording")), false);
    EXPECT_EQ(engine->prepares(), 1);
    EXPECT_EQ(engine->starts(), 0);
    EXPECT_NE(engine, rig.fakes.capture->shared()) << "not the shared capture engine";
    EXPECT_EQ(rig.fakes.loop->workerPostsByQuality()[platform::app::QualityOfService::utility], 1u);
  }
  {
    RetentionRig rig;
    rig.fakes.environment->set("PARLOWEN_HOTKEY_WARM_AUDIO_AT_LAUNCH", "0");
    rig.d->warmAudioHardwareWithoutRecording();
    rig.advance(0);
    EXPECT_TRUE(rig.d->events.empty());
    EXPECT_FALSE(rig.fakes.capture->lastEngine());
  }
}

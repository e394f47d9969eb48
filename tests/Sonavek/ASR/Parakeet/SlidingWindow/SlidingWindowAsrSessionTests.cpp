// The sliding-window session: one batch model set shared by the streams of
// both audio sources, engines of any variant per source, repeated and
// concurrent requests, removal and clean-up; every set comes from a model
// cache in the test's own folder, never from the network.

#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Streaming/StreamingAsrManager.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/Sonavek/Streaming/NemotronTestSupport.hpp"

#include "Platform/Core/Environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace sonavek {
namespace {

namespace fs = std::filesystem;

/// The model cache in the test's folder, holding the v3 set and the 560 ms
/// Nemotron set when `filled`.
class SessionCacheTest : public testkit::HubTest {
 protected:
  // Runs the base setup first, then points XDG_DATA_HOME at the data folder under the test root;
  // the old value is kept in `previous` so TearDown can put it back.
  void SetUp() override {
    HubTest::SetUp();
    previous = platform::env::get("XDG_DATA_HOME");
    platform::env::set("XDG_DATA_HOME", (root / "data").string());
  }
  void TearDown() override {
    // Restores the variable as it was: set again if it had a value, removed if it had none, so
    // later tests see the environment unchanged.
    if (previous) platform::env::set("XDG_DATA_HOME", *previous);
    else platform::env::unset("XDG_DATA_HOME");
    HubTest::TearDown();
  }
  // Writes the v3 batch set into its default cache directory and copies the 560 ms Nemotron set
  // under its repository's folder name; call it only after SetUp, so both paths are taken while
  // XDG_DATA_HOME points into the test root.
  void fill() {
    fixtures::parakeet::writeModelSet(AsrModels::defaultCacheDirectory(AsrModelVersion::v3), fixtures::parakeet::Version::v3);
    const fs::path nemotron = MLModelConfigurationUtils::defaultModelsDirectory() /
                              folderName(NemotronChunkSizes::repo(NemotronChunkSize::ms560));
    nemotest::copyNemotronSet(nemotest::nemotronSet(560), nemotron);
  }
  // Counts exact, whole-line matches among the session's info lines, so a test can assert that a
  // step happened exactly once (for example a single model load shared by two sources).
  size_t countInfo(const std::string& line) const {
    const auto infos = logs.infos("SlidingWindowSession");
    return static_cast<size_t>(std::count(infos.begin(), infos.end(), line));
  }
  std::optional<std::string> previous;
};

// Streams the rendered words in pieces of 1600 samples, the last one shorter (4000 samples go as
// 1600, 1600, 800), then returns the text from finish().
std::string sessionTranscribe(SlidingWindowAsrManager& stream, const std::vector<std::string>& words) {
  const auto samples = fixtures::parakeet::renderWords(words);
  for (size_t at = 0; at < samples.size(); at += 1600) {
    const size_t n = std::min<size_t>(1600, samples.size() - at);
    stream.streamAudio(nemotest::nemotronBuffer(samples.data() + at, n));
  }
  return stream.finish();
}

TEST_F(SessionCacheTest, BothSourcesShareOneSetAndASecondRequestGetsTheFirstStream) {
  fill();
  SlidingWindowAsrSession session;
  EXPECT_EQ(countInfo("Created new SlidingWindowAsrSession"), 1u);
  const auto mic = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
  // A second request for the microphone, even with another config, returns the first stream and
  // logs a warning instead of building a new one.
  const auto again = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
  EXPECT_EQ(again, mic);
  EXPECT_EQ(logs.warnings("SlidingWindowSession"),
            std::vector<std::string>{"Stream already exists for source: microphone. Returning existing stream."});
  const auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::defaultConfig());
  EXPECT_NE(system, mic);
  EXPECT_EQ(system->source(), AudioSource::system);
  // Two sources but one load: the loading and loaded lines each appear once.
  EXPECT_EQ(countInfo("Loading ASR models for session..."), 1u);
  EXPECT_EQ(countInfo("ASR models loaded successfully"), 1u);
  EXPECT_EQ(countInfo("Creating new stream for source: microphone"), 1u);
  EXPECT_EQ(countInfo("Creating new stream for source: system"), 1u);
  // With the set already loaded, loadModels only logs the skip line.
  session.loadModels();
  EXPECT_EQ(countInfo("Models already loaded, skipping initialization"), 1u);
  EXPECT_EQ(session.activeStreams().size(), 2u);
  EXPECT_EQ(session.getStream(AudioSource::microphone), mic);
  EXPECT_EQ(sessionTranscribe(*mic, {"one", "two", "three"}), "one two three");
  EXPECT_EQ(sessionTranscribe(*system, {"yes", "no"}), "yes no");
  // Removing forgets; removing what is not there logs nothing.
  session.removeStream(AudioSource::system);
  // The second removal finds nothing, so the removal line is still counted once.
  session.removeStream(AudioSource::system);
  EXPECT_EQ(countInfo("Removed stream for source: system"), 1u);
  EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
  // No hub requests: every set came from the filled cache.
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(SessionCacheTest, EnginesAndCleanup) {
  fill();
  SlidingWindowAsrSession session;
  const auto engine = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system);
  EXPECT_EQ(countInfo("Creating Nemotron 0.6B (560ms) engine for source: system"), 1u);
  // Another variant for the same source: the engine that is there.
  EXPECT_EQ(session.createEngine(StreamingModelVariant::parakeetUnified320ms, AudioSource::system), engine);
  // The second, different variant got the existing engine back, with this single warning.
  EXPECT_EQ(logs.warnings("SlidingWindowSession"),
            std::vector<std::string>{"Engine already exists for source: system. Returning existing engine."});
  EXPECT_EQ(session.getEngine(AudioSource::system), engine);
  // Creating an engine leaves the session's own set unloaded.
  EXPECT_FALSE(session.modelsLoaded());  // engines load their own models

  // This stream makes the session load its set; cleanup clears that flag, which is why a later
  // stream logs loading a second time.
  const auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
  const auto words = nemotest::nemotronWords(6, 2);
  const auto samples = fixtures::parakeet::renderWords(words);
  // Appending and then processing the buffer gives the engine a non-empty partial, so the reset by
  // cleanup can be seen afterwards.
  engine->appendAudio(nemotest::nemotronBuffer(samples.data(), samples.size()));
  engine->processBufferedAudio();
  EXPECT_NE(engine->getPartialTranscript(), "");
  // Cleanup cancels streams, resets engines, empties both registries and clears the loaded flag;
  // each step is checked by its log line below.
  session.cleanup();
  EXPECT_EQ(countInfo("Cancelled stream for source: microphone"), 1u);
  EXPECT_EQ(countInfo("Reset engine for source: system"), 1u);
  EXPECT_EQ(countInfo("SlidingWindowAsrSession cleanup complete"), 1u);
  EXPECT_TRUE(session.activeStreams().empty());
  EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
  EXPECT_FALSE(session.modelsLoaded());
  // The engine was reset, not unloaded: it still transcribes.
  EXPECT_EQ(engine->getPartialTranscript(), "");
  // The reset engine object keeps working: fed the same samples again, finish() gives the full
  // text.
  engine->appendAudio(nemotest::nemotronBuffer(samples.data(), samples.size()));
  EXPECT_EQ(engine->finish(), nemotest::nemotronText(words));
  // The next stream loads the set again.
  session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
  EXPECT_EQ(countInfo("Loading ASR models for session..."), 2u);
  // No engine is registered for the microphone, so removing it logs nothing.
  session.removeEngine(AudioSource::microphone);
  EXPECT_EQ(countInfo("Removed engine for source: microphone"), 0u);
}

// Four threads ask at once for the microphone stream and the system engine; all of them must get
// the same two objects, each created once.
TEST_F(SessionCacheTest, ConcurrentRequestsForOneSourceShareTheFirstResult) {
  fill();
  SlidingWindowAsrSession session;
  std::vector<std::shared_ptr<SlidingWindowAsrManager>> streams(4);
  std::vector<std::shared_ptr<StreamingAsrManager>> engines(4);
  {
    // The jthreads join when this block ends, so every slot is filled before the checks below.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        streams[i] = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig());
        engines[i] = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system);
      });
    }
  }
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(streams[i], streams[0]);
    EXPECT_EQ(engines[i], engines[0]);
  }
  EXPECT_EQ(countInfo("Loading ASR models for session..."), 1u);
  EXPECT_EQ(countInfo("Creating new stream for source: microphone"), 1u);
  EXPECT_EQ(countInfo("Creating Nemotron 0.6B (560ms) engine for source: system"), 1u);
  EXPECT_EQ(session.activeStreams().size(), 1u);
}

TEST_F(SessionCacheTest, AFailedLoadRegistersNothing) {
  // An empty cache and a hub without the repository: the download fails.
  SlidingWindowAsrSession session;
  // With nothing cached the load throws and registers nothing, so the session is left as if the
  // request had not been made.
  EXPECT_ANY_THROW(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig()));
  EXPECT_FALSE(session.modelsLoaded());
  EXPECT_TRUE(session.activeStreams().empty());
  // The 1120 ms variant is never written, so this request throws too and leaves no engine.
  EXPECT_ANY_THROW(session.createEngine(StreamingModelVariant::nemotron1120ms, AudioSource::system));
  EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);
  // Once the sets are there, the same requests succeed.
  fill();
  // The same session succeeds once fill() has written the sets, so the earlier failures left
  // nothing behind that blocks a retry.
  EXPECT_NE(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::defaultConfig()), nullptr);
  EXPECT_NE(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system), nullptr);
}

}  // namespace
}  // namespace sonavek

// The LS-EEND streaming diarizer on the speakers fixture family: 1 and 10
// minutes of rendered speakers at 16 kHz streamed in 20 ms pieces beside the
// same audio through `processComplete`, as audio seconds per wall second.
// Each run happens in a child process of its own so that its peak resident
// memory is its own; the parent prints the table.
//
// A third run streams the recording converted to the model's rate
// beforehand (20 ms pieces at that rate), which shows what the per-piece
// conversion costs.
//
// Time per chunk is the work the diarizer does for one model chunk, over the
// first and the last tenth of the stream: for the streamed run the time of
// the `process` calls in that tenth divided by the chunks they ran, for the
// whole-recording run the time between consecutive progress calls. Equal
// figures mean no chunk works over earlier audio.
//
// Run: build/bench/diarizer/bench_lseend

#include "bench/diarizer/DiarizerBenchSupport.hpp"

#include "Sonavek/Diarizer/LSEEND/LSEENDDiarizer.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "tools/FixtureModels/LseendFixture.hpp"

#include "Platform/Core/Environment.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace db = diarizerbench;
using LbClock = std::chrono::steady_clock;

double lbSeconds(LbClock::duration d) { return std::chrono::duration<double>(d).count(); }

/// Child: one run of `mode` over `seconds` of audio; prints "seconds peakMB
/// baseMB usPerChunkFirstTenth usPerChunkLastTenth frames".
int lbChild(const std::string& mode, double seconds, const fs::path& modelFolder) {
  auto model = std::make_shared<sonavek::LSEENDModel>(modelFolder, platform::ml::ComputeUnits::cpuOnly);
  const int64_t chunkFrames = model->metadata().chunkSize;
  // "stream-20ms-model-rate" hands over the recording converted to the
  // model's rate beforehand, so the diarizer converts nothing.
  const bool atModelRate = mode == "stream-20ms-model-rate";
  const double modelRate = static_cast<double>(model->metadata().sampleRate);
  const auto audio = atModelRate ? sonavek::AudioConverter(modelRate).resample(db::fourSpeakerAudio(seconds), 16000.0)
                                 : db::fourSpeakerAudio(seconds);
  const std::optional<double> rate = atModelRate ? std::nullopt : std::optional<double>(16000.0);
  const double base = db::startMemoryMeasurement();
  sonavek::LSEENDDiarizer diarizer(model);

  double first = 0, last = 0;  // microseconds per chunk
  const auto start = LbClock::now();
  if (mode == "complete") {
    std::vector<LbClock::time_point> marks;
    marks.reserve(static_cast<size_t>(seconds * 10) + 64);
    marks.push_back(LbClock::now());
    diarizer.processComplete(audio, 16000.0, std::nullopt, true,
                             [&](int64_t, int64_t, int64_t) { marks.push_back(LbClock::now()); });
    // marks[i] - marks[i - 1] is chunk i's time (the first includes the features).
    const size_t chunks = marks.size() - 1;
    const size_t tenth = std::max<size_t>(1, chunks / 10);
    if (chunks >= 2) {
      first = lbSeconds(marks[tenth + 1] - marks[1]) / static_cast<double>(tenth) * 1e6;
      last = lbSeconds(marks[chunks] - marks[chunks - tenth]) / static_cast<double>(tenth) * 1e6;
    }
  } else {
    const size_t piece = static_cast<size_t>((atModelRate ? modelRate : 16000.0) / 50);  // 20 ms
    const size_t pieces = (audio.size() + piece - 1) / piece;
    const size_t tenth = std::max<size_t>(1, pieces / 10);
    double firstTime = 0, lastTime = 0;
    int64_t firstFrames = 0, lastFramesStart = 0, lastFramesEnd = 0;
    for (size_t p = 0; p < pieces; ++p) {
      const size_t at = p * piece;
      if (p == pieces - tenth) lastFramesStart = diarizer.framesFedToModel();
      const auto t0 = LbClock::now();
      diarizer.process(std::span<const float>(audio.data() + at, std::min(piece, audio.size() - at)), rate);
      const double t = lbSeconds(LbClock::now() - t0);
      if (p < tenth) firstTime += t;
      if (p + 1 == tenth) firstFrames = diarizer.framesFedToModel();
      if (p >= pieces - tenth) lastTime += t;
    }
    lastFramesEnd = diarizer.framesFedToModel();
    diarizer.finalizeSession();
    const double firstChunks = static_cast<double>(firstFrames) / static_cast<double>(chunkFrames);
    const double lastChunks = static_cast<double>(lastFramesEnd - lastFramesStart) / static_cast<double>(chunkFrames);
    if (firstChunks > 0) first = firstTime / firstChunks * 1e6;
    if (lastChunks > 0) last = lastTime / lastChunks * 1e6;
  }
  const double elapsed = lbSeconds(LbClock::now() - start);
  const int64_t frames = diarizer.numFramesProcessed();
  if (frames == 0) return 1;
  db::printChildRun({elapsed, db::peakMebibytes(), base, {first, last, static_cast<double>(frames)}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return lbChild(argv[2], std::atof(argv[3]), argv[4]);
  benchprogress::begin();
  benchprogress::note("writing the LS-EEND fixture model");
  const fs::path folder = platform::paths::temporaryDirectory() / ("lseend-bench-" + platform::uuidString());
  const fs::path modelFolder = fixtures::lseend::writeModel(folder);

  std::printf("| audio | run | audio s per wall s | time / whole-recording time | us per chunk, first tenth | "
              "us per chunk, last tenth | peak MB (above start) |\n"
              "|---|---|---|---|---|---|---|\n");
  for (double seconds : {60.0, 600.0}) {
    double whole = 0, wholeFrames = 0;
    for (const char* mode : {"complete", "stream-20ms", "stream-20ms-model-rate"}) {
      const db::ChildRun m = db::medianChildRun(argv[0], {mode, std::to_string(seconds), modelFolder.string()});
      const bool ok = m.seconds > 0 && m.extra.size() == 3;
      const bool isWhole = std::strcmp(mode, "complete") == 0;
      if (isWhole) {
        whole = m.seconds;
        wholeFrames = ok ? m.extra[2] : 0;
      }
      std::printf("| %.0f min | %s | %.1f | %.2f | %.0f | %.0f | %.1f (%.1f) |\n", seconds / 60, mode,
                  ok ? seconds / m.seconds : 0.0, whole > 0 ? m.seconds / whole : 0.0, ok ? m.extra[0] : 0.0,
                  ok ? m.extra[1] : 0.0, m.peak, m.peak - m.base);
      if (!ok) std::printf("(the %s run over %.0f s failed)\n", mode, seconds);
      else if (!isWhole && m.extra[2] != wholeFrames)
        std::printf("(streamed %.0f frames, whole recording %.0f)\n", m.extra[2], wholeFrames);
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  benchprogress::note("done");
  return 0;
}

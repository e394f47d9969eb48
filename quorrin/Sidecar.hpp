#pragma once

// The sidecar's program logic: preparation, the optional warm-up, the ready
// line and the request loop, over replaceable input, output and speech
// engine so that every rule can be exercised without models.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorrin {

/// One transcription with its own fresh decoder state.
class Transcription {
 public:
  virtual ~Transcription() = default;
  /// The transcript of the audio file at `path` (relative to the working
  /// folder when relative). Throws on failure.
  virtual std::string run(const std::string& path) = 0;
};

/// What the sidecar needs of the speech package.
class Engine {
 public:
  virtual ~Engine() = default;
  /// Makes the model set available (downloading it when missing), loads it
  /// and creates the one transcriber. Throws on failure.
  virtual void prepare() = 0;
  /// A transcription with a fresh decoder state. Throws when the state
  /// cannot be made.
  virtual std::unique_ptr<Transcription> beginTranscription() = 0;
};

/// Lines of standard input.
class LineSource {
 public:
  virtual ~LineSource() = default;
  /// The next line without its line feed (and without a carriage return
  /// right before it); absent at the end of input.
  virtual std::optional<std::string> readLine() = 0;
  /// Whether the line just read was longer than `maxLineBytes()`: it was
  /// cut to its head, and is answered with an error instead of served.
  virtual bool lastLineTooLong() const { return false; }
  virtual size_t maxLineBytes() const { return SIZE_MAX; }
};

/// Where whole lines are written, each at once.
class LineSink {
 public:
  virtual ~LineSink() = default;
  /// Writes `line` and a line feed; false when the write failed (the reader
  /// is gone).
  virtual bool writeLine(std::string_view line) = 0;
};

struct SidecarIO {
  LineSource& input;
  LineSink& output;
  /// Standard error: takes one whole message (line feed included) per call.
  std::function<void(std::string_view)> writeError;
  /// Seconds on a monotonic clock.
  std::function<double()> now;
};

/// The warm-up file of the command line (`args` starts with the program's
/// path): the first argument after it, or "" without one.
std::string warmUpPath(const std::vector<std::string>& args);

/// Runs the sidecar to its end: prepares the engine, warms up on
/// `warmPath` when something exists there, writes "READY" and answers
/// requests one at a time until "QUIT", the end of input, or a failed write
/// of an answer. A request line over the input's length limit gets one
/// failure line, with the run id when the kept head holds it whole. On a
/// start-up failure writes "SIDECAR_INIT_ERROR: <error>" to standard error
/// and "INIT_FAILED" to the output. Never throws.
void runSidecar(const std::string& warmPath, Engine& engine, SidecarIO& io);

/// The diagnostic text of the exception being handled (call inside a catch).
std::string currentErrorText();

}  // namespace quorrin

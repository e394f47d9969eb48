#include "quorrin/Sidecar.hpp"

#include "Platform/Core/Error.hpp"
#include "quorrin/LineProtocol.hpp"

#include <exception>
#include <filesystem>
#include <system_error>

namespace quorrin {

std::string warmUpPath(const std::vector<std::string>& args) { return args.size() >= 2 ? args[1] : std::string(); }

std::string currentErrorText() {
  try {
    throw;
  } catch (const platform::SystemError& e) {
    // The platform's description names the path twice (as a value and
    // inside its message); once is enough for an answer line.
    if (e.path() && e.localizedDescription().find(*e.path()) != std::string::npos)
      return platform::diag::describe(e.caseName(), {platform::diag::value(static_cast<long long>(e.code())),
                                                     platform::diag::quoted(e.localizedDescription())});
    return e.description();
  } catch (const std::exception& e) {
    return platform::describeException(e);
  } catch (...) {
    return "unknown error";
  }
}

namespace {

bool entryExists(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

/// Preparation and warm-up; false after a start-up failure (already reported).
bool prepare(const std::string& warmPath, Engine& engine, SidecarIO& io) {
  try {
    engine.prepare();
    if (entryExists(warmPath)) {
      auto transcription = engine.beginTranscription();
      try {
        (void)transcription->run(warmPath);
      } catch (...) {
        // A warm-up that fails only costs the warm-up.
      }
    }
    return true;
  } catch (...) {
    io.writeError("SIDECAR_INIT_ERROR: " + currentErrorText() + "\n");
    io.output.writeLine("INIT_FAILED");
    return false;
  }
}

std::string answer(const RequestFields& request, Engine& engine, SidecarIO& io) {
  std::unique_ptr<Transcription> transcription;
  try {
    transcription = engine.beginTranscription();
  } catch (...) {
    return failureLine(request.runId, currentErrorText());
  }
  const double start = io.now();
  try {
    const std::string text = transcription->run(request.path);
    return successLine(request.runId, io.now() - start, text);
  } catch (...) {
    return failureLine(request.runId, currentErrorText());
  }
}

}  // namespace

void runSidecar(const std::string& warmPath, Engine& engine, SidecarIO& io) {
  if (!prepare(warmPath, engine, io)) return;
  if (!io.output.writeLine("READY")) return;
  while (const auto line = io.input.readLine()) {
    if (io.input.lastLineTooLong()) {
      // Answered without looking further: the run id only when the kept
      // head holds it and its tab.
      const auto head = splitRequestLine(*line);
      const std::string limit = std::to_string(io.input.maxLineBytes());
      if (!io.output.writeLine(failureLine(head ? head->runId : std::string(),
                                           "requestLineTooLong(\"the request line is longer than " + limit +
                                               " bytes\")")))
        return;
      continue;
    }
    if (isQuit(*line)) return;
    const auto request = splitRequestLine(*line);
    if (!request) continue;
    if (!io.output.writeLine(answer(*request, engine, io))) return;
  }
}

}  // namespace quorrin

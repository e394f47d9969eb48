/*
 * Builds the argument vectors and environment overrides for runs of the project's Python tools.
 * Each tool command starts with "-m parlowen.cli" followed by a subcommand and its flags. The
 * server command names its own module instead. interpreter picks the executable these vectors are
 * passed to. toolTimeLimitSeconds stretches a run's limit to fit the recording's length.
 */
#include "ParlowenHotkey/KestrowCommands.hpp"

#include "Platform/App/EnvironmentSource.hpp"

#include <algorithm>
#include <cmath>

namespace parlowen::kestrow {

namespace {
// The prefix shared by every tool command; serverArguments does not use it.
const std::vector<std::string> cliModule{"-m", "parlowen.cli"};

std::vector<std::string> cli(std::initializer_list<std::string> rest) {
  // Copies the prefix and then appends the given arguments in order.
  std::vector<std::string> out = cliModule;
  out.insert(out.end(), rest);
  return out;
}
}  // namespace

std::string interpreter(const platform::app::EnvironmentSource& environment, const std::filesystem::path& projectRoot) {
  // A variable that is set but empty is still returned as is, not replaced by the default.
  if (auto value = environment.value("PARLOWEN_PYTHON")) return *value;
  // The fallback is the project's own virtual environment, joined onto `projectRoot`.
  return (projectRoot / ".venv" / "bin" / "python").string();
}

std::vector<std::string> dictateAudioArguments(const std::filesystem::path& audio) {
  // The audio path is passed as one argument, so spaces in it need no quoting.
  return cli({"dictate-audio", audio.string(), "--json", "--no-cleanup", "--skip-process-fallback"});
}

std::vector<std::string> finalizeAudioArguments(const std::filesystem::path& audio) {
  return cli({"finalize-audio", audio.string(), "--json"});
}

std::vector<std::string> termPolishAudioArguments(const std::filesystem::path& audio,
                                                  const std::filesystem::path& draftFile) {
  return cli({"term-polish-audio", audio.string(), "--draft-file", draftFile.string(), "--json"});
}

std::vector<std::string> hindiPolishAudioArguments(const std::filesystem::path& audio,
                                                   const std::filesystem::path& draftFile, bool force) {
  auto out = cli({"hindi-polish-audio", audio.string(), "--draft-file", draftFile.string(), "--json"});
  // "--force" is appended last, after "--json", and only when asked.
  if (force) out.emplace_back("--force");
  return out;
}

std::vector<std::string> meetingTranscribeAudioArguments(const std::filesystem::path& audio,
                                                         const std::filesystem::path& outputFolder,
                                                         const std::string& chunkSeconds, const std::string& mode) {
  // The chunk length and mode are passed through as the caller's strings, without checks or
  // conversion.
  return cli({"meeting-transcribe-audio", audio.string(), "--json", "--output-dir", outputFolder.string(),
              "--chunk-seconds", chunkSeconds, "--mode", mode});
}

std::vector<std::string> learnPhraseArguments(const std::string& source, const std::string& replacement) {
  // The phrases come from the clipboard: after "--" an argument parser reads
  // them as plain values even when they begin with "-", so a copied
  // "--history -> x" cannot turn into an option of the tool.
  return cli({"learn-phrase", "--note", "Approved from Parlowen Local clipboard correction", "--", source, replacement});
}

std::vector<std::string> learnFromHistoryArguments(const std::filesystem::path& historyFile) {
  // The limit, minimum count and load ratio are fixed values here; callers cannot change them.
  return cli({"learn-from-history", "--history", historyFile.string(), "--limit", "300", "--min-count", "2",
              "--skip-if-busy", "--max-load-ratio", "0.75", "--json"});
}

std::vector<std::string> serverArguments() { return {"-m", "parlowen.kestrow_server"}; }

std::map<std::string, std::string> finalizeOverrides(const std::string& baseURL) {
  return {{"PARLOWEN_KESTROW_SERVER_URL", baseURL}};
}

std::map<std::string, std::string> hindiPolishOverrides(const std::string& baseURL, bool useServer) {
  // An empty map leaves the tool's environment untouched.
  if (!useServer) return {};
  // Both server URL variables get the same base address.
  return {{"PARLOWEN_HINDI_POLISH_SERVER_URL", baseURL},
          {"PARLOWEN_KESTROW_SERVER_URL", baseURL},
          {"PARLOWEN_HINGLISH_FINALIZER_BACKEND", "oriserve"},
          {"PARLOWEN_ORISERVE_BACKEND", "apex_mlx"}};
}

double toolTimeLimitSeconds(double defaultLimit, std::optional<double> recordingSeconds) {
  // A missing, non-finite or negative duration falls back to the default limit.
  if (!recordingSeconds || !std::isfinite(*recordingSeconds) || *recordingSeconds < 0) return defaultLimit;
  // With a default of 120, a 30-second recording gives max(120, 150) = 150, while a 10-second one
  // keeps 120.
  return std::max(defaultLimit, 3 * *recordingSeconds + 60);
}

}  // namespace parlowen::kestrow

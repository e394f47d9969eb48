#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::app {
class EnvironmentSource;
}

/// Every command line the application hands the runtime's interpreter, and
/// the one choice of that interpreter. Callers add nothing of their own.
namespace parlowen::kestrow {

/// Folder name of the sidecar's Parakeet TDT v2 model set, as its model
/// cache names it (kept equal to the speech package's name by a test: the
/// application does not link the package).
inline constexpr const char* sidecarModelFolderName = "parakeet-tdt-0.6b-v2";

/// `PARLOWEN_PYTHON` when present (even empty), else `projectRoot`/".venv/bin/python".
std::string interpreter(const platform::app::EnvironmentSource& environment, const std::filesystem::path& projectRoot);

std::vector<std::string> dictateAudioArguments(const std::filesystem::path& audio);
std::vector<std::string> finalizeAudioArguments(const std::filesystem::path& audio);
std::vector<std::string> termPolishAudioArguments(const std::filesystem::path& audio,
                                                  const std::filesystem::path& draftFile);
std::vector<std::string> hindiPolishAudioArguments(const std::filesystem::path& audio,
                                                   const std::filesystem::path& draftFile, bool force);
std::vector<std::string> meetingTranscribeAudioArguments(const std::filesystem::path& audio,
                                                         const std::filesystem::path& outputFolder,
                                                         const std::string& chunkSeconds, const std::string& mode);
std::vector<std::string> learnPhraseArguments(const std::string& source, const std::string& replacement);
std::vector<std::string> learnFromHistoryArguments(const std::filesystem::path& historyFile);
/// The server's module, for a start without the start script.
std::vector<std::string> serverArguments();

/// Overrides of the finalizer pass: the server's base address.
std::map<std::string, std::string> finalizeOverrides(const std::string& baseURL);
/// Overrides of the Hindi polish pass when it may use the server (else none).
std::map<std::string, std::string> hindiPolishOverrides(const std::string& baseURL, bool useServer);

/// The time limit of one tool run: `defaultLimit` seconds, and for a tool
/// that works on a recording at least three times its duration plus a minute,
/// so a long meeting is never cut off.
double toolTimeLimitSeconds(double defaultLimit, std::optional<double> recordingSeconds = std::nullopt);

}  // namespace parlowen::kestrow

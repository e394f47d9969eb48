/*
 * Decides which dictation audio may stay on disk and how many clips are kept. It reads a clip
 * limit from override text, lists the surplus ".wav" clips of a folder, decides whether a run's
 * audio may be purged, and reads the stored preference that keeps every clip. Nothing here deletes
 * or writes; callers act on the lists and answers. Text handling goes through Settings' trimming,
 * integer parsing and ASCII lower-casing.
 */
#include "ParlowenHotkeyCore/AudioRetentionPolicies.hpp"

#include "ParlowenHotkeyCore/Settings.hpp"

#include <algorithm>
#include <chrono>

namespace parlowen {

namespace fs = std::filesystem;

std::int64_t RetainedAudioPolicy::normalizedLimit(const std::optional<std::string>& text,
                                                  std::int64_t defaultValue) {
  if (text) {
    const std::string trimmed = Settings::trimmed(*text);
    if (!trimmed.empty()) {
      // "0", "-5" or unparsable text falls through to the default, which is itself raised: a
      // default of 0 gives 1.
      if (const auto value = Settings::parseInteger(trimmed); value && *value > 0) return *value;
    }
  }
  return std::max<std::int64_t>(defaultValue, 1);
}

std::vector<fs::path> RetainedAudioPolicy::filesToPrune(const fs::path& folder, std::int64_t keepingMax) {
  // A keepingMax of 0 or below acts as 1, so the newest clip is never listed.
  const std::int64_t keep = std::max<std::int64_t>(keepingMax, 1);

  struct Candidate {
    fs::path path;
    fs::file_time_type modified;
    std::string name;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  // increment(ec) reports a read error in ec instead of throwing; any error while listing abandons
  // the whole list rather than pruning from a partial one.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!name.empty() && name.front() == '.') continue;
    const std::string extension = Settings::asciiLowercased(path.extension().string());
    if (extension != ".wav") continue;
    std::error_code statusError;
    // The entry itself, not what a link points to, must be a regular file.
    const fs::file_status status = it->symlink_status(statusError);
    if (statusError || !fs::is_regular_file(status)) continue;
    std::error_code timeError;
    fs::file_time_type modified = it->last_write_time(timeError);
    if (timeError) modified = fs::file_time_type::min();  // the distant past: pruned first
    candidates.push_back({path, modified, name});
  }
  if (ec) return {};
  // E.g. keep 200 with 150 clips lists nothing.
  if (keep >= static_cast<std::int64_t>(candidates.size())) return {};

  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.modified != b.modified) return a.modified < b.modified;
    return a.name < b.name;
  });
  std::vector<fs::path> result;
  // E.g. 205 clips and keep 200 gives the 5 oldest, after sorting by date then name.
  const auto count = candidates.size() - static_cast<std::size_t>(keep);
  result.reserve(count);
  for (std::size_t i = 0; i < count; ++i) result.push_back(candidates[i].path);
  return result;
}

bool FailureAudioPolicy::mayPurge(std::string_view runID, const std::optional<std::string>& activeRunID,
                                  bool isMarkedFailed, double ageHours, double ttlHours) {
  // The active-run check comes first, so even unmarked audio of the running run is kept.
  if (activeRunID && *activeRunID == runID) return false;
  if (!isMarkedFailed) return true;
  // E.g. marked audio 47.9 hours old with a 48-hour limit stays; at 48.0 it may go.
  return ageHours >= ttlHours;
}

bool CaptureEvalAudioPolicy::isEnabled(const std::optional<StoredValue>& storedValue) {
  if (!storedValue) return false;
  if (const auto* b = std::get_if<bool>(&*storedValue)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&*storedValue)) return *i != 0;
  if (const auto* d = std::get_if<double>(&*storedValue)) return *d != 0;
  if (const auto* s = std::get_if<std::string>(&*storedValue)) {
    // The accepted words are ASCII, so ASCII lower-casing decides as Unicode would.
    const std::string word = Settings::asciiLowercased(Settings::trimmed(*s));
    return word == "1" || word == "true" || word == "yes" || word == "on";
  }
  return false;
}

}  // namespace parlowen

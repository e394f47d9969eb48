// Feedback marks and clipboard corrections: the menu's "Mark Latest
// Transcript Bad" and "Teach a Word from Clipboard".
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/KestrowCommands.hpp"
#include "Platform/Core/DateText.hpp"
#include "Platform/System/SystemLog.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace fs = std::filesystem;

namespace parlowen {

namespace {

/// The longest side of a clipboard correction, in user-perceived characters.
constexpr std::size_t clipboardCorrectionMaxCharacters = 120;
/// How much of a failed tool's output the HUD shows.
constexpr std::size_t learningFailureCharacters = 96;

/// `text` cut at every occurrence of `separator`.
std::vector<std::string> splitAtEvery(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t found; (found = text.find(separator, start)) != std::string_view::npos;
       start = found + separator.size()) {
    parts.emplace_back(text.substr(start, found - start));
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

}  // namespace

fs::path AppDelegate::feedbackFile() const { return eventLog_->logsDirectory() / "feedback.jsonl"; }

std::string AppDelegate::userLocaleID() const {
  const auto& env = *services_.environment;
  return platform::text::posixLocaleID(env.value("LC_ALL").value_or(""), env.value("LC_COLLATE").value_or(""),
                                       env.value("LANG").value_or(""));
}

void AppDelegate::markLatestTranscriptBad() {
  const auto text = latestTranscriptFromMemoryOrHistory();
  if (!text) {
    showHUD("No transcript yet", "Dictate once, then mark it here.", "INFO", PWTheme::violet, std::nullopt, 2.0);
    return;
  }
  if (!appendFeedbackEvent("bad_transcript", *text)) {
    // Saying "Saved locally" over a row that was never written would tell the
    // user their mark is kept when it is lost.
    showHUD("Could not mark for review", "The feedback file could not be written.", "FAIL", PWTheme::coral,
            std::nullopt, 2.5);
    return;
  }
  showHUD("Marked for review", "Saved locally. No data sent.", "INFO", PWTheme::amber, std::nullopt, 2.5);
}

bool AppDelegate::appendFeedbackEvent(const std::string& kind, const std::string& text) {
  const auto newest = loadHistoryEntries(1);
  const std::string preview = transcriptPreview(text);
  platform::Json row = platform::Json::object();
  row["created_at"] = platform::dates::iso8601UTC(services_.clock().now());
  row["kind"] = kind;
  row["source"] = "menu_latest";
  row["text"] = text;
  row["preview"] = preview;
  row["offline_mode"] = true;
  row["app"] = globals_.appName;
  if (!newest.empty()) {
    const HistoryEntry& entry = newest.front();
    row["history_created_at"] = entry.createdAt;
    row["history_status"] = entry.status;
    row["history_route"] = entry.route;
    if (entry.latencySeconds) row["history_latency_seconds"] = *entry.latencySeconds;
    row["target_app_name"] = entry.targetName;
  }
  // A text that is not UTF-8 cannot be written: no row and no event.
  try {
    (void)row.dump();
  } catch (const std::exception&) {
    return false;
  }
  const bool written = appendJSONLine(row, feedbackFile());
  if (!written) {
    platform::system::SystemLog("com.parlowen.local", "Feedback")
        .emit(platform::system::LogType::error, "Feedback mark not saved: cannot write " + feedbackFile().string());
  }
  // The event is kept either way (it is the only trace of the mark), and says
  // whether the row reached the file.
  appendNativeEvent("feedback_marked", {{"kind", kind},
                                        {"feedback_path", feedbackFile().string()},
                                        {"preview", preview},
                                        {"write_succeeded", written}});
  return written;
}

std::optional<AppDelegate::ClipboardCorrection> AppDelegate::parseClipboardCorrection(const std::string& text) const {
  return parseClipboardCorrection(text, userLocaleID());
}

std::optional<AppDelegate::ClipboardCorrection> AppDelegate::parseClipboardCorrection(std::string_view text,
                                                                                      std::string_view localeID) {
  std::string joined(text);
  std::replace(joined.begin(), joined.end(), '\n', ' ');
  const std::string cleaned = platform::text::trimmed(joined);
  static constexpr std::array<std::string_view, 3> separators{"=>", "->", "="};
  for (const std::string_view separator : separators) {
    const auto parts = splitAtEvery(cleaned, separator);
    if (parts.size() != 2) continue;
    std::string source = platform::text::trimmed(parts[0]);
    std::string replacement = platform::text::trimmed(parts[1]);
    if (source.empty() || replacement.empty()) continue;
    if (platform::text::graphemeCount(source) > clipboardCorrectionMaxCharacters ||
        platform::text::graphemeCount(replacement) > clipboardCorrectionMaxCharacters) {
      continue;
    }
    if (platform::text::equalsIgnoringCase(source, replacement, localeID)) continue;
    return ClipboardCorrection{std::move(source), std::move(replacement)};
  }
  return std::nullopt;
}

void AppDelegate::learnClipboardCorrection() {
  const auto clipboard = services_.pasteboard->string();
  const auto correction = clipboard ? parseClipboardCorrection(*clipboard) : std::nullopt;
  if (!correction) {
    showHUD("Copy a correction first", "Use format: wrong -> right", "LEARN", PWTheme::amber, std::nullopt, 3.0);
    return;
  }
  const std::vector<std::string> arguments = kestrow::learnPhraseArguments(correction->source, correction->replacement);
  // The tool runs on a worker so the menu never waits for it; its outcome
  // comes back to the main loop once it has ended.
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  services_.queues->async(platform::app::QualityOfService::utility, [weak, arguments, correction] {
    const auto self = weak.lock();
    if (!self) return;
    const ProcessResult result = self->runKestrowTool(arguments);
    self->services().mainLoop->post([weak, result, correction] {
      const auto main = weak.lock();
      if (!main) return;
      if (result.status == 0) {
        main->showHUD("Learned correction", correction->source + " -> " + correction->replacement, "LEARN",
                      PWTheme::mint, std::nullopt, 3.0);
        return;
      }
      const std::string output =
          platform::text::trimmed(result.stderrText.empty() ? result.stdoutText : result.stderrText);
      main->showHUD("Learning failed", platform::text::graphemePrefix(output, learningFailureCharacters), "FAIL",
                    PWTheme::coral, std::nullopt, 4.0);
    });
  });
}

}  // namespace parlowen

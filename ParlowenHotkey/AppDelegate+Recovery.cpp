// "Recover Last Failed Dictation": the newest failure clip transcribed once
// more by the local server, its text left on the pasteboard.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkeyCore/LocalWhisperServerClient.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <filesystem>

namespace parlowen {

namespace fs = std::filesystem;

// With no duration the timeout is 90 s. Otherwise it is 1.5 × the duration, with a floor of 60: a
// 30 s clip gets 60 s, a 100 s clip gets 150 s.
double AppDelegate::recoveryTimeoutSeconds(std::optional<double> duration) {
  if (!duration) return 90;
  return std::max(*duration * 1.5, 60.0);
}

// Picks the `.wav` in the failures folder with the latest write time.
std::optional<fs::path> AppDelegate::newestFailureClip() const {
  const fs::path folder = appDataRoot_ / "logs" / "hotkey_audio" / "failures";
  std::optional<fs::path> newest;
  std::optional<fs::file_time_type> newestDate;  // unreadable: the distant past
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A missing or unreadable folder gives nullopt.
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iteration error ends the scan and keeps the best clip found so far.
    if (ec) break;
    if (it->path().extension() != ".wav") continue;
    std::error_code dateError;
    const auto date = fs::last_write_time(it->path(), dateError);
    const std::optional<fs::file_time_type> entryDate = dateError ? std::nullopt : std::optional(date);
    // Equal dates keep the earlier entry.
    if (!newest || (entryDate && (!newestDate || *newestDate < *entryDate))) {
      newest = it->path();
      newestDate = entryDate;
    }
  }
  return newest;
}

void AppDelegate::recoverLastFailedDictation() {
  const auto clip = newestFailureClip();
  if (!clip) {
    showHUD("Nothing to recover", "No failed dictation is being held.", "INFO", PWTheme::violet, std::nullopt, 2.5);
    return;
  }
  showHUD("Recovering", "Re-transcribing your last failed dictation.", "WORK", PWTheme::amber, std::nullopt, 30.0);
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto loop = services_.mainLoop;
  // The transcription runs off the main thread; the clip path is captured by value.
  services_.queues->async(platform::app::QualityOfService::userInitiated, [weak, loop, clip = *clip] {
    std::optional<std::string> text;
    std::string error;
    {
      // The strong reference lives only inside this block, so it is released before the result is
      // posted back.
      const auto self = weak.lock();
      if (!self) return;
      const platform::net::Url endpoint = self->nativeWhisperServerEndpoint();
      self->ensureNativeASRServerReady(endpoint, std::string("recover"));
      const double timeout = recoveryTimeoutSeconds(audioDurationSeconds(clip));
      // The clip goes only to a listener of our own user.
      if (auto refusal = self->loopbackListenerRefusal(endpoint.port().value_or(80))) {
        error = std::move(*refusal);
      } else {
        try {
          text = platform::text::trimmed(
              LocalWhisperServerClient::transcribe(clip, endpoint, timeout, self->services_.clock()).text);
        } catch (const std::exception& e) {
          error = platform::describeException(e);
        }
      }
    }
    loop->post([weak, text = std::move(text), error = std::move(error)] {
      const auto self = weak.lock();
      if (!self) return;
      // No text means the refusal or exception message, cut to 70 graphemes; empty text gets its
      // own message.
      if (!text) {
        self->showHUD("Recovery failed", platform::text::graphemePrefix(error, 70), "FAIL", PWTheme::coral,
                      std::nullopt, 4.0);
        return;
      }
      if (text->empty()) {
        self->showHUD("Could not recover", "The audio produced no text.", "FAIL", PWTheme::coral, std::nullopt, 3.0);
        return;
      }
      auto& pasteboard = *self->services_.pasteboard;
      pasteboard.clearContents();
      pasteboard.setString(*text);
      // The recovered text also becomes the cached latest transcript.
      self->history.latestHistoryTranscriptCache = *text;
      self->showHUD("Recovered \xE2\x80\x94 press Cmd-V", platform::text::graphemePrefix(*text, 60), "COPY",
                    PWTheme::mint, std::nullopt, 6.0);
      self->services_.notifier->deliver(self->globals_.appName + " recovered your dictation", "It is on the clipboard.");
    });
  });
}

}  // namespace parlowen

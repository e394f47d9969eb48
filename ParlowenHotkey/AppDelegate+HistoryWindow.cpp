// Reading the history back: the history window, copy-latest and the history folder.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkeyCore/OnboardingPolicy.hpp"

#include <algorithm>

namespace fs = std::filesystem;
namespace pa = platform::app;

namespace parlowen {

namespace {

/// A window button's action: the operation on the delegate while it lives.
std::function<void()> historyWindowAction(const std::weak_ptr<AppDelegate>& weak, void (AppDelegate::*operation)()) {
  return [weak, operation] {
    if (const auto self = weak.lock()) ((*self).*operation)();
  };
}

std::shared_ptr<pa::Button> historyWindowButton(const std::string& title, pa::Rect placement,
                                                std::function<void()> action) {
  auto button = std::make_shared<pa::Button>();
  button->identifier = "history." + title;
  button->title = title;
  button->font = pa::Font{13, pa::Font::Weight::regular};
  button->placement = placement;
  button->action = std::move(action);
  return button;
}

}  // namespace

std::vector<HistoryEntry> AppDelegate::loadHistoryEntries(std::size_t limit) const {
  return parlowen::loadHistoryEntries(historyFile(), limit);
}

void AppDelegate::refreshHistoryTextView() {
  const auto entries = loadHistoryEntries(40);
  if (entries.empty()) {
    history.latestHistoryTranscriptCache.reset();
  } else {
    history.latestHistoryTranscriptCache = entries.front().text;
  }
  updateMenuState();
  if (const auto& textView = history.historyTextView) {
    textView->text = historyWindowText(entries);
    if (history.historyWindow) history.historyWindow->contentChanged();
  }
}

void AppDelegate::refreshTranscriptHistory() { refreshHistoryTextView(); }

void AppDelegate::showTranscriptHistory() { showOrRefreshHistoryWindow(); }

void AppDelegate::showOrRefreshHistoryWindow() {
  if (!history.historyWindow) {
    const std::weak_ptr<AppDelegate> weak = weak_from_this();
    pa::WindowOptions options;
    options.style = pa::WindowOptions::Style::titled;
    options.title = globals_.appName + " Transcript History";
    options.size = {760, 560};
    options.minimumSize = pa::Size{560, 360};
    auto window = services_.windows->makeWindow(options);

    // The content's views sit at fixed places measured from its bottom left;
    // the heading and the buttons keep their distance to the top (and the
    // buttons to the right) edge, the text grows with the window.
    auto heading = std::make_shared<pa::Label>();
    heading->identifier = "history.heading";
    heading->text = "Recent Transcripts";
    heading->font = pa::Font{18, pa::Font::Weight::semibold};
    heading->color = PWTheme::ink;
    heading->placement = pa::Rect{{18, 518}, {260, 24}};

    auto textView = std::make_shared<pa::TextView>();
    textView->identifier = "history.text";
    textView->font = pa::Font{13, pa::Font::Weight::regular};
    textView->color = PWTheme::ink;
    textView->backgroundColor = PWTheme::paperCard;
    textView->insets = pa::EdgeInsets{12, 12, 12, 12};
    textView->selectable = true;

    auto scroll = std::make_shared<pa::Box>();
    scroll->identifier = "history.scroll";
    scroll->placement = pa::Rect{{18, 18}, {724, 486}};
    scroll->cornerRadius = 12;
    scroll->borderWidth = 1;
    scroll->borderColor = pa::Color::rgb(0, 0, 0, 0.08);
    scroll->content = textView;

    auto content = std::make_shared<pa::StackView>();
    content->identifier = "history.content";
    content->alignment = pa::StackView::Alignment::fill;
    content->arranged = {heading,
                         historyWindowButton("Refresh", pa::Rect{{548, 514}, {86, 30}},
                                             historyWindowAction(weak, &AppDelegate::refreshTranscriptHistory)),
                         historyWindowButton("Copy Latest", pa::Rect{{638, 514}, {104, 30}},
                                             historyWindowAction(weak, &AppDelegate::copyLatestTranscript)),
                         scroll};
    auto background = std::make_shared<pa::Box>();
    background->identifier = "history.background";
    background->backgroundColor = PWTheme::paper;
    background->content = content;
    window->setContent(background);
    // Closing only hides the window: it is kept for the next opening.
    history.historyWindow = window;
    history.historyTextView = textView;
  }
  refreshHistoryTextView();
  history.historyWindow->center();
  history.historyWindow->makeKeyAndOrderFront();
  services_.windows->activateApplication();
}

std::optional<std::string> AppDelegate::latestTranscriptFromMemoryOrHistory() {
  if (auto memory = HistoryMenuPolicy::usableTranscript(pipeline.latestTranscript)) return memory;
  const auto unusable = [](const std::string& text) {
    return isNoSpeechText(text) || text.find("ASR failure detected") != std::string::npos;
  };
  // The window's refresh caches the newest row as it stands, a no-speech
  // marker included; copying that marker would hand the user "[BLANK_AUDIO]"
  // instead of their last words, so such a cache is passed over.
  if (auto cached = HistoryMenuPolicy::usableTranscript(history.latestHistoryTranscriptCache);
      cached && !unusable(*cached)) {
    return cached;
  }
  std::optional<std::string> found;
  for (auto& entry : loadHistoryEntries(12)) {
    if (unusable(entry.text)) continue;
    found = std::move(entry.text);
    break;
  }
  history.latestHistoryTranscriptCache = found;
  return found;
}

void AppDelegate::copyLatestTranscript() {
  if (const auto text = latestTranscriptFromMemoryOrHistory()) {
    services_.pasteboard->clearContents();
    services_.pasteboard->setString(*text);
    showHUD("Copied latest transcript", "Paste it wherever you need.", "COPY", PWTheme::mint, std::nullopt, 2.0);
  } else {
    showHUD("No transcript yet", "Dictate once, then copy from here.", "INFO", PWTheme::violet, std::nullopt, 2.0);
  }
}

void AppDelegate::openHistoryFolder() {
  const fs::path logs = eventLog_->logsDirectory();
  std::error_code ec;
  fs::create_directories(logs, ec);
  services_.workspace->openFolder(logs);
}

}  // namespace parlowen

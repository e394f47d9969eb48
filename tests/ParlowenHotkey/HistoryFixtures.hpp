#pragma once
// A delegate with the real history writer, reader and window on fakes and a
// temporary data root; events, HUDs, local-output hand-overs and prunes are
// recorded instead of run.

#include "RecordsFixture.hpp"

#include <chrono>
#include <tuple>

namespace parlowen::testing {

class HistoryDelegate : public AppDelegate {
 public:
  using AppDelegate::AppDelegate;

  struct HUD {
    std::string title, subtitle, state;
    platform::app::Color accent;
    std::optional<double> autoHide;
  };
  std::vector<std::pair<std::string, EventFields>> events;
  std::vector<std::tuple<platform::Json, std::string, std::optional<bool>>> localOutputs;
  std::vector<HUD> huds;
  int prunes = 0;
  int menuRefreshes = 0;
  bool captureEvalAudio = false;

  void appendNativeEvent(const std::string& event, const EventFields& fields) override {
    events.emplace_back(event, fields);
  }
  void appendLocalOutputEventIfNeeded(const platform::Json& row, const std::string& status,
                                      std::optional<bool> pasteSuccess) override {
    localOutputs.emplace_back(row, status, pasteSuccess);
  }
  void pruneRetainedHotkeyAudioIfNeeded() override { ++prunes; }
  bool isCaptureEvalAudioEnabled() override { return captureEvalAudio; }
  void updateMenuState() override {
    ++menuRefreshes;
    AppDelegate::updateMenuState();
  }
  void showHUD(const std::string& title, const std::string& subtitle, const std::string& state,
               const platform::app::Color& accent, std::optional<double>, std::optional<double> autoHide,
               std::optional<std::string>, std::optional<std::string>, std::optional<int32_t>,
               const std::string&) override {
    huds.push_back(HUD{title, subtitle, state, accent, autoHide});
  }
};

struct HistoryRig : RecordsDelegate {
  std::shared_ptr<HistoryDelegate> makeHistory() {
    auto made = std::make_shared<HistoryDelegate>(services, makeAppGlobals(services), project);
    delegate = made;
    return made;
  }
  std::filesystem::path historyFile() const { return logs() / "history.jsonl"; }
};

/// A wall-clock instant `seconds` after 2026-03-01T09:05:00Z.
inline platform::WallClock::time_point historyInstant(double seconds) {
  using namespace std::chrono;
  // Whole seconds and the fraction apart: a double holds the offset exactly,
  // but not the offset added to the epoch's nanoseconds.
  const platform::WallClock::time_point base = sys_days{year{2026} / March / 1} + hours{9} + minutes{5};
  return base + duration_cast<platform::WallClock::duration>(duration<double>(seconds));
}

}  // namespace parlowen::testing

#pragma once
// A delegate on fakes for the dictation start, the hotkeys and the payloads:
// a temporary project root, data root, home and private working folder,
// fixed random draws, and helpers to read the recorded events.

#include "ParlowenHotkey/AppEntry.hpp"
#include "Platform/AppFakes/FakeServices.hpp"
#include "RecordingAppDelegate.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace parlowen::testing {

class HalfwayRandom final : public RandomSource {
 public:
  double uniform(double low, double high) override { return low + (high - low) * 0.5; }
};

struct DictationRig {
  DictationRig() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dictation-XXXXXX").string();
    root = mkdtemp(pattern.data());
    std::ofstream(root / "pyproject.toml") << "";
    std::filesystem::create_directories(root / "src/parlowen");
    std::ofstream(root / "src/parlowen/cli.py") << "";
    std::filesystem::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
    fakes.environment->set("PARLOWEN_ROOT", root.string());
    fakes.environment->set("PARLOWEN_APP_DATA_ROOT", (root / "data").string());
    fakes.environment->set("HOME", (root / "home").string());
    fakes.environment->set("XDG_RUNTIME_DIR", (root / "run").string());
    fakes.sounds->available = {"Tink", "Glass"};
  }
  ~DictationRig() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  template <typename Delegate = RecordingAppDelegate>
  std::shared_ptr<Delegate> make() {
    AppGlobals globals = makeAppGlobals(fakes.services());
    auto d = std::make_shared<Delegate>(fakes.services(), globals, root);
    d->random = std::make_shared<HalfwayRandom>();
    delegate = d;
    return d;
  }
  void advance(double seconds) { fakes.loop->advance(platform::app::Seconds(seconds)); }
  /// Virtual seconds since the rig was made.
  double elapsed() const {
    return std::chrono::duration<double>(fakes.loop->clock().monotonicNow() - start).count();
  }

  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    for (const auto& [name, fields] : delegate->events) out.push_back(name);
    return out;
  }
  /// The fields of the last event named `name`; null when none.
  const EventFields* lastEvent(const std::string& name) const {
    for (auto it = delegate->events.rbegin(); it != delegate->events.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }
  std::filesystem::path dataRoot() const { return root / "data"; }
  std::filesystem::path workingFolder() const { return root / "run" / "ParlowenLocal"; }

  std::filesystem::path root;
  platform::app::fake::FakeServices fakes;
  platform::SteadyClock::time_point start = fakes.loop->clock().monotonicNow();
  std::shared_ptr<RecordingAppDelegate> delegate;
};

}  // namespace parlowen::testing

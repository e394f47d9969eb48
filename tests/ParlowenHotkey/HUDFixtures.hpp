#pragma once
// A delegate on fakes for the HUD's tests: fixed random draws, a temporary
// project root, and helpers to read the panel.

#include "ParlowenHotkey/AppEntry.hpp"
#include "ParlowenHotkey/PWHUDSignalView.hpp"
#include "Platform/AppFakes/FakeServices.hpp"
#include "RecordingAppDelegate.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace parlowen::testing {

/// Every draw lands at the same fraction of its range (0: the low end).
class FractionRandom final : public RandomSource {
 public:
  explicit FractionRandom(double fraction = 0.5) : fraction(fraction) {}
  double uniform(double low, double high) override { return low + (high - low) * fraction; }
  double fraction;
};

struct HUDRig {
  HUDRig() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hud-XXXXXX").string();
    root = mkdtemp(pattern.data());
    std::ofstream(root / "pyproject.toml") << "";
    std::filesystem::create_directories(root / "src/parlowen");
    std::ofstream(root / "src/parlowen/cli.py") << "";
    fakes.environment->set("PARLOWEN_ROOT", root.string());
    PWHUDSignalView::setOrbSessionSeed(0.5);
  }
  ~HUDRig() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::shared_ptr<RecordingAppDelegate> make(bool refraction = false) {
    AppGlobals globals = makeAppGlobals(fakes.services());
    globals.hudScreenRefractionEnabled = refraction;
    delegate = std::make_shared<RecordingAppDelegate>(fakes.services(), globals, root);
    delegate->random = random;
    return delegate;
  }
  platform::app::StateWindow& panel() const {
    return static_cast<platform::app::StateWindow&>(*delegate->shell.hudWindow);
  }
  void advance(double seconds) { fakes.loop->advance(platform::app::Seconds(seconds)); }

  std::filesystem::path root;
  platform::app::fake::FakeServices fakes;
  std::shared_ptr<FractionRandom> random = std::make_shared<FractionRandom>();
  std::shared_ptr<RecordingAppDelegate> delegate;
};

}  // namespace parlowen::testing

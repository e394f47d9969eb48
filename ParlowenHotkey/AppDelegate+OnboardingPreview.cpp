// The onboarding preview launch mode: four snapshots of the window as PNG
// files, then the application quits. Nothing is shown.
#include "ParlowenHotkey/AppDelegate.hpp"
#include "ParlowenHotkey/OnboardingWindowController.hpp"
#include "Platform/Core/Files.hpp"

#include <iostream>
#include <set>

namespace parlowen {

void AppDelegate::runOnboardingPreview(const std::string& directory) {
  using Permission = OnboardingPolicy::Permission;
  using Hotkey = OnboardingPolicy::Hotkey;
  const std::filesystem::path folder(directory);
  std::error_code ec;
  // Errors go into ec and are ignored; a folder that could not be made only shows up later as a
  // failed write, which the catch below skips.
  std::filesystem::create_directories(folder, ec);

  struct Snapshot {
    const char* file;
    Hotkey hotkey;
    std::set<Permission> granted;
    std::vector<std::pair<Permission, const char*>> forced;
  };
  // Each snapshot fixes the hotkey, the set of permissions the check reports as granted, and the
  // states forced onto single permissions.
  const std::vector<Snapshot> snapshots = {
      {"01-fresh-fn.png", Hotkey::fn, {}, {}},
      {"02-control-space.png", Hotkey::controlSpace, {}, {}},
      {"03-mid-flow.png",
       Hotkey::fn,
       {Permission::microphone},
       {{Permission::accessibility, "waiting"}, {Permission::inputMonitoring, "manual"}}},
      {"04-all-granted.png",
       Hotkey::fn,
       {Permission::microphone, Permission::accessibility, Permission::inputMonitoring},
       {}},
  };
  for (const auto& snapshot : snapshots) {
    const auto granted = snapshot.granted;
    // Permission requests always complete with false and the other callbacks do nothing, so
    // rendering a snapshot grants nothing and starts nothing.
    auto controller = OnboardingWindowController::make(
        services_, snapshot.hotkey, [granted](Permission p) { return granted.count(p) > 0; },
        [](Permission, std::function<void(bool)> completion) { completion(false); }, [](Hotkey) {}, [] {});
    for (const auto& [permission, state] : snapshot.forced) controller->previewForceState(permission, state);
    // A window that renders no PNG leaves its file out.
    if (const auto png = controller->window()->renderPNG()) {
      try {
        platform::files::writeAtomically(folder / snapshot.file, png->data(), png->size());
      } catch (...) {
        // An unwritable folder skips the file; the preview still ends.
      }
    }
  }
  std::cout << "onboarding preview written to " << directory << std::endl;
  // Quitting once every snapshot has been tried ends this launch mode without showing anything.
  quit();
}

}  // namespace parlowen

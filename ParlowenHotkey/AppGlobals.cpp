/*
 * Builds the process-wide values from the services: the display name from the bundle, meeting mode
 * from the environment only, and HUD refraction from the environment or stored settings.
 */
#include "ParlowenHotkey/AppGlobals.hpp"

#include "ParlowenHotkey/AppSwitches.hpp"

namespace parlowen {

AppGlobals makeAppGlobals(const platform::app::AppServices& services) {
  AppGlobals globals;
  globals.appName = resolvedAppName(*services.bundle);
  globals.meetingModeEnabled = envFlag(*services.environment, "PARLOWEN_ENABLE_MEETING_MODE", false);
  globals.hudScreenRefractionEnabled =
      runtimeFlag(*services.environment, *services.settings, "PARLOWEN_HUD_SCREEN_REFRACTION", false);
  return globals;
}

}  // namespace parlowen

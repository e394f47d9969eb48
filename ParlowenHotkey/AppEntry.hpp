#pragma once

#include "ParlowenHotkey/AppDelegate.hpp"
#include "ParlowenHotkey/AppGlobals.hpp"
#include "Platform/App/AppServices.hpp"

#include <functional>
#include <memory>

namespace parlowen {

/// The process-wide values (fixed by `parlowenMain` before the delegate
/// exists; defaults until then).
const AppGlobals& appGlobals();
/// The application's main loop, set by `parlowenMain`.
std::shared_ptr<platform::app::MainLoop> app();
/// The one delegate, kept alive for the whole process.
std::shared_ptr<AppDelegate> delegate();

using DelegateFactory =
    std::function<std::shared_ptr<AppDelegate>(platform::app::AppServices services, const AppGlobals& globals)>;

/// The process entry: fixes the globals, takes the main loop, creates the
/// delegate (by `makeDelegate`, the plain `AppDelegate` when empty), has the
/// loop start with the launch sequence and runs the loop until quit.
/// Returns 0 when the loop ends.
int parlowenMain(platform::app::AppServices services, const DelegateFactory& makeDelegate = {});

}  // namespace parlowen

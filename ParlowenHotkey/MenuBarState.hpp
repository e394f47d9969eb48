#pragma once

namespace parlowen {

/// What the status item's symbol shows.
enum class MenuBarState { idle, recording, processing };

}  // namespace parlowen

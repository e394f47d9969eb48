// Inert bodies of the operations whose parts have not landed yet (see the
// convention written beside `AppDelegate`). Each answers what "nothing
// happened" means; its own part moves it out of here with its real body.
#include "ParlowenHotkey/AppDelegate.hpp"

namespace parlowen {

}  // namespace parlowen

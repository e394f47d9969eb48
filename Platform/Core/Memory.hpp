#pragma once

#include <cstddef>

namespace platform::memory {

/// Asks the system to back the whole 2 MiB pages inside [data, data + bytes)
/// with huge pages, before they are first written. A large buffer filled
/// once then costs a few page faults instead of one per 4 KiB page, which
/// on a virtual machine can cost more than the writing itself. Advice only:
/// nothing happens for ranges below 4 MiB or where the system declines.
void adviseHugePages(void* data, size_t bytes);

}  // namespace platform::memory

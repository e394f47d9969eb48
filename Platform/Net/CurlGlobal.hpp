#pragma once

// Internal to the Net layer: libcurl's process-wide set-up, done once.
namespace platform::net::detail {
void ensureCurlGlobal();
}

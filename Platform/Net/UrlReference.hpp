#pragma once

#include "Platform/Net/Url.hpp"

#include <optional>
#include <string_view>

namespace platform::net {

/// The address a reference (a "Location" header, a link) names when read
/// against `base`: absolute references stand alone, others ("/path",
/// "//host/path", "file", "../up") are resolved as a browser would. Absent
/// when the result is not an address.
std::optional<Url> resolveReference(const Url& base, std::string_view reference);

/// The port an address uses: the one it names, else its scheme's default
/// (80 for http, 443 for https); absent for other schemes without a port.
std::optional<int> effectivePort(const Url& url);

/// True when both addresses have the same scheme, host and effective port
/// (letter case of scheme and host ignored): the boundary that credentials
/// must not cross.
bool sameOrigin(const Url& a, const Url& b);

}  // namespace platform::net

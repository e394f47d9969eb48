/*
 * Runs libcurl's process-wide initialisation exactly once, even when many threads call this at the
 * same time.
 */
#include "Platform/Net/CurlGlobal.hpp"

#include <curl/curl.h>

#include <mutex>

namespace platform::net::detail {

void ensureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace platform::net::detail

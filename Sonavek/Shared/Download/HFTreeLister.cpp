#include "Sonavek/Shared/Download/HFTreeLister.hpp"

#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "Sonavek/Shared/Download/HTTPStatusError.hpp"
#include "Sonavek/Shared/Download/ModelRegistry.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Json.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace sonavek {

namespace net = platform::net;

namespace {

// One page of a repository's listing: a few thousand small entries.
const platform::json::Limits kListingLimits{64u << 20, 64};

const AppLogger& listerLogger() {
  static const AppLogger logger("HFTreeLister");
  return logger;
}

/// Whether `path` names something strictly inside `folder` ("" is the
/// root). A folder entry that is not (the folder itself, the root, a folder
/// beside it) would be listed again without end, so it is not entered.
bool isBelow(const std::string& path, const std::string& folder) {
  if (folder.empty()) return !path.empty();
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

HFTreeLister::PageFetch HFTreeLister::fetch(const HubSession& session, std::stop_token stop) {
  return [&session, stop](const net::Url& url) {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("listTree(" + url.path() + ")");
    return session.data(HFClient::makeRequest(url), stop);
  };
}

std::vector<RemoteFile> HFTreeLister::listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                               const Include& include, const PageFetch& fetch) {
  std::vector<RemoteFile> result;
  std::set<std::string> seen;
  std::optional<net::Url> page =
      ModelRegistry::apiModels(repoRemotePath, startingAt.empty() ? "tree/main" : "tree/main/" + startingAt);
  while (page) {
    if (seen.count(page->string())) {
      listerLogger().warning("Pagination cursor for " + (startingAt.empty() ? std::string("repo root") : startingAt) +
                             " repeats " + page->string() + "; stopping after " + std::to_string(seen.size()) +
                             " page(s).");
      break;
    }
    seen.insert(page->string());
    const net::HttpResponse response = fetch(*page);
    if (response.status == 429 || response.status == 503) {
      throw DownloadError::rateLimited(
          response.status, "Rate limited while " +
                               (startingAt.empty() ? std::string("listing files") : "listing files in " + startingAt) +
                               " (HTTP " + std::to_string(response.status) + ")");
    }
    // Any other refusal is an HTTP error too: its body (often empty, or the
    // server's own error page) is no listing, and reading it as one would
    // hide the status behind a parser's complaint.
    if (!response.isSuccess()) throw DownloadError::downloadFailed(page->path(), HTTPStatusError(response.status));
    HFClient::validateJSONResponse(response.body, startingAt);
    // A body that is not JSON at all throws the parser's error; so does one
    // nested or sized past what a listing can be.
    const std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
    if (const auto why = platform::json::limitViolation(body, kListingLimits))
      throw platform::Error("invalidJSON", "The data isn't valid JSON: " + *why, {platform::diag::quoted(*why)});
    const nlohmann::json json = nlohmann::json::parse(body.begin(), body.end());
    if (!json.is_array()) throw DownloadError::invalidResponse();
    for (const auto& entry : json) {
      if (!entry.is_object()) throw DownloadError::invalidResponse();
    }
    for (const auto& entry : json) {
      const auto path = entry.find("path");
      const auto type = entry.find("type");
      if (path == entry.end() || type == entry.end() || !path->is_string() || !type->is_string()) continue;
      const std::string p = path->get<std::string>();
      const std::string t = type->get<std::string>();
      if (t == "directory" && isBelow(p, startingAt) && include(p, true)) {
        auto nested = listTree(repoRemotePath, p, include, fetch);
        result.insert(result.end(), std::make_move_iterator(nested.begin()), std::make_move_iterator(nested.end()));
      } else if (t == "file" && include(p, false)) {
        const auto size = entry.find("size");
        const int64_t bytes = (size != entry.end() && size->is_number_integer()) ? size->get<int64_t>() : -1;
        result.push_back(RemoteFile{p, bytes});
      }
    }
    page = HFClient::nextPageURL(response);
  }
  return result;
}

}  // namespace sonavek

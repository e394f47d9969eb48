#pragma once

#include "Platform/Net/HttpClient.hpp"
#include "Sonavek/Shared/Download/HFClient.hpp"
#include "Sonavek/Shared/Download/HubSession.hpp"

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace sonavek {

/// Lists the files of a hub repository from a folder inside it, following
/// pagination and descending into the folders the caller includes.
struct HFTreeLister {
  /// Fetches one listing page: the body and the head of the answer.
  using PageFetch = std::function<platform::net::HttpResponse(const platform::net::Url&)>;
  /// Decides whether an entry is listed: its repository path and whether it
  /// is a folder.
  using Include = std::function<bool(const std::string& path, bool isDirectory)>;

  /// Page fetches through `session`; each throws `networkDisabled` while the
  /// offline switch is on, before any request.
  static PageFetch fetch(const HubSession& session, std::stop_token stop = {});

  /// The files under `startingAt` ("" for the root) of the repository
  /// `repoRemotePath` ("Quellmark/<name>"), depth first, in listing order.
  static std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& startingAt,
                                          const Include& include, const PageFetch& fetch);
};

}  // namespace sonavek

#pragma once
// Fetching a model set into the model cache from a tool. The library's
// download errors say only what went wrong on the wire ("Could not connect
// to the server."); a user of a tool also needs to know which model set was
// looked for, where, and that it could not be fetched. The library's errors
// stay as they are for its other callers; the tool adds the context.

#include "Platform/Core/Error.hpp"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace tools {

/// A model set a tool needed could not be downloaded; the message names
/// the set and its cache folder, then the underlying reason.
class ModelSetUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Runs `fetch`, which makes the model set `set` (as the user names it)
/// present in `folder` of the cache, downloading what is missing, and returns
/// what it returns. A failure is rethrown as `ModelSetUnavailable`, with the
/// original error nested in it; a cancellation passes through unchanged.
template <class Fetch>
auto fetchModelSet(const std::string& set, const std::filesystem::path& folder, Fetch&& fetch)
    -> decltype(std::forward<Fetch>(fetch)()) {
  try {
    return std::forward<Fetch>(fetch)();
  } catch (const platform::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(ModelSetUnavailable("the " + set + " model set is not complete in " + folder.string() +
                                               " and could not be downloaded: " + platform::messageOf(e)));
  }
}

}  // namespace tools

/*
 * Each DownloadError's platform::Error base is built from its Detail variant. The case name is
 * picked by variant index, and the English message and diagnostic payload by visiting the variant.
 * Every factory wraps its payload struct in Detail and goes through the one constructor.
 * Underlying exceptions are kept as exception_ptr and turned into text by rethrowing and catching
 * them. ModelRecoveryError uses the same helpers for its two causes.
 */
#include "Sonavek/Shared/Download/DownloadError.hpp"

#include <utility>

namespace sonavek {

namespace {

using platform::diag::quoted;
using platform::diag::value;

// Merges several lambdas into one callable, so std::visit calls the lambda that matches the held
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide so `Overloaded{...}` can be written without template arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The separator goes only between items: {"a","b"} with ", " gives "a, b", and an empty list gives
// "".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Quotes each item, then brackets the joined list; an empty list gives "[]".
std::string quotedList(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  q.reserve(items.size());
  for (const auto& s : items) q.push_back(quoted(s));
  return "[" + joined(q, ", ") + "]";
}

// Names follow the Detail alternatives in order, and index() picks one. The static_assert checks
// only the count, so the order must be kept in step by hand.
const char* caseNameOf(const DownloadError::Detail& d) {
  static constexpr const char* names[] = {"rateLimited",     "downloadFailed",  "modelNotFound",
                                          "htmlErrorResponse", "invalidArtifact", "networkDisabled",
                                          "modelMissing",    "invalidResponse"};
  static_assert(std::size(names) == std::variant_size_v<DownloadError::Detail>);
  return names[d.index()];
}

std::string messageOf(const DownloadError::Detail& d) {
  return std::visit(
      Overloaded{
          [](const DownloadError::RateLimited& c) { return "Hugging Face rate limit encountered: " + c.message; },
          [](const DownloadError::DownloadFailed& c) {
            // The underlying message is empty when the pointer is null.
            return "Failed to download " + c.path + ": " + detail::messageOfUnderlying(c.underlying);
          },
          [](const DownloadError::ModelNotFound& c) { return "Model file not found: " + c.path; },
          [](const DownloadError::HtmlErrorResponse& c) {
            return "HuggingFace returned HTML instead of JSON for " + c.path + " (rate limit or server issue): " +
                   c.snippet;
          },
          [](const DownloadError::InvalidArtifact& c) {
            return "Downloaded artifact for " + c.path + " is invalid (" + c.reason + "); refusing to cache it.";
          },
          [](const DownloadError::NetworkDisabled& c) { return "Sonavek offline mode: " + c.operation + " blocked"; },
          [](const DownloadError::ModelMissing& c) {
            // {"a","b"} is listed as "a, b" after the repo.
            return "Sonavek offline mode: required models missing for " + c.repo + ": " + joined(c.missing, ", ");
          },
          [](const DownloadError::InvalidResponse&) {
            return std::string("Received an invalid response from Hugging Face.");
          },
      },
      d);
}

// Values follow the order of the case's fields; InvalidResponse has none. DownloadFailed shows its
// underlying error in diagnostic form, which is "nil" when null.
std::vector<std::string> payloadOf(const DownloadError::Detail& d) {
  return std::visit(
      Overloaded{
          [](const DownloadError::RateLimited& c) { return std::vector{value(c.statusCode), quoted(c.message)}; },
          [](const DownloadError::DownloadFailed& c) {
            return std::vector{quoted(c.path), detail::descriptionOfUnderlying(c.underlying)};
          },
          [](const DownloadError::ModelNotFound& c) { return std::vector{quoted(c.path)}; },
          [](const DownloadError::HtmlErrorResponse& c) { return std::vector{quoted(c.path), quoted(c.snippet)}; },
          [](const DownloadError::InvalidArtifact& c) { return std::vector{quoted(c.path), quoted(c.reason)}; },
          [](const DownloadError::NetworkDisabled& c) { return std::vector{quoted(c.operation)}; },
          [](const DownloadError::ModelMissing& c) { return std::vector{quoted(c.repo), quotedList(c.missing)}; },
          [](const DownloadError::InvalidResponse&) { return std::vector<std::string>{}; },
      },
      d);
}

}  // namespace

namespace detail {

// Rethrowing recovers the exception's dynamic type. A std::exception gives its platform message,
// any other thrown value gives fixed text, and a null pointer gives an empty string.
std::string messageOfUnderlying(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return platform::messageOf(ex);
  } catch (...) {
    return "The operation couldn’t be completed.";
  }
}

// Same rethrow pattern as above, but it gives the diagnostic form: "nil" for null and "unknown
// error" for a thrown value that is not a std::exception.
std::string descriptionOfUnderlying(const std::exception_ptr& e) {
  if (!e) return "nil";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return platform::describeException(ex);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace detail

// The message embeds both causes' messages and the payload both diagnostic forms, always with the
// load error first.
ModelRecoveryError::ModelRecoveryError(std::exception_ptr loadError, std::exception_ptr downloadError)
    : platform::Error("recoveryFailed",
                      "The model set could not be loaded (" + detail::messageOfUnderlying(loadError) +
                          ") and downloading it again failed (" + detail::messageOfUnderlying(downloadError) + ").",
                      {detail::descriptionOfUnderlying(loadError), detail::descriptionOfUnderlying(downloadError)}),
      loadError_(std::move(loadError)),
      downloadError_(std::move(downloadError)) {}

// Base classes are initialised before members, so `detail` is read for the name, message and
// payload before it is moved into detail_.
DownloadError::DownloadError(Detail detail)
    : platform::Error(caseNameOf(detail), messageOf(detail), payloadOf(detail)), detail_(std::move(detail)) {}

// Each factory builds its case's struct and passes it through the single Detail constructor.
DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
  return DownloadError(RateLimited{statusCode, std::move(message)});
}
DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
  return DownloadError(DownloadFailed{std::move(path), std::move(underlying)});
}
DownloadError DownloadError::modelNotFound(std::string path) { return DownloadError(ModelNotFound{std::move(path)}); }
DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
  return DownloadError(HtmlErrorResponse{std::move(path), std::move(snippet)});
}
DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
  return DownloadError(InvalidArtifact{std::move(path), std::move(reason)});
}
DownloadError DownloadError::networkDisabled(std::string operation) {
  return DownloadError(NetworkDisabled{std::move(operation)});
}
DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
  return DownloadError(ModelMissing{std::move(repo), std::move(missing)});
}
DownloadError DownloadError::invalidResponse() { return DownloadError(InvalidResponse{}); }

}  // namespace sonavek

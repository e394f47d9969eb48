#pragma once

#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// Base of every error the system throws.
///
/// An error has a case name, a user-facing message (also `what()`) and a
/// diagnostic form: the case name alone for a case without payload, else the
/// case name followed by its payload in parentheses, string values in double
/// quotes, several values separated by ", ". Build payload items with
/// `diag::quoted` and `diag::value`.
class Error : public std::exception {
 public:
  Error(std::string caseName, std::string message, std::vector<std::string> payload = {});

  virtual std::string caseName() const { return caseName_; }
  virtual std::string message() const { return message_; }
  virtual std::string description() const;
  /// The payload items already in their diagnostic form.
  const std::vector<std::string>& payload() const { return payload_; }

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string caseName_;
  std::string message_;
  std::vector<std::string> payload_;
};

namespace diag {
/// A string payload item: in double quotes, with quotes and backslashes escaped.
std::string quoted(std::string_view s);
// Exact matches for strings, so that an unqualified `quoted(s)` never picks
// `std::quoted` by argument-dependent lookup where <iomanip> is visible.
inline std::string quoted(const std::string& s) { return quoted(std::string_view(s)); }
inline std::string quoted(const char* s) { return quoted(std::string_view(s)); }
/// A numeric or Boolean payload item in its plain text form.
std::string value(long long v);
std::string value(unsigned long long v);
inline std::string value(int v) { return value(static_cast<long long>(v)); }
inline std::string value(long v) { return value(static_cast<long long>(v)); }
inline std::string value(unsigned v) { return value(static_cast<unsigned long long>(v)); }
inline std::string value(unsigned long v) { return value(static_cast<unsigned long long>(v)); }
std::string value(double v);  ///< shortest round-trip text, "1.0", "nan", "inf"
std::string value(float v);
std::string value(bool v);
/// Joins a case name and payload items into the diagnostic form.
std::string describe(std::string_view caseName, const std::vector<std::string>& payload);
}  // namespace diag

/// Error domains of `SystemError`.
namespace domain {
inline constexpr std::string_view file = "FileError";
inline constexpr std::string_view posix = "POSIXError";
inline constexpr std::string_view url = "URLError";
inline constexpr std::string_view http = "HTTPError";
inline constexpr std::string_view cancellation = "CancellationError";
}  // namespace domain

/// Codes of the file domain that callers test for.
namespace filecode {
inline constexpr int noSuchFile = 4;          ///< the file does not exist
inline constexpr int readNoSuchFile = 260;    ///< reading a file that does not exist
inline constexpr int readUnknown = 256;       ///< reading failed for another reason
inline constexpr int readCorruptFile = 259;   ///< the file is not in a readable format
inline constexpr int readTooLarge = 263;      ///< the file is too large to be read
inline constexpr int readInapplicableStringEncoding = 261;  ///< the file's text is not in the expected encoding
inline constexpr int writeUnknown = 512;      ///< writing failed
inline constexpr int userCancelled = 3072;    ///< the operation was cancelled
}  // namespace filecode

/// Codes of the URL domain, as the download retry rules distinguish them.
namespace urlcode {
inline constexpr int unknown = -1;
inline constexpr int cancelled = -999;
inline constexpr int badURL = -1000;
inline constexpr int timedOut = -1001;
inline constexpr int unsupportedURL = -1002;
inline constexpr int cannotFindHost = -1003;
inline constexpr int cannotConnectToHost = -1004;
inline constexpr int networkConnectionLost = -1005;
inline constexpr int dnsLookupFailed = -1006;
inline constexpr int badServerResponse = -1011;
inline constexpr int notConnectedToInternet = -1009;
inline constexpr int secureConnectionFailed = -1200;
inline constexpr int cannotWriteToFile = -3003;
}  // namespace urlcode

/// An error of the platform: a domain, a code, the file or address it is
/// about (if any) and a localized description.
class SystemError : public Error {
 public:
  SystemError(std::string domain, int code, std::string localizedDescription,
              std::optional<std::string> path = std::nullopt);

  const std::string& domain() const { return domain_; }
  int code() const { return code_; }
  const std::optional<std::string>& path() const { return path_; }
  const std::string& localizedDescription() const { return localized_; }

  /// A file error for `path` from an errno value (ENOENT becomes the
  /// "no such file" code).
  static SystemError fromErrno(int err, const std::string& path, bool reading = true);

 private:
  std::string domain_;
  int code_;
  std::optional<std::string> path_;
  std::string localized_;
};

/// Thrown by cancellable operations when their stop token was triggered.
class CancellationError : public Error {
 public:
  CancellationError();
  static constexpr int code = filecode::userCancelled;
};

/// Throws `CancellationError` when `stop` was triggered.
inline void throwIfCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

/// The diagnostic form of any exception: `description()` of our errors,
/// `what()` of others.
std::string describeException(const std::exception& e);
/// The user-facing message of any exception.
std::string messageOf(const std::exception& e);

}  // namespace platform

/*
 * Builds the diagnostic and user-facing texts of the error types. The diag helpers turn payload
 * values into text and join them after the case name. SystemError puts its code, path and
 * localized description into the payload of its base, and fromErrno maps an errno value to a file
 * code and a message. describeException and messageOf take these texts from our errors and fall
 * back to what() for other exceptions.
 */
#include "Platform/Core/Error.hpp"

#include "Platform/Core/NumberText.hpp"

#include <cerrno>
#include <cstring>

namespace platform {

Error::Error(std::string caseName, std::string message, std::vector<std::string> payload)
    : caseName_(std::move(caseName)), message_(std::move(message)), payload_(std::move(payload)) {}

// caseName() is called virtually, so a subclass that overrides it changes the description.
std::string Error::description() const { return diag::describe(caseName(), payload_); }

namespace diag {

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    // Only quotes and backslashes are escaped; e.g. a"b becomes "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string value(long long v) { return std::to_string(v); }
std::string value(unsigned long long v) { return std::to_string(v); }
std::string value(double v) { return numtext::shortest(v); }
std::string value(float v) { return numtext::shortest(v); }
std::string value(bool v) { return v ? "true" : "false"; }

std::string describe(std::string_view caseName, const std::vector<std::string>& payload) {
  std::string out(caseName);
  // A case without payload is the bare name with no empty parentheses: describe("X", {}) gives X,
  // and describe("X", {"1", "\"a\""}) gives X(1, "a").
  if (payload.empty()) return out;
  out.push_back('(');
  for (size_t i = 0; i < payload.size(); ++i) {
    if (i) out += ", ";
    out += payload[i];
  }
  out.push_back(')');
  return out;
}

}  // namespace diag

SystemError::SystemError(std::string domain, int code, std::string localizedDescription,
                         std::optional<std::string> path)
    : Error(domain, localizedDescription,
            [&] {
              // The payload is built while the base is initialised, before the members below move
              // from the parameters, so it reads them intact: the code, then the quoted path when
              // there is one, then the quoted description.
              std::vector<std::string> p{diag::value(code)};
              if (path) p.push_back(diag::quoted(*path));
              p.push_back(diag::quoted(localizedDescription));
              return p;
            }()),
      domain_(std::move(domain)),
      code_(code),
      path_(std::move(path)),
      localized_(std::move(localizedDescription)) {}

SystemError SystemError::fromErrno(int err, const std::string& path, bool reading) {
  // Both codes start as the unknown read or write code; only ENOENT gets a specific one, and that
  // code differs between reading and writing.
  int code = reading ? filecode::readUnknown : filecode::writeUnknown;
  std::string text;
  if (err == ENOENT) {
    code = reading ? filecode::readNoSuchFile : filecode::noSuchFile;
    text = "The file “" + path + "” couldn’t be opened because there is no such file.";
  } else {
    // For any other errno, the strerror text is appended to a message naming the file and whether
    // it was being opened or saved.
    text = std::string(reading ? "The file “" + path + "” couldn’t be opened: "
                               : "The file “" + path + "” couldn’t be saved: ") +
           std::strerror(err) + ".";
  }
  return SystemError(std::string(domain::file), code, text, path);
}

CancellationError::CancellationError()
    : Error("CancellationError", "The operation was cancelled.") {}

std::string describeException(const std::exception& e) {
  // Our errors give their case-and-payload form; other exceptions only have what().
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->description();
  return e.what();
}

std::string messageOf(const std::exception& e) {
  // message() is virtual while what() returns the stored message, so an override of message()
  // shows here but not in what().
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->message();
  return e.what();
}

}  // namespace platform

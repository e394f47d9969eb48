#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

/// An absolute address ("scheme://host:port/path?query#fragment"), parsed once
/// and kept as its parts. Hosts are given without the brackets of IPv6
/// literals ("::1"), the way callers compare them.
class Url {
 public:
  /// The parts of an address, for building one from pieces.
  struct Components {
    std::string scheme;
    std::string host;              ///< without IPv6 brackets
    std::optional<int> port;       ///< absent: the scheme's default
    std::string path;              ///< "" or starting with "/"
    std::optional<std::string> query;     ///< without the "?"
    std::optional<std::string> fragment;  ///< without the "#"
  };

  /// An empty, invalid address (the default of a request).
  Url() = default;

  /// Parses an absolute address; absent when it is not one.
  static std::optional<Url> parse(std::string_view text);
  /// Assembles an address from parts; absent when they do not form one.
  static std::optional<Url> assemble(const Components& parts);

  bool empty() const { return text_.empty(); }
  /// The whole address in its normal form.
  const std::string& string() const { return text_; }
  const std::string& scheme() const { return parts_.scheme; }
  /// The host; absent for an address without one.
  std::optional<std::string> host() const;
  /// The port written in the address; absent when it names none.
  std::optional<int> port() const { return parts_.port; }
  const std::string& path() const { return parts_.path; }
  const std::optional<std::string>& query() const { return parts_.query; }
  const Components& components() const { return parts_; }
  /// The last segment of the path, percent-decoded ("" for "/" or no path).
  std::string lastPathComponent() const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  Components parts_;
};

}  // namespace platform::net

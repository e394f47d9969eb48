#pragma once

#include "Platform/Core/Error.hpp"
#include "Platform/Net/Url.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/Download/HubSession.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace sonavek {

/// Fetches one named asset file (a lexicon, say) from a fixed address into a
/// fixed place: one request, no listing, no partial file, no retries, no
/// offline test and no access token.
struct AssetDownloader {
  /// Writes fetched bytes to the destination.
  using DataWriter = std::function<void(const std::vector<uint8_t>& data, const std::filesystem::path& destination)>;
  /// Moves a downloaded temporary file to the destination.
  using FileMover =
      std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

  /// How the body travels: into memory and through a writer, or into a
  /// temporary file and through a mover.
  class TransferMode {
   public:
    static TransferMode data(DataWriter writer) { return TransferMode(std::move(writer)); }
    static TransferMode file(FileMover mover) { return TransferMode(std::move(mover)); }
    const DataWriter* dataWriter() const { return std::get_if<DataWriter>(&value_); }
    const FileMover* fileMover() const { return std::get_if<FileMover>(&value_); }

   private:
    explicit TransferMode(std::variant<DataWriter, FileMover> v) : value_(std::move(v)) {}
    std::variant<DataWriter, FileMover> value_;
  };

  struct Descriptor {
    std::string description;  ///< names the asset in log lines and errors
    platform::net::Url remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists;  ///< return at once when the destination exists
    TransferMode transferMode;
  };

  /// A request that did not answer with a 2xx status.
  class Error : public platform::Error {
   public:
    static Error invalidResponse(std::string description, int statusCode);
    const std::string& assetDescription() const { return description_; }
    int statusCode() const { return statusCode_; }

   private:
    Error(std::string description, int statusCode);
    std::string description_;
    int statusCode_;
  };

  /// Writes the bytes atomically (temporary file, then rename).
  static const DataWriter& defaultDataWriter();
  /// Removes whatever is at the destination, then moves the file there.
  static const FileMover& defaultFileMover();

  /// Makes sure the asset is at `descriptor.destinationURL` and returns it.
  static std::filesystem::path ensure(const Descriptor& descriptor, const HubSession& session,
                                      const AppLogger& logger, std::stop_token stop = {});

  /// The body of `url` (2xx answers only).
  static std::vector<uint8_t> fetchData(const platform::net::Url& url, const std::string& description,
                                        const HubSession& session, const AppLogger& logger,
                                        std::stop_token stop = {});
};

}  // namespace sonavek

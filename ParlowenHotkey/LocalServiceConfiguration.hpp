#pragma once

#include <filesystem>
#include <string>

namespace parlowen {

/// The fixed places of the local recognition services: where the runtime's
/// server and the whisper server listen, and where the process table is
/// read. Every rule that names one of them reads it here. The program keeps
/// these values; tests put free ports and a crafted proc root in their
/// place. No environment variable or setting changes them.
struct LocalServiceConfiguration {
  std::string loopbackHost = "127.0.0.1";
  /// The runtime's recognition server.
  int kestrowPort = 8188;
  /// The default port of the reachability test (the whisper server).
  int whisperPort = 8178;
  /// Root of the process and socket tables read by the native lookups.
  std::filesystem::path procRoot = "/proc";

  /// The runtime server's base address: plain HTTP, no path ("http://127.0.0.1:8188").
  std::string kestrowBaseURL() const { return "http://" + loopbackHost + ":" + std::to_string(kestrowPort); }
};

}  // namespace parlowen

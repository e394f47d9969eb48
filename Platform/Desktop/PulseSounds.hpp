#pragma once

#include "Platform/Audio/Capture.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform::desktop {

class PulseConnection;

/// Named sounds played on PulseAudio: "Name" is the file "Name.wav" (or
/// .ogg, .flac, .aiff) in `folder`, read once into memory. Each sound plays
/// at its volume on a stream of its own; playing it again while it still
/// plays restarts it. The beep is `beep` (the X bell in the program).
class PulseSounds final : public platform::audio::Sounds {
 public:
  PulseSounds(std::filesystem::path folder, std::string clientName, std::function<void()> beep);
  ~PulseSounds() override;
  std::shared_ptr<platform::audio::Sound> named(const std::string& name) override;
  void beep() override;

  /// The connection the sounds share, opened on first use (and again after
  /// a failure); kept alive by the sounds.
  struct ConnectionSource;

 private:
  std::filesystem::path folder_;
  std::function<void()> beep_;
  std::shared_ptr<ConnectionSource> source_;
};

}  // namespace platform::desktop

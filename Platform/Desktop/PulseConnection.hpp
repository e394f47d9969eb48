#pragma once

#include "Platform/Audio/Capture.hpp"

#include <memory>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;

namespace platform::desktop {

/// A connection to the PulseAudio server on a threaded main loop of its own
/// (the server named by PULSE_SERVER, else the user's). Closing it ends the
/// thread. Callbacks of its streams run on that thread with the loop locked.
class PulseConnection {
 public:
  /// Connects; throws `platform::SystemError` (domain "PulseAudioError")
  /// with the server's message when it cannot. Nothing is left running then.
  explicit PulseConnection(const std::string& clientName);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  /// The error for the context's last failure, with its message.
  [[noreturn]] void fail(const std::string& doing) const;
  /// The default source's rate and channel count (float32); throws when
  /// there is none.
  platform::audio::CaptureFormat defaultSourceFormat();

  /// Holds the loop's lock (nothing when already on the loop's thread).
  class Lock {
   public:
    explicit Lock(const PulseConnection& c);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
    bool held_;
  };

 private:
  void close();
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace platform::desktop

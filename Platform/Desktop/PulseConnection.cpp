/*
 * Opens a PulseAudio context on a threaded main loop and turns each failure into a
 * platform::SystemError that carries the server's text. The constructor starts the loop and waits
 * under the loop lock until the context is ready; when it fails, close tears everything down
 * before the error is thrown. Lock takes the loop lock only when off the loop's thread, so the
 * same code works from callbacks and from other threads. defaultSourceFormat runs two server
 * queries in turn, the default source's name and then its sample spec, blocking on each with the
 * loop's wait and signal.
 */
#include "Platform/Desktop/PulseConnection.hpp"

#include "Platform/Core/Error.hpp"

#include <pulse/pulseaudio.h>

namespace platform::desktop {

namespace {
constexpr const char* pulseDomain = "PulseAudioError";

// The message reads "doing: server text", with "unknown error" when pa_strerror gives none.
[[noreturn]] void throwPulse(int code, const std::string& doing) {
  const char* text = pa_strerror(code);
  throw platform::SystemError(pulseDomain, code, doing + ": " + (text ? text : "unknown error"));
}

// Each context state change only wakes the waiting constructor, which rereads the state.
void signalLoop(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
}  // namespace

// Whether to lock is decided once. On the loop's own thread the lock is already held while
// callbacks run.
PulseConnection::Lock::Lock(const PulseConnection& c)
    : loop_(c.loop()), held_(!pa_threaded_mainloop_in_thread(c.loop())) {
  if (held_) pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() {
  if (held_) pa_threaded_mainloop_unlock(loop_);
}

PulseConnection::PulseConnection(const std::string& clientName) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) throwPulse(PA_ERR_INTERNAL, "Could not start the audio connection");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName.c_str());
  if (!context_) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    throwPulse(PA_ERR_INTERNAL, "Could not start the audio connection");
  }
  // The callback is installed before connecting so that no state change goes unsignalled.
  pa_context_set_state_callback(context_, signalLoop, loop_);
  int error = 0;
  // NOAUTOSPAWN means no server is started when none runs. Each failure only records a code, so
  // there is one cleanup path below.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = pa_context_errno(context_);
  } else if (pa_threaded_mainloop_start(loop_) < 0) {
    error = PA_ERR_INTERNAL;
  } else {
    pa_threaded_mainloop_lock(loop_);
    for (;;) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        error = pa_context_errno(context_);
        // A failed state with no error code still counts as a failure, as connection refused.
        if (error == 0) error = PA_ERR_CONNECTIONREFUSED;
        break;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  if (error != 0) {
    // A constructor that throws runs no destructor, so the partly built connection is closed here.
    close();
    throwPulse(error, "Could not connect to the sound server");
  }
}

PulseConnection::~PulseConnection() { close(); }

// The loop thread is stopped first, so no callback runs while the context is disconnected and
// released. Nulling both pointers makes a second close do nothing.
void PulseConnection::close() {
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  if (loop_) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }
}

void PulseConnection::fail(const std::string& doing) const { throwPulse(pa_context_errno(context_), doing); }

namespace {
// Lives on the caller's stack and reaches the callbacks as their data. waitFor returns only when
// each operation has finished, so the query outlives them.
struct SourceQuery {
  pa_threaded_mainloop* loop = nullptr;
  std::string defaultSource;
  bool haveServer = false;
  bool done = false;
  bool found = false;
  pa_sample_spec spec{};
};

// The caller must hold the loop lock. A null operation, where the query could not be issued,
// returns at once and leaves the results unset.
void waitFor(pa_threaded_mainloop* loop, pa_operation* op) {
  if (!op) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
  pa_operation_unref(op);
}
}  // namespace

platform::audio::CaptureFormat PulseConnection::defaultSourceFormat() {
  Lock lock(*this);
  SourceQuery q;
  q.loop = loop_;
  waitFor(loop_, pa_context_get_server_info(
                     context_,
                     [](pa_context*, const pa_server_info* info, void* data) {
                       auto* q = static_cast<SourceQuery*>(data);
                       if (info && info->default_source_name) q->defaultSource = info->default_source_name;
                       // A null info means the server sent no settings, and the caller then fails.
                       q->haveServer = info != nullptr;
                       pa_threaded_mainloop_signal(q->loop, 0);
                     },
                     &q));
  if (!q.haveServer) fail("Could not read the sound server's settings");
  if (q.defaultSource.empty()) throwPulse(PA_ERR_NOENTITY, "No audio input device is available");
  waitFor(loop_, pa_context_get_source_info_by_name(
                     context_, q.defaultSource.c_str(),
                     [](pa_context*, const pa_source_info* info, int eol, void* data) {
                       auto* q = static_cast<SourceQuery*>(data);
                       // The callback runs for each entry and once more at the end of the list.
                       // Only the first entry is kept, and every call signals.
                       if (info && !q->found) {
                         q->found = true;
                         q->spec = info->sample_spec;
                       }
                       (void)eol;
                       pa_threaded_mainloop_signal(q->loop, 0);
                     },
                     &q));
  if (!q.found) throwPulse(PA_ERR_NOENTITY, "No audio input device is available");
  platform::audio::CaptureFormat format;
  format.sampleRate = q.spec.rate;
  format.channelCount = q.spec.channels;
  // Reported as non-interleaved float32 whatever the source's own sample format, because capture
  // asks the server for float32.
  format.commonFormat = platform::audio::CommonFormat::float32;
  format.interleaved = false;
  return format;
}

}  // namespace platform::desktop

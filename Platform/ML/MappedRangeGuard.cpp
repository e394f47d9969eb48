#include "Platform/ML/MappedRangeGuard.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform::ml::detail {

namespace {

// A fixed table of lock-free atomics: the signal handler may neither lock
// nor allocate. One model holds one or two weight files.
constexpr int kSlots = 1024;

struct Slot {
  std::atomic<bool> used{false};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};  ///< 0 while the slot is being filled or emptied
  std::atomic<bool> faulted{false};
};

Slot slots[kSlots];
uintptr_t pageSize = 4096;
struct sigaction previous {};
std::once_flag installed;

bool isDefault(const struct sigaction& a) {
  return !(a.sa_flags & SA_SIGINFO) && (a.sa_handler == SIG_DFL || a.sa_handler == SIG_IGN);
}

extern "C" void onBusError(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // Only faults the kernel raised carry an address; a SIGBUS sent by
  // another process is left to the previous handling.
  if (info != nullptr && info->si_code > 0) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (auto& s : slots) {
      const uintptr_t end = s.end.load(std::memory_order_acquire);
      const uintptr_t begin = s.begin.load(std::memory_order_acquire);
      if (end == 0 || address < begin || address >= end) continue;
      // The page beyond the file's end, and every later one of the range
      // (beyond it too), become private zeros in one mapping: the read that
      // faulted is repeated on return and succeeds, and later reads do not
      // fault again.
      const uintptr_t first = address & ~(pageSize - 1);
      const uintptr_t last = (end + pageSize - 1) & ~(pageSize - 1);
      if (::mmap(reinterpret_cast<void*>(first), last - first, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                 0) != MAP_FAILED) {
        s.faulted.store(true, std::memory_order_release);
        errno = savedErrno;
        return;
      }
      break;
    }
  }
  errno = savedErrno;
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
    return;
  }
  if (!isDefault(previous)) {
    previous.sa_handler(signal);
    return;
  }
  // Not ours and nobody else's: the default action, as without this
  // handler (the access faults again on return and ends the process).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
}

void install() {
  pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction action {};
  action.sa_sigaction = onBusError;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  ::sigaction(SIGBUS, &action, &previous);
}

}  // namespace

MappedRangeGuard::MappedRangeGuard(const void* begin, size_t size) {
  if (begin == nullptr || size == 0) return;
  std::call_once(installed, install);
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!slots[i].used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) continue;
    const auto b = reinterpret_cast<uintptr_t>(begin);
    slots[i].faulted.store(false, std::memory_order_relaxed);
    slots[i].begin.store(b, std::memory_order_release);
    slots[i].end.store(b + size, std::memory_order_release);
    slot_ = i;
    return;
  }
}

MappedRangeGuard::~MappedRangeGuard() {
  if (slot_ < 0) return;
  Slot& s = slots[slot_];
  s.end.store(0, std::memory_order_release);
  s.begin.store(0, std::memory_order_release);
  s.faulted.store(false, std::memory_order_relaxed);
  s.used.store(false, std::memory_order_release);
}

bool MappedRangeGuard::faulted() const {
  return slot_ >= 0 && slots[slot_].faulted.load(std::memory_order_acquire);
}

}  // namespace platform::ml::detail

// The stop signals of running servers: interrupt, terminate and quit.
//
// While at least one server runs, one process-wide handler is installed for
// the three signals. It wakes every running server and then calls the
// handler that was installed before it, when that was a function: a host
// that handles interrupts itself (an interpreter raising its keyboard
// interrupt, say) keeps seeing them while a server runs. When the last
// server stops, the handlers that were there before come back (unless
// someone replaced ours meanwhile, whose handler is then left alone).
#pragma once

#include <cstdint>
#include <functional>

namespace zelvane::detail {

class StopSignalRegistration {
 public:
  // Called on a watcher thread with the signal number; must be quick and
  // thread-safe. Never called once the registration is gone.
  using Callback = std::function<void(int)>;

  // Throws std::system_error when the wake-up pipe or the watcher thread
  // cannot be created.
  explicit StopSignalRegistration(Callback on_stop);
  ~StopSignalRegistration();
  StopSignalRegistration(const StopSignalRegistration&) = delete;
  StopSignalRegistration& operator=(const StopSignalRegistration&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace zelvane::detail

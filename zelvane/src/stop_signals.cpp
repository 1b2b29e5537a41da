// The process-wide stop-signal handler: a self-pipe written by the handler,
// a watcher thread that reads it and wakes the registered servers, and the
// chaining to the handlers that were installed before.
#include "stop_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace zelvane::detail {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT};
constexpr int kSignalCount = 3;

// The handlers found when ours went in; written only while ours is not
// installed.
struct sigaction g_previous[kSignalCount];
// The pipe's ends; made once and never closed (the handler may write at any
// moment).
int g_pipe_read = -1;
int g_pipe_write = -1;

int slot_of(int sig) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == sig) return i;
  }
  return -1;
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (g_pipe_write >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    ssize_t n = ::write(g_pipe_write, &byte, 1);  // a full pipe already holds a wake-up
    (void)n;
  }
  const int i = slot_of(sig);
  if (i >= 0) {
    const struct sigaction& prev = g_previous[i];
    if ((prev.sa_flags & SA_SIGINFO) != 0) {
      if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, context);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN &&
               prev.sa_handler != nullptr) {
      prev.sa_handler(sig);
    }
  }
  errno = saved_errno;
}

struct Hub {
  std::mutex mutex;  // guards everything below and every callback's run
  std::map<std::uint64_t, StopSignalRegistration::Callback> servers;
  std::uint64_t next_id = 1;
  bool installed = false;
};

// Never destroyed: the watcher thread uses it until the process ends.
Hub& hub() {
  static Hub* const h = new Hub();
  return *h;
}

void watch_pipe() {
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = ::read(g_pipe_read, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    for (ssize_t i = 0; i < n; ++i) {
      for (auto& [id, callback] : h.servers) callback(buf[i]);
    }
  }
}

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Makes the pipe and starts the watcher, once. The caller holds the hub.
void ensure_pipe() {
  if (g_pipe_read >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("creating the stop-signal pipe");
  const int flags = ::fcntl(fds[1], F_GETFL);
  if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::system_error(e, std::generic_category(), "configuring the stop-signal pipe");
  }
  g_pipe_read = fds[0];
  g_pipe_write = fds[1];
  try {
    std::thread(watch_pipe).detach();
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    g_pipe_read = g_pipe_write = -1;
    throw;
  }
}

void install() {
  struct sigaction ours {};
  ours.sa_sigaction = on_signal;
  ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &ours, &g_previous[i]);
}

void restore() {
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction current {};
    if (::sigaction(kSignals[i], nullptr, &current) != 0) continue;
    // Someone replaced ours since: theirs stays.
    if ((current.sa_flags & SA_SIGINFO) == 0 || current.sa_sigaction != on_signal) continue;
    ::sigaction(kSignals[i], &g_previous[i], nullptr);
  }
}

}  // namespace

StopSignalRegistration::StopSignalRegistration(Callback on_stop) {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  ensure_pipe();
  id_ = h.next_id++;
  h.servers.emplace(id_, std::move(on_stop));
  if (!h.installed) {
    install();
    h.installed = true;
  }
}

StopSignalRegistration::~StopSignalRegistration() {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  h.servers.erase(id_);
  if (h.servers.empty() && h.installed) {
    restore();
    h.installed = false;
  }
}

}  // namespace zelvane::detail

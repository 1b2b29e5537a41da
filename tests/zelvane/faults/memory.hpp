// The resident memory of the test process (the server runs in it) around a
// fault, so that a buffer growing with what a peer sends shows up.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace fault_test {

// Sanitizers keep freed memory in quarantine and add shadow memory, so the
// process's size says nothing about the server's buffers under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMemoryIsMeaningful = false;
#else
inline constexpr bool kMemoryIsMeaningful = true;
#endif
#else
inline constexpr bool kMemoryIsMeaningful = true;
#endif

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

// Resident bytes now (/proc/self/statm).
inline std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t total = 0, resident = 0;
  in >> total >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The most resident bytes since the last reset (VmHWM), 0 when unknown.
inline std::size_t peak_resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      std::size_t kib = 0;
      fields >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Measures from construction: growth() is the peak resident size since then
// (a buffer freed again before the end still counts) less the size at the
// start.  Where the peak cannot be reset, the size at the end is used.
class MemoryWatch {
 public:
  MemoryWatch() {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    peak_reset_ = reset.good();
    start_ = resident_bytes();
  }
  std::size_t growth() const {
    std::size_t end = peak_reset_ ? peak_resident_bytes() : resident_bytes();
    if (end == 0) end = resident_bytes();
    return end > start_ ? end - start_ : 0;
  }

 private:
  std::size_t start_ = 0;
  bool peak_reset_ = false;
};

}  // namespace fault_test

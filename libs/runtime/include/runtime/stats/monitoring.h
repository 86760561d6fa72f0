// Execution timing: the statistics scope that adds the CPU time of one call to its
// operation's time counter, a wall-clock and CPU-time measurement with its text, and the
// physical memory of the machine.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/stats/atomic.h"

namespace runtime {

namespace monitoring {

// Adds the thread CPU time spent between construction and destruction to `counter` when
// statistics timing is on or the scope is forced; otherwise it costs one test of a flag.
class stat {
 public:
  stat(atomic::value64u_t* counter, bool force) noexcept : start(0), counter(nullptr), active(force || enabled_s_) {
    if (active) begin(counter);
  }
  ~stat() {
    if (active) end();
  }
  // Whether statistics are gathered: operations count their calls and sizes only then.
  static bool enabled() noexcept { return enabled_s_; }
  stat(const stat&) = delete;
  stat& operator=(const stat&) = delete;

 private:
  void begin(atomic::value64u_t* target) noexcept;
  void end() noexcept;

  std::uint64_t start;
  atomic::value64u_t* counter;
  bool active;

  // Statistics timing is on; false when the library loads, and nothing switches it on.
  static bool enabled_s_;
  static const char* const types_s_[2];
};

}  // namespace monitoring

// Wall-clock and thread CPU time of a stretch of code on one thread.
class exec_time_t {
 public:
  exec_time_t() noexcept;
  // Ends the measurement; later calls keep the first result.
  void finalize() noexcept;
  // Ends the measurement if needed and writes "<wall>/<cpu>" (elapsed_time texts), or the
  // CPU text alone when the wall time is 0 ms or equal to the CPU time in whole milliseconds.
  std::string format();

 private:
  std::uint64_t wall;
  std::uint64_t cpu;
  bool finalized;
};

// Physical memory of the machine in MiB, total and available; a null pointer is skipped,
// and both are 0 when the figures cannot be read.
void memory_stat(std::uint64_t* total, std::uint64_t* available);

}  // namespace runtime

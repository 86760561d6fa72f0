// Named thread groups.
//
// A group is found by name in a process-wide registry and created on first use; it stays
// registered until the library unloads. A thread_group_t is a counted handle of one group:
// when the last handle goes, the group's running threads are joined. The groups "log"
// ("Async logger") and "coredump" ("Core dumping") exist from load.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/text/lstr.h"

namespace runtime {

class thread_group_t {
 public:
  struct record;

  // The group `name`, created when absent; a second log name for an existing group is ignored.
  thread_group_t(const lstr_t& name, const lstr_t& logname);
  thread_group_t(const thread_group_t& other) noexcept;
  // The last handle of a group joins its threads.
  ~thread_group_t();
  thread_group_t& operator=(const thread_group_t&) = delete;

  const std::string& name() const noexcept;
  const std::string& logname() const noexcept;

  // Threads running now, threads ever started (ended plus running), and the summed CPU
  // times (10-ns ticks) and I/O figures of the ended and the running threads.
  void get_stat(std::uint32_t& running, std::uint32_t& total, std::uint64_t& user_time, std::uint64_t& kernel_time,
                std::uint64_t& io_read, std::uint64_t& io_write) const;
  // Joins, without limit, every thread that runs in the group now.
  void join_all();

  // Calls `fn` for every group in name order (bytes compared unsigned, a prefix first).
  static void enumerate(const std::function<void(const thread_group_t&)>& fn);


 private:
  friend class lwp_t;

  explicit thread_group_t(record* r) noexcept;

  record* record_;
};

}  // namespace runtime

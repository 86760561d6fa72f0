// The identity of a thread: runnable_t is the base of every thread object. Each live object
// is kept in the process-wide running list, and each thread knows its own object (none for
// threads that the runtime did not start and that hold no wrap_helper_t), which gives the
// thread name of log lines.
//
// The figures of threads and of the process (CPU, I/O, memory, handles) come from the
// system's per-process files; a figure that cannot be read is 0, never an exception.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/sync/spinlock.h"
#include "runtime/time/timegap.h"

namespace runtime {

struct vminfo_t {
  std::uint64_t threads;        // threads of the process
  std::uint64_t virtual_size;   // bytes of address space
  std::uint64_t resident_size;  // bytes resident in memory
  std::uint64_t reserved;       // always 0 here
  std::uint64_t page_faults;    // minor and major faults
};

struct load_averages_t {
  double one;
  double five;
  double fifteen;
};

class runnable_t {
 public:
  // Named "noname", not yet bound to a thread; joins the running list.
  runnable_t();
  // Leaves the running list.
  virtual ~runnable_t();
  runnable_t(const runnable_t&) = delete;
  runnable_t& operator=(const runnable_t&) = delete;

  // The thread's type text.
  virtual const char* type() const = 0;

  const std::string& get_name() const noexcept { return name; }
  std::uint32_t get_tid() const noexcept { return tid.load(std::memory_order_relaxed); }
  std::uint32_t get_pid() const noexcept { return pid.load(std::memory_order_relaxed); }
  std::uint32_t get_ordinal() const noexcept { return ordinal; }

  // The calling thread's name and type text; "noname" for a thread without an object.
  static const std::string& self_name();
  static const char* self_type();
  // Whether the calling thread is this object's thread.
  bool is_current() const noexcept;

  // End-of-thread clean-up: do_extra_thread_cleanup, then the thread forgets its object.
  static void cleanup_all() noexcept;
  // Calls extra_thread_cleanup when it is set; whatever it throws is dropped.
  static void do_extra_thread_cleanup() noexcept;

  // Calls `fn` for every registered object, in registration order, under the list lock.
  static void enum_all(const std::function<void(const runnable_t&)>& fn);
  // Appends "<type>#<pid>/<tid> <name>" (six-digit identifiers, the name in double quotes
  // when it holds a blank) for every registered object.
  static void running_list(std::vector<std::string>& out);
  // Logs the number of registered objects and the running list under `code`.
  static void show_threads(unsigned code);
  // Logs "Configured stack size is %luKB" under `code`.
  static void show_stack_info(unsigned code);

  // CPU time of this object's thread in 10-ns ticks; 0 when it cannot be read. Null pointers
  // are skipped, in every figure below.
  void thread_cpu(std::uint64_t* user, std::uint64_t* kernel) const noexcept;
  // Always 0.
  void thread_io(std::uint64_t* read, std::uint64_t* write) const noexcept;
  // CPU time of the process in 10-ns ticks.
  static void cpu_usage(std::uint64_t* user, std::uint64_t* kernel) noexcept;
  // Read and write system calls of the process.
  static void io_usage(std::uint64_t* reads, std::uint64_t* writes) noexcept;
  // Always 0.
  static void paging_usage(std::uint64_t* a, std::uint64_t* b, std::uint64_t* c) noexcept;
  // Open descriptors of the process; 0 when they cannot be counted.
  static unsigned handles_count() noexcept;
  // -1.0 in all three values.
  static load_averages_t load_averages() noexcept;
  static void vm_usage(vminfo_t* info) noexcept;
  // Sleeps the gap in whole milliseconds (the low 32 bits of the count); a negative gap
  // does not sleep.
  static void sleep(const timegap_t& gap) noexcept;

  // Makes an object the identity of the calling thread for a scope: the thread takes its
  // name, and the object its thread's identifiers. The scope's end runs cleanup_all.
  class wrap_helper_t {
   public:
    explicit wrap_helper_t(runnable_t* object);
    ~wrap_helper_t();
    wrap_helper_t(const wrap_helper_t&) = delete;
    wrap_helper_t& operator=(const wrap_helper_t&) = delete;

   private:
    struct guard_t;
    guard_t* guard_;
  };

  // Called at the end of every thread the runtime runs, when set. Set while the library
  // loads (by the cryptography code); set it only before threads start.
  static std::function<void()> extra_thread_cleanup;

 protected:
  static runnable_t* self() noexcept;
  static void set_self(runnable_t* object) noexcept;
  // Reads tid and pid on the calling thread; system_id takes tid when it is unset (0 or -1).
  void set_ids() noexcept;
  void register_in_list() noexcept;
  void deregister_from_list() noexcept;
  // Sets the name under the running list's lock, where the list's readers look at it.
  void rename(std::string text);

  std::string name;
  syncers::spinlock lock;
  // Written by the thread itself, read by any thread that lists or measures it.
  std::atomic<std::uint32_t> tid{0};
  std::atomic<std::uint32_t> system_id{0xFFFFFFFFu};
  std::atomic<std::uint32_t> pid{0};
  std::uint32_t ordinal;
};

}  // namespace runtime

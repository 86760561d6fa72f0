#include <sched.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/exceptions/exception.h"
#include "runtime/fs/directory.h"
#include "revision/revision_impl.h"
#include "utils/log_format.h"

namespace server::repository {
namespace {

using runtime::logging::SS_REPOSITORY;
namespace msgclass = runtime::logging::msgclass;

// The scan's jobs that may wait at once (each holds its file's record).
constexpr std::size_t k_scan_batch = 512;

}  // namespace

// Reads and digests one file (or notes one directory) of a scan.
class revision_t::impl_t::entry_job_t : public parallel_t::job {
 public:
  entry_job_t(runtime::file_t&& file, runtime::sh_string_t root, std::string name)
      : file_(std::move(file)), root_(std::move(root)), name_(std::move(name)) {}

  void run() override {
    try {
      entry_ = std::make_shared<entry_t>(root_, file_, std::move(name_));
    } catch (const std::exception& e) {
      failed(&e);
    } catch (...) {
      failed(nullptr);
    }
  }

  const sh_entry_t& entry() const noexcept { return entry_; }

 private:
  void failed(const std::exception* e) const {
    const std::string format = utils::format_around("Unable to process file \"", file_.full_path(), "\" because of %s");
    exceptions::impl::log(0, SS_REPOSITORY, format.c_str(), e);
  }

  runtime::file_t file_;
  runtime::sh_string_t root_;
  std::string name_;
  sh_entry_t entry_;
};

// What a scan found, taken in the order the scan would find it on one thread. The scanning
// thread may hand a subdirectory's tree to a second thread, when the directory has more items
// after it and the second thread has no other tree waiting: what the tree holds goes to a part
// of its own, and the scanning thread goes on with the next item into a new part. The scanning
// thread takes the entries in that order as they come (a tree's as its jobs settle), so that
// few wait to be taken: when many of its own wait for a tree before them, it waits for the tree.
class revision_t::impl_t::scan_walk_t {
 public:
  // The scanning thread's walk: it may hand trees over, and takes what is found.
  explicit scan_walk_t(impl_t& owner) : owner_(&owner), part_(&parts_.emplace_back()) {}
  scan_walk_t(const scan_walk_t&) = delete;
  scan_walk_t& operator=(const scan_walk_t&) = delete;
  // Stops the second thread once it is done with the tree it scans, and waits for it.
  ~scan_walk_t() {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Entries of settled jobs, in the order the jobs were added.
  void found(std::vector<sh_entry_t>&& entries) {
    if (main_ != nullptr) {
      const std::lock_guard<std::mutex> guard(main_->lock_);
      append(part_->entries, std::move(entries));
      return;
    }
    append(part_->entries, std::move(entries));
    take();
    if (waiting_entries() < k_waiting_entries) return;
    // The tree before them is slow to come: what was found meanwhile waits for it.
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return parts_[taken_].done; });
    guard.unlock();
    take();
  }

  // Counts of what the walk listed.
  void listed_file(std::uint64_t size) noexcept {
    part_->files += 1;
    part_->size += static_cast<std::uint32_t>(size);
  }
  void listed_directory() noexcept { part_->dirs += 1; }

  // The scanning thread's walk, which may hand trees over; a tree's walk scans all it finds.
  bool hands_over() const noexcept { return main_ == nullptr; }

  // Hands the tree of the directory `path` (relative name `base`) to the second thread; false
  // when the caller is to scan it. The jobs queued so far must have been settled.
  bool hand_over(const std::string& path, const std::string& base) {
    if (!hands_over() || !second_thread()) return false;
    std::unique_lock<std::mutex> guard(lock_);
    if (!waiting_.empty()) return false;
    part_t& given = parts_.emplace_back();
    given.tree = true;
    given.done = false;
    waiting_.push_back(tree_t{path, base, &given});
    part_ = &parts_.emplace_back();
    guard.unlock();
    changed_.notify_all();
    return true;
  }

  // Once the scanning thread's own walk is over: scans the trees the second thread has not
  // begun, waits for the one it scans and takes the rest. A failure of a tree goes on.
  void finish() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!waiting_.empty()) {
      const tree_t tree = waiting_.front();
      waiting_.pop_front();
      guard.unlock();
      scan_tree(tree);
      guard.lock();
    }
    changed_.wait(guard, [this] { return !scanning_; });
    guard.unlock();
    part_ = nullptr;
    take();
  }

 private:
  // What one thread found: the entries of the jobs it ran, the files and directories it listed.
  struct part_t {
    std::vector<sh_entry_t> entries;  // a tree's: under lock_ while it is scanned
    std::uint32_t files = 0;
    std::uint32_t dirs = 0;
    std::uint32_t size = 0;
    std::exception_ptr failure;
    bool tree = false;  // a tree handed over: the scanning thread's own part otherwise
    bool done = true;   // a tree's: under lock_; false until it is scanned
  };
  struct tree_t {
    std::string path;
    std::string base;
    part_t* part;
  };

  // The entries found by the scanning thread that wait for a tree before them.
  static constexpr std::size_t k_waiting_entries = 4096;

  // The walk of one tree handed over, into `part`.
  scan_walk_t(scan_walk_t& main, part_t& part) : owner_(main.owner_), part_(&part), main_(&main) {}

  static void append(std::vector<sh_entry_t>& to, std::vector<sh_entry_t>&& from) {
    if (to.empty()) {
      to.swap(from);
    } else {
      to.insert(to.end(), from.begin(), from.end());
    }
  }

  // Takes, in order, the entries of the parts not taken yet, up to a tree not scanned whole or
  // the part the walk adds to.
  void take() {
    while (taken_ != parts_.size()) {
      part_t& head = parts_[taken_];
      std::vector<sh_entry_t> entries;
      bool whole = &head != part_;
      {
        const std::lock_guard<std::mutex> guard(lock_);
        entries.swap(head.entries);
        whole = whole && head.done;
      }
      for (const sh_entry_t& entry : entries) owner_->entry_done(entry);
      if (!whole) return;
      if (head.failure) std::rethrow_exception(head.failure);
      owner_->files_ += head.files;
      owner_->dirs_ += head.dirs;
      owner_->size_ += head.size;
      ++taken_;
    }
  }

  // The entries of the scanning thread's own parts that wait for a tree before them.
  std::size_t waiting_entries() const noexcept {
    std::size_t count = 0;
    for (std::size_t k = taken_ + 1; k < parts_.size(); ++k) {
      if (!parts_[k].tree) count += parts_[k].entries.size();
    }
    return count;
  }

  // Starts the second thread the first time there is a tree to hand over; false when there
  // is no second processor to run it or it cannot be started.
  bool second_thread() {
    if (!tried_) {
      tried_ = true;
      cpu_set_t set;
      CPU_ZERO(&set);
      if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1) {
        try {
          thread_ = std::thread([this] { serve(); });
        } catch (const std::system_error&) {
          // The scanning thread scans every tree itself.
        }
      }
    }
    return thread_.joinable();
  }

  void scan_tree(const tree_t& tree) noexcept {
    std::exception_ptr failure;
    try {
      parallel_t parallel;
      scan_walk_t walk(*this, *tree.part);
      owner_->load_entries(tree.path, tree.base, parallel, walk);
      owner_->settle(parallel, walk);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> guard(lock_);
      tree.part->failure = failure;
      tree.part->done = true;
    }
    changed_.notify_all();
  }

  void serve() noexcept {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      changed_.wait(guard, [this] { return stop_ || !waiting_.empty(); });
      if (stop_) return;  // the scan failed: the trees waiting are of no use
      const tree_t tree = std::move(waiting_.front());  // a move: nothing here may throw
      waiting_.pop_front();
      scanning_ = true;
      guard.unlock();
      scan_tree(tree);
      guard.lock();
      scanning_ = false;
      changed_.notify_all();
    }
  }

  impl_t* owner_;
  std::deque<part_t> parts_;  // the scanning thread's walk only
  std::size_t taken_ = 0;     // the parts taken whole
  part_t* part_;              // where what is found now goes; none once the walk is over
  scan_walk_t* main_ = nullptr;  // a tree's walk: the scanning thread's
  bool tried_ = false;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<tree_t> waiting_;  // handed over, not begun
  bool scanning_ = false;       // the second thread scans a tree
  bool stop_ = false;
  std::thread thread_;
};

void revision_t::impl_t::scan(const std::string& path) {
  parallel_t parallel;
  files_ = dirs_ = size_ = memory_ = 0;
  entries_.clear();
  if (const unsigned code = entries_debug_code()) {
    runtime::logging::log(code, "Debug: %s/%s: cleanup", product_.c_str(), revnum_.text.c_str());
  }
  scan_walk_t walk(*this);
  load_entries(path, std::string(), parallel, walk);
  settle(parallel, walk);
  walk.finish();
  entries_ = entry_set_t(std::move(scanned_));
  scanned_ = std::vector<sh_entry_t>();
}

void revision_t::impl_t::settle(parallel_t& parallel, scan_walk_t& walk) {
  std::vector<sh_entry_t> entries;
  entries.reserve(parallel.pending());
  parallel.wait_all([&entries](const parallel_t::sh_job& job) {
    if (const sh_entry_t& entry = static_cast<const entry_job_t&>(*job).entry()) entries.push_back(entry);
  });
  walk.found(std::move(entries));
}

void revision_t::impl_t::add_job(parallel_t& parallel, parallel_t::sh_job job, scan_walk_t& walk) {
  parallel.add(std::move(job));
  // The files waiting for their jobs, and the jobs, are held only so many at a time.
  if (parallel.pending() >= k_scan_batch) settle(parallel, walk);
}

void revision_t::impl_t::load_entries(const std::string& path, const std::string& base, parallel_t& parallel,
                                      scan_walk_t& walk) {
  if (const unsigned code = entries_debug_code()) {
    runtime::logging::log(code, "Debug: load_entries path='%s' base='%s'", path.c_str(), base.c_str());
  }
  if (!base.empty()) {
    add_job(parallel, std::make_shared<entry_job_t>(runtime::file_t(runtime::lstr_t(path)), path_, base), walk);
    walk.listed_directory();
  }
  runtime::directory_t listing{runtime::lstr_t(path)};
  for (auto it = listing.files.begin(); it != listing.files.end(); ++it) {
    const runtime::file_t& item = **it;
    const std::string& name = item.get_name();
    if (item.is_dir()) {
      const std::string tree = base.empty() ? name : base + "/" + name;
      // A tree with more of this directory after it may be scanned beside the rest.
      if (walk.hands_over() && std::next(it) != listing.files.end()) {
        settle(parallel, walk);
        if (walk.hand_over(item.full_path(), tree)) continue;
      }
      load_entries(item.full_path(), tree, parallel, walk);
    } else if (item.is_file()) {
      if (base.empty() && name[0] == '.') {
        static const struct {
          const char* name;
          int flag;
        } markers[] = {{".stable", stable},
                       {".current", current},
                       {".frozen", frozen},
                       {".delete-later", delete_later},
                       {".refused", refused}};
        bool marker = false;
        for (const auto& m : markers) {
          if (runtime::lstr_t(name).ic_eq(m.name)) {
            flags_ |= m.flag;
            marker = true;
            break;
          }
        }
        if (!marker) {
          utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Object \"%s\" skipped because of %s", name.c_str(),
                          "name starts with dot");
        }
        continue;
      }
      walk.listed_file(item.size());
      std::string relative = base.empty() ? name : base + "/" + name;
      add_job(parallel, std::make_shared<entry_job_t>(std::move(**it), path_, std::move(relative)), walk);
    }
  }
}

void revision_t::impl_t::entry_done(const sh_entry_t& entry) {
  memory_ += entry->obj_size() + static_cast<std::uint32_t>(sizeof(sh_entry_t));
  scanned_.push_back(known_ != nullptr ? known_or(entry) : entry);
}

sh_entry_t revision_t::impl_t::known_or(const sh_entry_t& scanned) const {
  const auto found = known_->find(scanned);
  if (found == known_->end()) return scanned;
  const sh_entry_t& known = *found;
  // Equal in lower-case name, size and digest text so far: the rest must be equal too.
  if (known->root() || known->name() != scanned->name() || known->z0() != scanned->z0() ||
      known->lzma() != scanned->lzma() || known->action() != scanned->action() ||
      known->in_state() != scanned->in_state()) {
    return scanned;
  }
  known->set_root(path_);
  return known;
}

}  // namespace server::repository

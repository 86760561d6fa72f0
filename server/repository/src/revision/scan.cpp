#include <memory>
#include <utility>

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

void revision_t::impl_t::scan(const std::string& path) {
  parallel_t parallel;
  files_ = dirs_ = size_ = memory_ = 0;
  entries_.clear();
  if (const unsigned code = entries_debug_code()) {
    runtime::logging::log(code, "Debug: %s/%s: cleanup", product_.c_str(), revnum_.text.c_str());
  }
  load_entries(path, std::string(), parallel);
  settle(parallel);
  entries_ = entry_set_t(std::move(scanned_));
  scanned_ = std::vector<sh_entry_t>();
}

void revision_t::impl_t::settle(parallel_t& parallel) {
  parallel.wait_all([this](const parallel_t::sh_job& job) { entry_done(job); });
}

void revision_t::impl_t::add_job(parallel_t& parallel, parallel_t::sh_job job) {
  parallel.add(std::move(job));
  // The files waiting for their jobs, and the jobs, are held only so many at a time.
  if (parallel.pending() >= k_scan_batch) settle(parallel);
}

void revision_t::impl_t::load_entries(const std::string& path, const std::string& base, parallel_t& parallel) {
  if (const unsigned code = entries_debug_code()) {
    runtime::logging::log(code, "Debug: load_entries path='%s' base='%s'", path.c_str(), base.c_str());
  }
  if (!base.empty()) {
    add_job(parallel, std::make_shared<entry_job_t>(runtime::file_t(runtime::lstr_t(path)), path_, base));
    dirs_ += 1;
  }
  runtime::directory_t listing{runtime::lstr_t(path)};
  for (auto it = listing.files.begin(); it != listing.files.end(); ++it) {
    const runtime::file_t& item = **it;
    const std::string& name = item.get_name();
    if (item.is_dir()) {
      load_entries(item.full_path(), base.empty() ? name : base + "/" + name, parallel);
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
      files_ += 1;
      size_ += static_cast<std::uint32_t>(item.size());
      std::string relative = base.empty() ? name : base + "/" + name;
      add_job(parallel, std::make_shared<entry_job_t>(std::move(**it), path_, std::move(relative)));
    }
  }
}

void revision_t::impl_t::entry_done(const parallel_t::sh_job& job) {
  const sh_entry_t& entry = static_cast<const entry_job_t&>(*job).entry();
  if (!entry) return;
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

#include "server/repository/cache/file_cache.h"

#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <string>

#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file_io.h"
#include "runtime/fs/file_ops.h"
#include "runtime/fs/stat.h"
#include "runtime/fs/volume.h"
#include "runtime/hash/digest.h"
#include "runtime/logging/log.h"
#include "runtime/regex/regexp.h"
#include "runtime/text/dumps.h"
#include "runtime/text/format.h"
#include "server/repository/entries/digest_text.h"
#include "server/repository/host/server.h"
#include "server/repository/module/globals.h"
#include "cache/file_digests.h"
#include "utils/log_format.h"

namespace server {
namespace {

using exceptions_namespace::BUG_exception;
using exceptions_namespace::io_error_exception;
using repository::utils::log_line;
using runtime::logging::SS_FILECACHE;
namespace msgclass = runtime::logging::msgclass;

std::string last_error() {
  const runtime::error_saver_t saver;
  return get_last_error(saver);
}

// File systems without hard links (FAT and exFAT); statfs of the nearest existing directory
// above the path.
bool supports_hard_links(const std::string& path) {
  constexpr long k_msdos = 0x4d44;
  constexpr long k_exfat = 0x2011BAB0;
  std::string dir = path;
  struct statfs info;
  for (;;) {
    const std::size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dir.substr(0, slash);
    if (::statfs(dir.c_str(), &info) == 0) break;
    if (errno != ENOENT || dir == "/" || dir == ".") return false;
  }
  return info.f_type != k_msdos && info.f_type != k_exfat;
}

// Directory listings do not carry link counts: asked of the entry itself.
std::uint64_t link_count(const runtime::file_t& file) {
  runtime::fs::stat_t st;
  return runtime::fs::lstat(file.full_path().c_str(), st) ? st.nlink : 0;
}

std::string copy_name(const std::string& base, unsigned n) { return n == 0 ? base : base + "." + std::to_string(n); }

bool is_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return from_hex_dig(static_cast<unsigned char>(c)) >= 0; });
}

// The 16 bytes of a digest text of 32 hexadecimal digits, in either case.
bool raw_md5(const std::string& text, repository::digest_bytes_t& raw) {
  std::uint32_t upper = 0;
  return repository::digest_bytes(text, raw, upper);
}

// `path` cut at its last '/' (none: the directory is empty).
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

file_cache_t::file_cache_t(const server_t& server)
    : root_(runtime::fs::path(runtime::lstr_t(server.var_dir()), runtime::lstr_t(".cache"))),
      own_(server.own_work_dir()) {}

std::string file_cache_t::make_name(const std::string& md5, std::uint32_t size) const {
  return name_in_cache(md5, size, true);
}

std::string file_cache_t::name_in_cache(const std::string& md5, std::uint32_t size, bool spread) const {
  if (md5.size() <= 1) BUG_exception::raise("assertion failed: %s", "md5.size() > 1");
  // The digest becomes a path: only hexadecimal digits keep it inside the cache.
  if (!is_hex(md5)) BUG_exception::raise("assertion failed: %s", "md5 is hexadecimal");
  std::string name = root_.full_path();
  name += '/';
  if (spread) {
    name.append(md5, md5.size() - 2, 2);
    name += '/';
  }
  name += md5;
  name += '.';
  name += std::to_string(size);
  return name;
}

std::string file_cache_t::temporary_path(const std::string& md5, std::uint32_t size, const char* suffix) const {
  // An own work directory's cache keeps no copies to spread over directories: its download
  // files lie in the cache directory itself, which nothing else removes once it is made.
  std::string path = name_in_cache(md5, size, !own_) + suffix;
  if (!own_) {
    runtime::file::create_path_to_file(runtime::lstr_t(path), 0755);
    return path;
  }
  const std::lock_guard<std::mutex> guard(made_lock_);
  if (!made_root_ && runtime::file::create_path_to_file(runtime::lstr_t(path), 0755) == 0) made_root_ = true;
  return path;
}

std::string file_cache_t::http_download_path(const std::string& md5, std::uint32_t size) const {
  return temporary_path(md5, size, ".http");
}

std::string file_cache_t::kscp_download_path(const std::string& md5, std::uint32_t size) const {
  return temporary_path(md5, size, ".kscp");
}

void file_cache_t::ensure_root() {
  root_.invalidate();
  if (root_.exists()) {
    if (root_.is_dir()) return;
    runtime::file::remove(root_, true);
  }
  try {
    runtime::directory_t::create(root_.full_path().c_str(), false, true);
  } catch (const std::exception& e) {
    io_error_exception::raise("unable to create file cache directory \"%s\" because of %s", root_.full_path().c_str(),
                              e.what());
  }
}

void file_cache_t::prepare_destination(const std::string& dest) {
  runtime::fs::stat_t st;
  if (runtime::fs::lstat(dest.c_str(), st)) {
    runtime::file_t(runtime::lstr_t(dest)).remove();
  } else {
    runtime::file::create_path_to_file(runtime::lstr_t(dest), 0755);
  }
}

bool file_cache_t::link(const std::string& dest, const std::string& md5, std::uint32_t size, bool check) {
  raw_md5_t raw{};
  const bool raw_ok = raw_md5(md5, raw);
  // Only this object could have put a copy into its own work directory, and it keeps none.
  if (own_ && raw_ok) return link_lent(dest, raw, size, md5);
  const std::string base = make_name(md5, size);
  // Asked once there is something to link: the place of the link, and whether it can be one.
  bool dest_ready = false;
  bool found = false;
  std::optional<bool> can_link;
  for (unsigned n = 0; n <= k_max_copies; ++n) {
    const std::string candidate = copy_name(base, n);
    // Copies are made one after another: past a missing one there are none worth looking for.
    const std::optional<repository::file_digests::identity_t> identity =
        repository::file_digests::identity_t::of(candidate);
    if (!identity) {
      if (n == 0) continue;
      break;
    }
    found = true;
    const runtime::file_t file{runtime::lstr_t(candidate)};
    if (check) {
      const char* problem = nullptr;
      if (identity->size != static_cast<std::int64_t>(size)) {
        problem = "file size";
      } else if (!runtime::lstr_t(repository::file_digests::md5_of(candidate)).ic_eq(runtime::lstr_t(md5))) {
        // The digest of these very bytes when this process has one, else read from them.
        problem = "md5";
      }
      if (problem != nullptr) {
        for (unsigned k = 0; k <= k_max_copies; ++k) {
          const runtime::file_t copy{runtime::lstr_t(copy_name(base, k))};
          if (!copy.exists()) continue;
          runtime::file::remove(copy, true);
          log_line(SS_FILECACHE, msgclass::WARNING, "File \"%s\" has invalid %s and it was deleted",
                   copy.full_path().c_str(), problem);
        }
        return false;
      }
    }
    if (!dest_ready) {
      prepare_destination(dest);
      dest_ready = true;
    }
    if (!can_link) can_link = supports_hard_links(dest) && runtime::is_on_same_fs(dest.c_str(), base.c_str());
    if (!*can_link) continue;
    if (file.create_hardlink(dest)) {
      // The link is the same file: a digest this process holds of it goes along.
      repository::file_digests::linked(*identity, dest);
      return true;
    }
    if (errno != EMLINK) {
      io_error_exception::raise("unable to create hardlink \"%s\" -> \"%s\" because of %s", candidate.c_str(),
                                dest.c_str(), last_error().c_str());
    }
    // This copy has all the links its file system allows: the next copy takes over.
    if (n == k_max_copies) break;
    const std::string next = copy_name(base, n + 1);
    if (runtime::file::exists(next.c_str())) continue;
    try {
      runtime::file::copy(candidate, next, false, false, false, false, false);
    } catch (const std::exception& e) {
      // Another process made the same copy meanwhile: use it.
      if (!runtime::file::exists(next.c_str())) {
        io_error_exception::raise("unable to copy \"%s\" -> \"%s\" because of %s", candidate.c_str(), next.c_str(),
                                  e.what());
      }
    }
  }
  return !found && raw_ok && link_lent(dest, raw, size, md5);
}

std::size_t file_cache_t::first_slot(const raw_md5_t& md5, std::uint32_t size) const noexcept {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8; ++i) word = word << 8 | md5[i];
  word ^= size;
  word *= 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(word >> 32) & (lent_slots_.size() - 1);
}

std::string file_cache_t::lent_path(const lent_t& record) const {
  const std::string& directory = lent_directories_[record.directory];
  std::string path;
  path.reserve(directory.size() + 1 + record.name_length);
  path += directory;
  path += '/';
  path.append(lent_names_, record.name_at, record.name_length);
  return path;
}

file_cache_t::lent_t* file_cache_t::find_lent(const raw_md5_t& md5, std::uint32_t size, const std::string* path) {
  if (lent_slots_.empty()) return nullptr;
  const std::size_t mask = lent_slots_.size() - 1;
  for (std::size_t slot = first_slot(md5, size);; slot = (slot + 1) & mask) {
    const std::uint32_t at = lent_slots_[slot];
    if (at == k_free_slot) return nullptr;
    lent_t& record = lent_[at];
    if (record.name_length == 0 || record.size != size || record.md5 != md5) continue;
    if (path == nullptr || lent_path(record) == *path) return &record;
  }
}

void file_cache_t::forget(lent_t& record) noexcept {
  record.name_length = 0;
  ++lent_forgotten_;
}

void file_cache_t::reserve_lent(std::size_t more) {
  // The slots are made again once they would be more than half full (they are made a quarter to
  // half full), or once most records are forgotten (a commit forgets the files it stored and
  // lends them again from their new place).
  const bool full = (lent_.size() + more) * 2 > lent_slots_.size();
  if (!full && (lent_forgotten_ < 1024 || lent_forgotten_ * 2 < lent_.size())) return;
  // The forgotten records go, in place; the others keep their order, and so the order they
  // were lent in.
  std::size_t kept = 0;
  std::size_t names = 0;
  for (std::size_t at = 0; at < lent_.size(); ++at) {
    lent_t record = lent_[at];
    if (record.name_length == 0) continue;
    // Records and names only move towards the front.
    std::memmove(lent_names_.data() + names, lent_names_.data() + record.name_at, record.name_length);
    record.name_at = static_cast<std::uint32_t>(names);
    names += record.name_length;
    lent_[kept++] = record;
  }
  lent_.resize(kept);
  lent_names_.resize(names);
  lent_forgotten_ = 0;
  std::size_t slots = 64;
  while (slots < (lent_.size() + more) * 2) slots *= 2;
  lent_slots_.assign(slots, k_free_slot);
  for (std::size_t at = 0; at < lent_.size(); ++at) place_lent(at);
}

void file_cache_t::place_lent(std::size_t at) noexcept {
  const std::size_t mask = lent_slots_.size() - 1;
  std::size_t slot = first_slot(lent_[at].md5, lent_[at].size);
  while (lent_slots_[slot] != k_free_slot) slot = (slot + 1) & mask;
  lent_slots_[slot] = static_cast<std::uint32_t>(at);
}

void file_cache_t::add_lent(const std::string& directory, const std::string& name, const raw_md5_t& md5,
                            std::uint32_t size) {
  reserve_lent(1);
  lent_t record{};
  record.md5 = md5;
  record.size = size;
  // A revision's files are lent one after another: mostly the directory is the last one.
  if (lent_directories_.empty() || lent_directories_.back() != directory) {
    const auto [known, added] =
        lent_directory_index_.emplace(directory, static_cast<std::uint32_t>(lent_directories_.size()));
    if (added) lent_directories_.push_back(directory);
    record.directory = known->second;
  } else {
    record.directory = static_cast<std::uint32_t>(lent_directories_.size() - 1);
  }
  record.name_at = static_cast<std::uint32_t>(lent_names_.size());
  record.name_length = static_cast<std::uint32_t>(name.size());
  lent_names_ += name;
  lent_.push_back(record);
  place_lent(lent_.size() - 1);
}

void file_cache_t::lend(const std::string& directory, const std::string& name, const std::string& md5,
                        std::uint32_t size) {
  raw_md5_t raw{};
  if (!raw_md5(md5, raw) || name.empty()) return;
  const std::lock_guard<std::mutex> guard(lent_lock_);
  add_lent(directory, name, raw, size);
}

bool file_cache_t::link_lent(const std::string& dest, const raw_md5_t& md5, std::uint32_t size,
                             const std::string& md5_text) {
  std::string path;
  std::optional<repository::file_digests::identity_t> identity;
  for (;;) {
    {
      const std::lock_guard<std::mutex> guard(lent_lock_);
      const lent_t* found = find_lent(md5, size, nullptr);
      if (found == nullptr) return false;
      path = lent_path(*found);
    }
    // Only the file's own bytes vouch for it: its size, and the digest recorded for its present
    // identity or read from it.
    identity = repository::file_digests::identity_t::of(path);
    bool holds = identity && identity->size == static_cast<std::int64_t>(size);
    if (holds) {
      try {
        holds = runtime::lstr_t(repository::file_digests::md5_of(path)).ic_eq(runtime::lstr_t(md5_text));
      } catch (const std::exception&) {
        holds = false;
      }
    }
    if (holds) break;
    log_line(SS_FILECACHE, msgclass::DEBUG3, "Lent file \"%s\" no longer holds \"%s.%u\"", path.c_str(),
             md5_text.c_str(), size);
    // Forgotten; the next file lent with the content, if any, is tried.
    const std::lock_guard<std::mutex> guard(lent_lock_);
    if (lent_t* record = find_lent(md5, size, &path)) forget(*record);
  }
  prepare_destination(dest);
  if (!supports_hard_links(dest) || !runtime::is_on_same_fs(dest.c_str(), path.c_str())) return false;
  if (!runtime::file_t(runtime::lstr_t(path)).create_hardlink(dest)) return false;
  repository::file_digests::linked(*identity, dest);
  log_line(SS_FILECACHE, msgclass::DEBUG3, "File \"%s\" linked to lent \"%s\"", dest.c_str(), path.c_str());
  return true;
}

void file_cache_t::store(const std::string& path, const std::string& md5, std::uint32_t size) {
  raw_md5_t raw{};
  if (own_ && raw_md5(md5, raw)) {
    auto [directory, file] = split_path(path);
    if (file.empty()) return;
    const std::lock_guard<std::mutex> guard(lent_lock_);
    add_lent(directory, file, raw, size);
    log_line(SS_FILECACHE, msgclass::DEBUG3, "New entry \"%s.%u\" held at \"%s\"", md5.c_str(), size, path.c_str());
    return;
  }
  const runtime::file_t source{runtime::lstr_t(path)};
  const std::string name = make_name(md5, size);
  const auto wide_size = static_cast<unsigned long long>(size);
  // Mostly the content is new to the cache and its directory is there: one link stores it.
  // What stands in the way is looked at when the link fails.
  for (bool prepared = false;;) {
    if (source.create_hardlink(name)) {
      log_line(SS_FILECACHE, msgclass::DEBUG3, "New entry \"%s.%llu\" linked to \"%s\"", md5.c_str(), wide_size,
               path.c_str());
      return;
    }
    const int err = errno;
    // The cache has the content already (another process may just have stored it).
    if (err == EEXIST) return;
    // No link here (another file system, one without hard links, or the file's link limit):
    // a copy.
    if (err == EXDEV || err == EPERM || err == EOPNOTSUPP || err == EMLINK) break;
    if (prepared) {
      io_error_exception::raise("unable to create hardlink \"%s\" -> \"%s\" because of %s", path.c_str(), name.c_str(),
                                last_error().c_str());
    }
    // The file, the cache directory or the directory of the name is missing (or not a directory).
    ensure_root();
    if (!source.exists()) {
      io_error_exception::raise("unable to store file \"%s\" to cache because of %s", path.c_str(),
                                "file does not exist");
    }
    if (runtime::file::exists(name.c_str())) return;
    if (runtime::file::create_path_to_file(runtime::lstr_t(name), 0755) != 0) {
      io_error_exception::raise("unable to create path to file \"%s\" because of %s", name.c_str(),
                                last_error().c_str());
    }
    prepared = true;
  }
  try {
    // The copy is written beside the name and renamed to it only when complete.
    runtime::file::copy(path, name, false, false, false, false, false);
  } catch (const std::exception& e) {
    if (runtime::file::exists(name.c_str())) return;
    io_error_exception::raise("unable to store file \"%s\" to cache because of %s", path.c_str(), e.what());
  }
  log_line(SS_FILECACHE, msgclass::DEBUG3, "New entry \"%s.%llu\" copied from \"%s\"", md5.c_str(), wide_size,
           path.c_str());
}

void file_cache_t::release(const std::string& path, const std::string& md5, std::uint32_t size) {
  raw_md5_t raw{};
  if (own_ && raw_md5(md5, raw)) {
    // Stored here, the file was only noted.
    const std::lock_guard<std::mutex> guard(lent_lock_);
    if (lent_t* record = find_lent(raw, size, &path)) forget(*record);
    return;
  }
  const std::optional<repository::file_digests::identity_t> file = repository::file_digests::identity_t::of(path);
  if (!file) return;
  const std::string base = make_name(md5, size);
  for (unsigned n = 0; n <= k_max_copies; ++n) {
    const std::string copy = copy_name(base, n);
    runtime::fs::stat_t st;
    if (!runtime::fs::lstat(copy.c_str(), st)) {
      if (n == 0) continue;
      return;
    }
    if (st.device != file->device || st.inode != file->inode) continue;
    if (!repository::file_digests::remove_other_link(*file, path, copy)) {
      log_line(SS_FILECACHE, msgclass::WARNING, "Unable to remove file \"%s\" because of %s", copy.c_str(),
               last_error().c_str());
    }
    // A file is linked from one copy at most.
    return;
  }
}

void file_cache_t::store(const std::string& path) {
  const runtime::file_t source{runtime::lstr_t(path)};
  if (!source.exists()) {
    ensure_root();
    io_error_exception::raise("unable to store file \"%s\" to cache because of %s", path.c_str(),
                              "file does not exist");
  }
  store(path, source.md5(), static_cast<std::uint32_t>(source.size()));
}

void file_cache_t::store_mem(runtime::lstr_t data, const std::string& md5) {
  ensure_root();
  const std::string name = make_name(md5, data.length);
  if (runtime::file::exists(name.c_str())) return;
  // Written beside the name and renamed to it only when complete.
  runtime::file_io_t::save(name.c_str(), data, runtime::file_io_t::SAVE_MAKE_PATH);
  log_line(SS_FILECACHE, msgclass::DEBUG3, "New entry %s.%llu from \"%s\"", md5.c_str(),
           static_cast<unsigned long long>(data.length), "<memory>");
  // An own work directory's cache is looked for in what it holds.
  raw_md5_t raw{};
  if (own_ && raw_md5(md5, raw)) {
    auto [directory, file] = split_path(name);
    const std::lock_guard<std::mutex> guard(lent_lock_);
    add_lent(directory, file, raw, data.length);
  }
}

void file_cache_t::store_mem(runtime::lstr_t data) {
  runtime::hash::md5_t digest;
  digest.feed(data);
  store_mem(data, digest.finalize().hex_digest());
}

void file_cache_t::remove(const std::string& md5, std::uint32_t size) {
  if (raw_md5_t raw{}; raw_md5(md5, raw)) {
    const std::lock_guard<std::mutex> guard(lent_lock_);
    while (lent_t* record = find_lent(raw, size, nullptr)) forget(*record);
  }
  ensure_root();
  const runtime::file_t file{runtime::lstr_t(make_name(md5, size))};
  if (!file.exists()) {
    log_line(SS_FILECACHE, msgclass::DEBUG3, "File \"%s\" does not exist", file.full_path().c_str());
  } else if (file.remove()) {
    log_line(SS_FILECACHE, msgclass::DEBUG3, "File \"%s\" removed", file.full_path().c_str());
  } else {
    log_line(SS_FILECACHE, msgclass::WARNING, "Unable to remove file \"%s\" because of %s", file.full_path().c_str(),
             last_error().c_str());
  }
}

void file_cache_t::clear(int seconds, bool if_no_refs) {
  log_line(SS_FILECACHE, msgclass::DEBUG3, "Clear file cache (%d seconds old%s)", seconds,
           if_no_refs ? ", if no refs" : "");
  const long limit = seconds == 0 ? 0 : static_cast<long>(std::time(nullptr)) - seconds;
  std::deque<std::string> queue{root_.full_path()};
  while (!queue.empty()) {
    const runtime::directory_t listing{runtime::lstr_t(queue.front())};
    queue.pop_front();
    for (const runtime::file_t* item : listing.files) {
      if (item->is_dir()) {
        queue.push_back(item->full_path());
      } else if (const std::uint64_t links = if_no_refs ? link_count(*item) : 0; links > 1) {
        log_line(SS_FILECACHE, msgclass::DEBUG3, "File \"%s\" has %lu references, ignoring", item->full_path().c_str(),
                 static_cast<unsigned long>(links));
      } else if (item->atime() > limit) {
        log_line(SS_FILECACHE, msgclass::DEBUG3, "File \"%s\" is not too old, keep it", item->full_path().c_str());
      } else {
        runtime::file::remove(*item, true);
      }
    }
  }
}

void file_cache_t::validate() {
  log_line(SS_FILECACHE, msgclass::DEBUG3, "Validating cache content");
  const runtime::regexp_t file_pattern("^([[:xdigit:]]{32})\\.(\\d+)$", 0);
  const runtime::regexp_t dir_pattern("^[[:xdigit:]]{2}$", 0);
  const std::string& root = root_.full_path();
  auto relative = [&root](const std::string& path) {
    return path.size() > root.size() ? path.substr(root.size() + 1) : path;
  };
  std::deque<std::string> queue{root};
  while (!queue.empty()) {
    const std::string dir = queue.front();
    log_line(SS_FILECACHE, msgclass::TRACE1, "Validating directory \"%s\"", relative(dir).c_str());
    const runtime::directory_t listing{runtime::lstr_t(dir)};
    queue.pop_front();
    bool added = false;
    for (const runtime::file_t* item : listing.files) {
      const std::string& name = item->get_name();
      if (item->is_file()) {
        runtime::regexp_t::captures_t marks;
        if (!file_pattern.match(marks, name.c_str(), static_cast<int>(name.size()), 0)) {
          log_line(SS_FILECACHE, msgclass::WARNING, "Invalid file entry name \"%s\" in \"%s\"", name.c_str(),
                   dir.c_str());
          runtime::file::remove(*item, true);
          continue;
        }
        const runtime::lstr_t digits(name.data() + marks[2].first,
                                     static_cast<std::uint32_t>(marks[2].second - marks[2].first));
        // Longer than any 64-bit number: never the size.
        if (digits.length > 19 || digits.tou64(10) != item->size()) {
          log_line(SS_FILECACHE, msgclass::WARNING, "Invalid file entry size \"%s\" in \"%s\"", name.c_str(),
                   dir.c_str());
          runtime::file::remove(*item, true);
          continue;
        }
        log_line(SS_FILECACHE, msgclass::TRACE1, "Validating file \"%s\"", relative(item->full_path()).c_str());
        bool valid = false;
        try {
          valid = runtime::lstr_t(item->md5()).ic_eq(runtime::lstr_t(name.data(), 32));
        } catch (const std::exception&) {
          // Unreadable: not a file the cache can hand out.
        }
        if (!valid) {
          log_line(SS_FILECACHE, msgclass::WARNING, "Invalid file entry hash \"%s\" in \"%s\"", name.c_str(),
                   dir.c_str());
          runtime::file::remove(*item, true);
        }
      } else if (item->is_dir()) {
        if (dir_pattern.match(name.c_str(), static_cast<int>(name.size()), 0)) {
          queue.push_back(item->full_path());
          added = true;
        } else {
          log_line(SS_FILECACHE, msgclass::WARNING, "Invalid directory entry name \"%s\" in \"%s\"", name.c_str(),
                   dir.c_str());
          runtime::file::remove(*item, true);
        }
      } else {
        log_line(SS_FILECACHE, msgclass::WARNING, "Invalid entry type (not file nor directory) \"%s\" in \"%s\"",
                 name.c_str(), dir.c_str());
        runtime::file::remove(*item, true);
      }
    }
    if (added && queue.size() > 1) std::sort(queue.begin(), queue.end());
  }
}

}  // namespace server

#include "cache/file_digests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "cache/digest_table.h"
#include "utils/raw_files.h"
#include "runtime/fs/memreader.h"
#include "runtime/hash/digest.h"
#include "server/repository/entries/digest_text.h"

namespace server::repository::file_digests {
namespace {

using internals::held_t;
using internals::key_t;
using internals::md5_bytes_t;
using internals::record_t;
using internals::record_table_t;

// A process that runs for long starts afresh past this many records: what goes is read again
// when it is asked for.
constexpr std::size_t k_max_records = std::size_t(1) << 20;

// The first line of a digests file, and the most a digests file may hold (far beyond the
// records of any revision).
constexpr std::string_view k_kept_header = "KST-DIGESTS 1\n";
constexpr off_t k_max_kept_size = off_t(1) << 27;
// A digests file is written this many bytes at a time; a line is never longer than the other.
constexpr std::size_t k_kept_piece = std::size_t(1) << 16;
constexpr std::size_t k_kept_line_max = 5 * 21 + 32 + 1;
// About the length of a line, for the room of a file's records.
constexpr std::size_t k_kept_line_typical = 90;

// How long a save waits at most for the clock to leave the tick of a file's last change.
constexpr int k_tick_wait_ms = 50;

std::atomic<std::uint64_t> g_reads{0};

std::int64_t nanoseconds(const timespec& t) noexcept {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The clock that file times come from, in its ticks.
std::int64_t coarse_now() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return nanoseconds(now);
}

// The same bytes as far as the identity tells, whatever the change time says.
bool same_bytes(const identity_t& a, const identity_t& b) noexcept {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// False unless the text is 32 lower-case hexadecimal digits.
bool md5_bytes(std::string_view text, md5_bytes_t& out) noexcept {
  std::uint32_t upper = 0;
  return digest_bytes(text, out, upper) && upper == 0;
}

key_t key_of(const identity_t& identity) noexcept { return {identity.device, identity.inode}; }

record_t record_of(const identity_t& identity, const md5_bytes_t& md5) noexcept {
  return {key_of(identity), {identity.size, identity.mtime_ns, identity.ctime_ns, md5}};
}

}  // namespace

// The records of one digests file, sorted by key; held by the handles load_kept gives, and
// looked at by the process's records while they live.
class kept_t {
 public:
  explicit kept_t(std::vector<record_t>&& records) : records_(std::move(records)) {
    std::sort(records_.begin(), records_.end(),
              [](const record_t& a, const record_t& b) { return less(a.key, b.key); });
  }
  kept_t(const kept_t&) = delete;
  kept_t& operator=(const kept_t&) = delete;
  ~kept_t();

  const held_t* find(const key_t& key) const noexcept {
    const auto found = std::lower_bound(records_.begin(), records_.end(), key,
                                        [](const record_t& r, const key_t& k) { return less(r.key, k); });
    return found != records_.end() && found->key == key ? &found->held : nullptr;
  }
  const std::vector<record_t>& records() const noexcept { return records_; }

 private:
  static bool less(const key_t& a, const key_t& b) noexcept {
    return a.device != b.device ? a.device < b.device : a.inode < b.inode;
  }

  std::vector<record_t> records_;
};

namespace {

class records_t {
 public:
  std::optional<std::string> find(const identity_t& identity) {
    const key_t key = key_of(identity);
    const std::lock_guard<std::mutex> guard(lock_);
    if (const held_t* found = records_.find(key)) {
      if (found->of(identity)) return digest_hex(found->md5);
      // The file changed, or its inode holds another file now.
      records_.erase(key);
    }
    // The newest digests file that has the file.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (const held_t* held = (*it)->find(key)) {
        if (held->of(identity)) return digest_hex(held->md5);
        break;
      }
    }
    return std::nullopt;
  }

  void put(const identity_t& identity, const std::string& md5) {
    md5_bytes_t bytes;
    if (!md5_bytes(md5, bytes)) return;
    const record_t record = record_of(identity, bytes);
    const std::lock_guard<std::mutex> guard(lock_);
    if (records_.size() >= k_max_records) records_.clear();
    records_.put(record);
  }

  // A digests file's records stand beside the process's own, in the place of those of the
  // same files.
  void add(const kept_t* kept) {
    const std::lock_guard<std::mutex> guard(lock_);
    for (const record_t& record : kept->records()) records_.erase(record.key);
    kept_.push_back(kept);
  }
  void remove(const kept_t* kept) noexcept {
    const std::lock_guard<std::mutex> guard(lock_);
    kept_.erase(std::remove(kept_.begin(), kept_.end(), kept), kept_.end());
  }

 private:
  std::mutex lock_;
  record_table_t records_;
  std::vector<const kept_t*> kept_;
};

records_t& process_records() {
  static records_t instance;
  return instance;
}

}  // namespace

kept_t::~kept_t() { process_records().remove(this); }

std::optional<identity_t> identity_t::of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_t{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::optional<identity_t> identity_t::of(const runtime::fs::stat_t& status) {
  if ((status.mode & S_IFMT) != S_IFREG) return std::nullopt;
  return identity_t{status.device, status.inode, status.size,
                    status.mtime * 1000000000 + static_cast<std::int64_t>(status.mtime_nsec),
                    status.ctime * 1000000000 + static_cast<std::int64_t>(status.ctime_nsec)};
}

std::optional<identity_t> identity_t::of_open(int fd) {
  runtime::fs::stat_t status;
  if (!runtime::fs::fstat(fd, status)) return std::nullopt;
  return of(status);
}

std::string read_md5(const std::string& path, std::optional<identity_t>& identity) {
  g_reads.fetch_add(1, std::memory_order_relaxed);
  identity = identity_t::of(path);
  runtime::hash::md5_t digest;
  std::string md5 = digest.update_from_file(path.c_str()).finalize().hex_digest();
  if (identity && identity != identity_t::of(path)) identity.reset();
  return md5;
}

namespace {

// Reads the file's bytes and records their digest under the identity the file kept throughout.
std::string read_and_record(const std::string& path) {
  std::optional<identity_t> identity;
  std::string md5 = read_md5(path, identity);
  if (identity) process_records().put(*identity, md5);
  return md5;
}

}  // namespace

std::string md5_of(const std::string& path) {
  if (const std::optional<identity_t> now = identity_t::of(path)) {
    if (std::optional<std::string> known = process_records().find(*now)) return std::move(*known);
  }
  return read_and_record(path);
}

std::string md5_of(const std::string& path, const identity_t& listed) {
  if (std::optional<std::string> known = process_records().find(listed)) return std::move(*known);
  return read_and_record(path);
}

void moved(const identity_t& digested, const std::string& path, const std::string& md5) {
  const std::optional<identity_t> now = identity_t::of(path);
  if (now && same_bytes(digested, *now)) process_records().put(*now, md5);
}

void linked(const identity_t& before, const std::string& path) {
  if (const std::optional<std::string> md5 = process_records().find(before)) moved(before, path, *md5);
}

bool remove_other_link(const std::string& path, const std::string& other) {
  if (const std::optional<identity_t> before = identity_t::of(path)) return remove_other_link(*before, path, other);
  return ::unlink(other.c_str()) == 0;
}

bool remove_other_link(const identity_t& before, const std::string& path, const std::string& other) {
  const std::optional<std::string> md5 = process_records().find(before);
  if (::unlink(other.c_str()) != 0) return false;
  if (md5) moved(before, path, *md5);
  return true;
}

std::uint64_t reads() noexcept { return g_reads.load(std::memory_order_relaxed); }

namespace {

// An unsigned decimal field and the blank after it.
template <class T>
bool take_field(const char*& at, const char* end, T& value) {
  const auto [next, error] = std::from_chars(at, end, value);
  if (error != std::errc() || next == end || *next != ' ') return false;
  at = next + 1;
  return true;
}

// One record line of a digests file, without its line feed.
std::optional<record_t> parse_kept(std::string_view line) {
  identity_t i;
  const char* at = line.data();
  const char* const end = at + line.size();
  if (!take_field(at, end, i.device) || !take_field(at, end, i.inode) || !take_field(at, end, i.size) ||
      !take_field(at, end, i.mtime_ns) || !take_field(at, end, i.ctime_ns)) {
    return std::nullopt;
  }
  md5_bytes_t md5;
  if (!md5_bytes(std::string_view(at, static_cast<std::size_t>(end - at)), md5)) return std::nullopt;
  return record_of(i, md5);
}

}  // namespace

sh_kept_t load_kept(const std::string& path) {
  const utils::read_only_file_t opened(path, O_NOFOLLOW);
  if (!opened.is_open()) return nullptr;
  const int fd = opened.fd();
  const std::optional<identity_t> file = identity_t::of_open(fd);
  if (!file || file->size > k_max_kept_size) return nullptr;
  // Read a piece at a time; the records join this process's only once all of them are read.
  std::vector<record_t> kept;
  kept.reserve(static_cast<std::size_t>(file->size) / k_kept_line_typical);
  std::string piece;
  piece.reserve(k_kept_piece + k_kept_line_max);
  off_t offset = 0;
  bool header = false;
  for (;;) {
    const std::size_t carried = piece.size();
    piece.resize(carried + k_kept_piece);
    const ssize_t got = ::pread(fd, piece.data() + carried, k_kept_piece, offset);
    if (got < 0) return nullptr;
    piece.resize(carried + static_cast<std::size_t>(got));
    offset += got;
    std::string_view rest(piece);
    if (!header) {
      if (rest.size() < k_kept_header.size() && got != 0) continue;
      if (!rest.starts_with(k_kept_header)) return nullptr;
      rest.remove_prefix(k_kept_header.size());
      header = true;
    }
    for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      const std::optional<record_t> record = parse_kept(rest.substr(0, end));
      if (!record) return nullptr;
      kept.push_back(*record);
      rest.remove_prefix(end + 1);
    }
    // What is left is the start of a line; at the end of the file it must be nothing.
    if (got == 0) {
      if (!rest.empty()) return nullptr;
      break;
    }
    piece.erase(0, piece.size() - rest.size());
  }
  auto held = std::make_shared<kept_t>(std::move(kept));
  process_records().add(held.get());
  return held;
}

void save_kept(const std::string& path, const std::function<bool(std::string& file)>& next) {
  // A change from now on gets a change time of this tick or a later one, so a record is
  // written only for a file whose last change lies in a tick gone by. The writing first waits
  // for the present tick to end, a tick being a few milliseconds, so that files changed in it
  // (just written, say) can be kept; a file whose change time is later still (a file system
  // may stamp a change finer than the coarse clock, ahead of it) is waited for as it comes,
  // all the waits together bounded.
  int waited = 0;
  const auto wait_past = [&waited](std::int64_t time) {
    std::int64_t now = coarse_now();
    for (; now <= time && waited < k_tick_wait_ms; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      now = coarse_now();
    }
    return now;
  };
  std::int64_t now = wait_past(coarse_now());
  std::string file;
  bool more = true;
  std::string piece(k_kept_header);
  piece.reserve(k_kept_piece);
  bool handed = false;
  const auto field = [&piece](auto value) {
    char digits[24];
    piece.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    piece += ' ';
  };
  runtime::pieces2file(
      runtime::lstr_t(path),
      [&] {
        if (handed) piece.clear();
        handed = true;
        while (more && piece.size() + k_kept_line_max <= k_kept_piece && (more = next(file))) {
          const std::optional<identity_t> identity = identity_t::of(file);
          if (!identity) continue;
          if (identity->ctime_ns >= now) now = wait_past(identity->ctime_ns);
          if (identity->ctime_ns >= now) continue;
          const std::optional<std::string> md5 = process_records().find(*identity);
          if (!md5) continue;
          field(identity->device);
          field(identity->inode);
          field(identity->size);
          field(identity->mtime_ns);
          field(identity->ctime_ns);
          piece += *md5;
          piece += '\n';
        }
        return runtime::lstr_t(piece);
      },
      0);
}

void save_kept(const std::string& path, const std::vector<std::string>& files) {
  std::size_t at = 0;
  save_kept(path, [&](std::string& file) {
    if (at == files.size()) return false;
    file = files[at++];
    return true;
  });
}

}  // namespace server::repository::file_digests

// The reader of symbol layout files. A loaded state is replaced as a whole when the file
// changes or a read error closed it; lookups that hold the old state finish with it.
#include "runtime/symbols/collection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/executable.h"
#include "runtime/fs/file.h"
#include "runtime/exceptions/exception.h"
#include "runtime/fs/file_ops.h"
#include "runtime/hash/digest.h"
#include "runtime/sync/guards.h"
#include "runtime/text/format.h"
#include "win32/last_error.h"

namespace runtime::symbols {

namespace {

using guard_t = runtime::syncers::xlock_guard<runtime::syncers::mutex>;

// Files shorter than this are rejected before any content is read.
constexpr std::uint64_t k_min_length = 44;
// The digest check reads the file in pieces of this many bytes.
constexpr std::size_t k_piece = 8192;
// The last-error code reported both for a read that stops at the end of the file and for one that
// lies past it.
constexpr std::uint32_t k_reached_end_of_file = 38;
// Used when the collection has no name; file_for looks for it in the executable's directory.
const char k_default_name[] = "kstlayout.sym";

// Little-endian decoding: the bytes 01 02 03 04 give 0x04030201.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// first_line and first_symbol point just past the 4-byte count word of each record block.
struct module_entry {
  std::uint32_t first_line = 0;  // offset of the first line record
  std::uint32_t lines = 0;
  std::uint32_t first_symbol = 0;
  std::uint32_t symbols = 0;
};

// Sixteen bytes on disk; file and directory are offsets of length-prefixed strings, not text.
struct line_record {
  std::uint32_t address, file, directory, line;
};

// Eight bytes on disk; name is the offset of a length-prefixed string.
struct symbol_record {
  std::uint32_t address, name;
};

}  // namespace

// One loaded state of the file.
struct data_t {
  explicit data_t(std::string p) : path(std::move(p)) {}
  ~data_t() { close(); }

  // Loads the file: checks, module table. False with the error text set on failure.
  bool load();
  // Makes `entry` the current module, reading its record arrays. Under data_mutex.
  void select(const std::string& name, const module_entry& entry);
  // Reads exactly `count` bytes at `offset`; a read beyond the file's end or a short read
  // appends "unable to read <what> (offset N) because of <reason>" to the error text and,
  // with `close_on_error`, closes the file.
  bool read_at(std::uint64_t offset, void* buffer, std::size_t count, const std::string& what, bool close_on_error);
  // A string: its 16-bit length, then its bytes.
  bool read_string(std::uint64_t offset, std::string& out, const std::string& length_what, const std::string& what,
                   bool close_on_error);
  void append_error(const std::string& text);
  // exchange makes the descriptor close only once even if two threads call close together.
  void close() {
    const int fd = descriptor.exchange(-1);
    if (fd >= 0) runtime::file::close(fd);
  }
  bool open() const { return descriptor.load() >= 0; }

  const std::string path;
  // Atomic because read_at can close it under data_mutex while open() is checked without that
  // lock.
  std::atomic<int> descriptor{-1};
  std::string error = "still not opened";
  std::uint64_t length = 0;
  long mtime = 0;  // modification time and size when loaded
  std::uint64_t file_size = 0;
  std::map<std::string, module_entry> table;

  runtime::syncers::mutex data_mutex;
  // Points at a key inside `table`; std::map nodes do not move, so it stays valid while the table
  // is not rebuilt.
  const std::string* current = nullptr;  // key in `table` of the module whose records are read
  std::vector<line_record> lines;
  std::vector<symbol_record> symbols;
};

void data_t::append_error(const std::string& text) {
  if (!error.empty()) error += "; ";
  error += text;
}

bool data_t::read_at(std::uint64_t offset, void* buffer, std::size_t count, const std::string& what,
                     bool close_on_error) {
  const int fd = descriptor.load();
  if (fd < 0) return false;
  std::size_t done = 0;
  errno = 0;
  win32::set_last_error(0);
  // The order of tests avoids unsigned wrap: length 100, offset 90, count 20 fails since 20 > 10,
  // and an offset past the end never reaches the subtraction.
  if (offset <= length && count <= length - offset) {
    while (done < count) {
      const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
      // An interrupted pread is retried; any other failure leaves errno as the reason.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      // A zero-length read means the file shrank after it was measured.
      if (n == 0) {
        win32::set_last_error(k_reached_end_of_file);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (done == count) return true;
  } else {
    // Outside the file: the same report as a read that stops at the end of the file.
    win32::set_last_error(k_reached_end_of_file);
  }
  const runtime::error_saver_t saver;
  append_error("unable to read " + what + " (offset " + std::to_string(offset) + ") because of " + get_last_error(saver));
  // Closing makes open() false, so the next current() call reloads the file.
  if (close_on_error) close();
  return false;
}

bool data_t::read_string(std::uint64_t offset, std::string& out, const std::string& length_what,
                         const std::string& what, bool close_on_error) {
  unsigned char size[2];
  if (!read_at(offset, size, 2, length_what, close_on_error)) return false;
  // Two-byte little-endian length: bytes 05 00 mean five bytes read from offset + 2, at most
  // 65535.
  out.resize(std::size_t(size[0]) | std::size_t(size[1]) << 8);
  return read_at(offset + 2, out.data(), out.size(), what, close_on_error);
}

bool data_t::load() {
  // A state is loaded only once, right after construction in current().
  table.clear();
  current = nullptr;
  error.clear();

  int fd = -1;
  if (path.empty() || !runtime::file::open(fd, path.c_str(), runtime::file::OF_READONLY, 0)) {
    // An empty path gets a "no such file" reason, since no open was tried.
    if (path.empty()) errno = ENOENT;
    const runtime::error_saver_t saver;
    error = get_last_error(saver);
    return false;
  }
  // Stored before any read, because read_at takes the descriptor from this field.
  descriptor.store(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const runtime::error_saver_t saver;
    error = get_last_error(saver);
    close();
    return false;
  }
  length = static_cast<std::uint64_t>(st.st_size);
  mtime = static_cast<long>(st.st_mtime);
  // Kept apart from length so that current() can compare it with the file's size on disk.
  file_size = length;
  if (length < k_min_length) {
    error = "too short file";
    close();
    return false;
  }

  unsigned char word[4];
  if (!read_at(0, word, 4, "marker", true)) return false;
  if (std::memcmp(word, "Sym1", 4) != 0) {
    error = "invalid marker";
    close();
    return false;
  }
  unsigned char stored[32];
  // The stored digest is the last 32 bytes; everything before it is hashed.
  if (!read_at(length - 32, stored, sizeof(stored), "hash", true)) return false;

  // The digest check: a digest that cannot be computed rejects the file like a wrong one.
  std::string problem;
  try {
    runtime::hash::sha256_t digest;
    std::vector<char> piece(k_piece);
    // For a length of 20000 the hashed part is 19968 bytes, read as 8192, 8192 and 3584.
    for (std::uint64_t at = 0; at < length - 32; at += k_piece) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(k_piece, length - 32 - at));
      if (!read_at(at, piece.data(), n, "content", true)) return false;
      digest.feed(lstr_t(piece.data(), static_cast<std::uint32_t>(n)));
    }
    digest.finalize();
    if (digest.digest_length() != sizeof(stored)) problem = "invalid digest length";
    else if (std::memcmp(digest.raw_digest(), stored, sizeof(stored)) != 0) problem = "invalid digest";
  } catch (const exceptions::impl::exception::shell& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    error = problem;
    close();
    return false;
  }

  // The offset of the module list sits in the four bytes just before the digest.
  if (!read_at(length - 36, word, 4, "modules list offset", true)) return false;
  const std::uint64_t list = le32(word);
  if (list == 0) {
    error = "invalid modules count";
    close();
    return false;
  }
  if (!read_at(list, word, 4, "modules list size", true)) return false;
  const std::uint64_t count = le32(word);
  // Bounded by the file before anything is allocated for it.
  if (count * 12 > length) {
    // This read always fails its bounds test, since its count exceeds the file length, so it never
    // touches the null buffer; it only records the error and closes the file.
    read_at(list + 4, nullptr, static_cast<std::size_t>(count * 12), "modules list", true);
    return false;
  }
  std::vector<unsigned char> entries(static_cast<std::size_t>(count * 12));
  if (!read_at(list + 4, entries.data(), entries.size(), "modules list", true)) return false;

  // Each 12-byte entry holds a name offset, a line block offset and a symbol block offset.
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* e = entries.data() + i * 12;
    std::string name;
    if (!read_string(le32(e), name, "module name length", "module name", true)) return false;
    module_entry entry;
    const std::uint32_t line_block = le32(e + 4), symbol_block = le32(e + 8);
    if (!read_at(line_block, word, 4, "module '" + name + "' lines number", true)) return false;
    entry.lines = le32(word);
    if (!read_at(symbol_block, word, 4, "module '" + name + "' symbols number", true)) return false;
    entry.symbols = le32(word);
    entry.first_line = line_block + 4;
    entry.first_symbol = symbol_block + 4;
    table.emplace(std::move(name), entry);  // the first entry of a name wins
  }
  return true;
}

void data_t::select(const std::string& name, const module_entry& entry) {
  if (current != nullptr && *current == name) return;
  // The stored pointer lets the cheap name comparison above skip rereading the same module.
  current = &table.find(name)->first;
  lines.clear();
  symbols.clear();

  auto read_records = [&](std::uint32_t first, std::uint32_t count, std::size_t size, const char* kind, auto& out) {
    const std::uint64_t bytes = std::uint64_t(count) * size;
    const std::string what = "module " + name + " " + kind;
    // The null-buffer read only records the error; with close_on_error false the file stays open
    // and the array stays empty.
    if (bytes > length) {  // bounded before the allocation
      read_at(first, nullptr, static_cast<std::size_t>(bytes), what, false);
      return;
    }
    std::vector<unsigned char> raw(static_cast<std::size_t>(bytes));
    if (!read_at(first, raw.data(), raw.size(), what, false)) return;
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned char* r = raw.data() + i * size;
      if constexpr (std::is_same_v<std::decay_t<decltype(out)>, std::vector<line_record>>)
        out[i] = line_record{le32(r), le32(r + 4), le32(r + 8), le32(r + 12)};
      else
        out[i] = symbol_record{le32(r), le32(r + 4)};
    }
  };
  read_records(entry.first_line, entry.lines, 16, "lines", lines);
  read_records(entry.first_symbol, entry.symbols, 8, "symbols", symbols);
}

class collection::impl {
 public:
  explicit impl(const std::string& name) : file_(file_for(name)), path_(file_.full_path()) {
    // A named file, or a found executable directory, keeps the path built by file_for.
    if (!name.empty() || !platform_impl::executable_directory().empty()) return;
    path_.clear();  // no executable directory: never fall back to the current one
  }

  // Brings the state up to date and hands out a handle of it.
  std::shared_ptr<data_t> current() {
    // Every call checks for a changed file, so every query sees a freshly loaded state when the
    // file is replaced.
    const guard_t lock(mutex_);
    // A state closed by a read error or a failed load is retried on each call.
    bool reload = !state_ || !state_->open();
    if (!reload) {
      file_.invalidate();
      // The modification time and size are compared with those recorded when the state was loaded.
      reload = file_.mtime() != state_->mtime || file_.size() != state_->file_size;
    }
    if (reload) {
      // The old state is not modified; callers that hold it keep using it until they let go.
      auto fresh = std::make_shared<data_t>(path_);
      fresh->load();
      state_ = std::move(fresh);
    }
    return state_;
  }

  const std::string& path() const { return path_; }

 private:
  static runtime::file_t file_for(const std::string& name) {
    if (!name.empty()) return runtime::file_t(lstr_t(name));
    return runtime::file_t(lstr_t(k_default_name), lstr_t(platform_impl::executable_directory()));
  }

  runtime::syncers::mutex mutex_;
  std::shared_ptr<data_t> state_;
  runtime::file_t file_;
  std::string path_;
};

collection::~collection() {
  delete impl_.load();
  delete name_;
}

collection::impl& collection::get() {
  // Lazy creation without a lock: each thread racing here builds an impl, one compare-exchange
  // wins, the others delete theirs.
  impl* existing = impl_.load(std::memory_order_acquire);
  if (existing != nullptr) return *existing;
  auto* fresh = new impl(name_ ? *name_ : std::string());
  if (impl_.compare_exchange_strong(existing, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread won the race
  return *existing;
}

const std::string& collection::path() { return get().path(); }

bool collection::ok() { return get().current()->open(); }

std::string collection::error() {
  const auto state = get().current();
  // Locked because read_at appends to the error text under data_mutex.
  const guard_t lock(state->data_mutex);
  return state->error;
}

unsigned collection::modules() { return static_cast<unsigned>(get().current()->table.size()); }

// The length is cut to 32 bits.
std::uint32_t collection::size() { return static_cast<std::uint32_t>(get().current()->length); }

plocation_t collection::locate(const void* address, const char* module, const void* base) {
  const auto state = get().current();
  if (module == nullptr || *module == '\0') return nullptr;
  // The table is read without data_mutex: it is written only by load, before the state is handed
  // out.
  const auto found = state->table.find(module);
  if (found == state->table.end()) return nullptr;

  const guard_t lock(state->data_mutex);
  if (!state->open()) return nullptr;
  state->select(found->first, found->second);
  // Record addresses are relative to the module base.
  const std::uint64_t r = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(base);
  auto location = std::make_unique<location_t>();

  // Source lines: the records at the greatest address below the first one above r; none
  // before the first record or at or beyond the last.
  const auto& lines = state->lines;
  // With line addresses 10, 10, 20, 30: r 25 gives the record at 20; r 12 gives both records at
  // 10; r 5 and r 35 give none.
  const auto line_after =
      std::upper_bound(lines.begin(), lines.end(), r, [](std::uint64_t v, const line_record& l) { return v < l.address; });
  if (line_after != lines.begin() && line_after != lines.end()) {
    const std::uint32_t at = std::prev(line_after)->address;
    auto it = std::lower_bound(lines.begin(), line_after, at, [](const line_record& l, std::uint32_t v) { return l.address < v; });
    for (; it != line_after; ++it) {
      std::string file, directory;
      // A failing string read closes the file, so the lines gathered so far are returned and the
      // next call reloads.
      if (!state->read_string(it->file, file, "file name length", "file name", true) ||
          !state->read_string(it->directory, directory, "directory name length", "directory name", true))
        break;
      location->lines.push_back(location_t::line_t{directory + "/" + file, it->address, it->line});
    }
  }

  // Symbols: every record at the greatest address at or below r.
  const auto& symbols = state->symbols;
  // Unlike lines, an r past the last symbol still matches the last symbol's address.
  const auto symbol_after = std::upper_bound(symbols.begin(), symbols.end(), r,
                                             [](std::uint64_t v, const symbol_record& s) { return v < s.address; });
  if (symbol_after != symbols.begin()) {
    const std::uint32_t at = std::prev(symbol_after)->address;
    auto it = std::lower_bound(symbols.begin(), symbol_after, at,
                               [](const symbol_record& s, std::uint32_t v) { return s.address < v; });
    for (; it != symbol_after; ++it) {
      std::string name;
      if (!state->read_string(it->name, name, "symbol length", "symbol", true)) break;
      location->symbols.push_back(location_t::symbol_t{std::move(name), it->address});
    }
  }

  // A location with neither lines nor symbols is reported as no location.
  if (location->lines.empty() && location->symbols.empty()) return nullptr;
  return location;
}

void collection::enum_modules(const module_fn& fn) {
  const auto state = get().current();
  // Takes no data lock: only the table fields written by load are read.
  for (const auto& [name, entry] : state->table) fn(name, entry.first_line, entry.lines, entry.first_symbol, entry.symbols);
}

void collection::enum_lines(const line_fn& fn, const char* module) {
  const auto state = get().current();
  struct item_t {
    std::uint32_t address;
    std::string directory, file;
    unsigned line;
  };
  for (const auto& [name, entry] : state->table) {
    if (module != nullptr && name != module) continue;
    // Strings are read under the lock, into a list, before any callback runs.
    std::vector<item_t> items;
    {
      const guard_t lock(state->data_mutex);
      // A state closed by an earlier read error ends the whole enumeration.
      if (!state->open()) return;
      state->select(name, entry);
      for (const line_record& l : state->lines) {
        item_t item{l.address, {}, {}, l.line};
        // A record whose strings cannot be read is skipped, and with close_on_error false the rest
        // still are read.
        if (state->read_string(l.file, item.file, "file name length", "file name", false) &&
            state->read_string(l.directory, item.directory, "directory name length", "directory name", false))
          items.push_back(std::move(item));
      }
    }
    // The callback runs without the lock, so that it may query the collection itself.
    for (const item_t& item : items)
      fn(reinterpret_cast<const void*>(std::uintptr_t(item.address)), item.directory, item.file, item.line, name);
  }
}

void collection::enum_symbols(const symbol_fn& fn, const char* module) {
  const auto state = get().current();
  for (const auto& [name, entry] : state->table) {
    if (module != nullptr && name != module) continue;
    std::vector<std::pair<std::uint32_t, std::string>> items;
    {
      const guard_t lock(state->data_mutex);
      if (!state->open()) return;
      state->select(name, entry);
      for (const symbol_record& s : state->symbols) {
        std::string text;
        // Unlike enum_lines, the first unreadable name stops this module's list.
        if (!state->read_string(s.name, text, "symbol name length", "symbol name", false)) break;
        items.emplace_back(s.address, std::move(text));
      }
    }
    for (const auto& [address, text] : items) fn(reinterpret_cast<const void*>(std::uintptr_t(address)), text, name);
  }
}

// A null name makes the collection use the default file next to the executable.
constinit collection g_symbols(nullptr);

}  // namespace runtime::symbols

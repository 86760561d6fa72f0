#include "logging/file_logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "fs/sys.h"
#include "init/tunables_internal.h"
#include "logging/dispatch.h"
#include "logging/registry.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/platform/platform.h"
#include "runtime/process/sysids.h"
#include "runtime/thread/thread_group.h"
#include "runtime/text/format.h"
#include "runtime/time/time_texts.h"
#include "runtime/time/timers.h"
#include "time/units.h"

namespace runtime::logging {

namespace impl {

namespace fs_ops = runtime::file;

namespace {

lstr_t g_application("Kestrel");

constexpr std::uint64_t k_mebibyte = 1048576;
constexpr std::uint64_t k_ticks_per_minute = 6000000000ULL;
constexpr std::size_t k_copy_block = 16384;
constexpr std::size_t k_stamp_scan = 1048576;

using exceptions_namespace::logger_create_exception;

std::string error_text() {
  const error_saver_t saved;
  return get_last_error(saved);
}

// The latest schedule of a time rotation: the local offset of that time (less than a day
// either way) still gives a time that a timestamp holds.
constexpr std::int64_t k_latest_schedule = INT64_MAX - time_detail::k_ticks_per_day;

// Leading decimal digits of `text` (taken off it) into `value`; `fallback` without digits, 1
// for 0. `digits` receives the digits; false when they exceed 64 bits.
bool take_count(lstr_t& text, std::uint64_t fallback, std::uint64_t& value, lstr_t& digits) {
  std::uint32_t n = 0;
  bool fits = true;
  value = 0;
  for (; n < text.length && text.data[n] >= '0' && text.data[n] <= '9'; ++n)
    fits = fits && !__builtin_mul_overflow(value, 10u, &value) &&
           !__builtin_add_overflow(value, static_cast<unsigned>(text.data[n] - '0'), &value);
  digits = lstr_t(text.data, n);
  text = lstr_t(text.data + n, text.length - n);
  if (n == 0) value = fallback;
  if (value == 0) value = 1;
  return fits;
}

// A number of a rotation specification that the logger cannot hold.
[[noreturn]] void too_large(const lstr_t& digits, const char* part_name, const lstr_t& part, const lstr_t& whole) {
  logger_create_exception::raise("too large number \"%.*s\" in %s part \"%.*s\" of rotation \"%.*s\"",
                                 static_cast<int>(digits.length), digits.data, part_name, static_cast<int>(part.length),
                                 part.data, static_cast<int>(whole.length), whole.data);
}

// A rotation notice and an error line of the logging code with the same text. The notice is
// queued first: whoever sees the line can count on the notice.
void report(std::string&& text, const localtime_t& time) {
  utils::rotate_error(std::string(text));
  internal_error(std::move(text), time);
}

void report(std::string&& text) { report(std::move(text), localtime_t()); }

// Signals the event when the last copy goes: the rotation that made it and the compression
// it started have both finished.
struct completion {
  ~completion() {
    if (event) event->signal();
  }
  std::shared_ptr<syncers::event> event;  // none while the previous compression may still run
};

// The numbers a log file's descriptor takes lie at the top of the process's descriptor limit (of
// at most the first k_descriptor_top numbers, so that a huge limit costs no huge descriptor
// table): `open` hands out the lowest free number, so a number that other code closes twice, or
// the descriptors that a daemonizing routine closes and then opens again, are never this log's.
constexpr rlim_t k_descriptor_top = 4096;
constexpr rlim_t k_descriptor_range = 64;

// `d`, or a duplicate of it above the numbers `open` hands out, which takes its place (close on
// exec, as `d`); `d` where no number there is free.
int above_open_range(int d) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return d;
  const rlim_t top = std::min(limit.rlim_cur, k_descriptor_top);
  const rlim_t range = std::max<rlim_t>(1, std::min(top / 8, k_descriptor_range));
  if (top <= range || top - range <= static_cast<rlim_t>(d)) return d;
  const int high = ::fcntl(d, F_DUPFD_CLOEXEC, static_cast<int>(top - range));
  if (high < 0) return d;
  fs_ops::close(d);
  return high;
}

// The name a compressed file is written under until it is whole.
std::string partial_name(const std::string& target) { return target + ".tmp"; }

// Removes `name`; one that is gone already counts as removed.
bool remove_file(const std::string& name) { return ::unlink(name.c_str()) == 0 || errno == ENOENT; }

// Compresses `source` into `target` with gzip level 9, through a temporary file beside it that
// gets the target's name once it is whole and synced; removes the source when all went well,
// else the temporary file. Returns the failures to report: they go out once the compression
// counts as finished, since a report may make this very logger rotate, and a rotation waits for
// the compression to finish. `plain_left` is set when the source stays beside its compressed
// form.
std::vector<std::string> compress(const std::string& source, const std::string& target, std::atomic<bool>& plain_left) {
  std::vector<std::string> failures;
  // Taken before anything is opened: failing, it leaves no descriptor and no target behind.
  const std::unique_ptr<char[]> block(new char[k_copy_block]);
  const std::string partial = partial_name(target);
  int in = -1;
  if (!fs_ops::open(in, source.c_str(), fs_ops::OF_READONLY, 0)) {
    failures.push_back(d_format("Unable to open file \"%s\" because of %s", source.c_str(), error_text().c_str()));
    return failures;
  }
  int out = -1;
  const int create = fs_ops::OF_CREATE | fs_ops::OF_EXCLUSIVE | fs_ops::OF_READWRITE;
  if (!fs_ops::open(out, partial.c_str(), create, 0640) &&
      (errno != EEXIST || !remove_file(partial) || !fs_ops::open(out, partial.c_str(), create, 0640))) {
    failures.push_back(d_format("Unable to create file \"%s\" because of %s", target.c_str(), error_text().c_str()));
    fs_ops::close(in);
    return failures;
  }
  // The stream closes a descriptor of its own: this one stays to sync the file.
  const int stream_descriptor = ::dup(out);
  gzFile gz = stream_descriptor < 0 ? nullptr : gzdopen(stream_descriptor, "wb9");
  if (gz == nullptr) {
    failures.push_back(d_format("Unable to create compressed file \"%s\"", target.c_str()));
    if (stream_descriptor >= 0) fs_ops::close(stream_descriptor);
    fs_ops::close(out);
    fs_ops::close(in);
    remove_file(partial);
    return failures;
  }
  bool failed = false;
  for (;;) {
    const int n = fs_ops::read(in, block.get(), static_cast<int>(k_copy_block));
    if (n == 0) break;
    if (n < 0) {
      failures.push_back(d_format("File \"%s\" written partially because of unable to read file \"%s\" because of %s",
                                  target.c_str(), source.c_str(), error_text().c_str()));
      failed = true;
      break;
    }
    for (int done = 0; done < n && !failed;) {
      const int taken = gzwrite(gz, block.get() + done, static_cast<unsigned>(n - done));
      if (taken < 1) {
        int zerr = 0;
        std::string why = gzerror(gz, &zerr);
        if (zerr == Z_ERRNO) why += " (" + error_text() + ")";
        failures.push_back(d_format("Unable to write into file \"%s\" because of %s", target.c_str(), why.c_str()));
        failed = true;
      }
      done += taken;
    }
    if (failed) break;
  }
  fs_ops::close(in);
  if (const int rc = gzclose(gz); rc != Z_OK) {
    if (!failed) {
      const std::string why = rc == Z_ERRNO ? error_text() : std::string(zError(rc));
      failures.push_back(d_format("Unable to close compressed file \"%s\" because of %s", target.c_str(), why.c_str()));
    }
    failed = true;
  }
  if (!failed && ::fsync(out) != 0) {
    failures.push_back(d_format("Unable to write into file \"%s\" because of %s", target.c_str(), error_text().c_str()));
    failed = true;
  }
  fs_ops::close(out);
  if (!failed && ::rename(partial.c_str(), target.c_str()) != 0) {
    failures.push_back(d_format("Unable to rename \"%s\" to \"%s\" because of %s", partial.c_str(), target.c_str(),
                                error_text().c_str()));
    failed = true;
  }
  const std::string& doomed = failed ? partial : source;
  if (!remove_file(doomed)) {
    failures.push_back(d_format("Unable to remove file \"%s\" because of %s", doomed.c_str(), error_text().c_str()));
    if (!failed) plain_left = true;
  }
  return failures;
}

// The file is a gzip stream that reads to its end.
bool gzip_complete(const std::string& name) {
  const std::unique_ptr<char[]> block(new char[k_copy_block]);
  int d = -1;
  if (!fs_ops::open(d, name.c_str(), fs_ops::OF_READONLY, 0)) return false;
  unsigned char magic[2] = {0, 0};
  // Anything but gzip would be read as it stands.
  if (fs_ops::read(d, magic, 2) != 2 || magic[0] != 0x1f || magic[1] != 0x8b || fs_ops::seek(d, 0, 0) != 0) {
    fs_ops::close(d);
    return false;
  }
  gzFile gz = gzdopen(d, "rb");
  if (gz == nullptr) {
    fs_ops::close(d);
    return false;
  }
  int n = 0;
  while ((n = gzread(gz, block.get(), static_cast<unsigned>(k_copy_block))) > 0) {
  }
  return gzclose(gz) == Z_OK && n == 0;
}

// The local time of the first time stamp ("20210331.142507.09") in the first mebibyte of the
// file; false when there is none.
bool first_stamp(int descriptor, timestamp_t& local) {
  std::string head(k_stamp_scan, '\0');
  const ssize_t n = ::pread(descriptor, head.data(), head.size(), 0);
  if (n <= 0) return false;
  lstr_t rest(head.data(), static_cast<std::uint32_t>(n));
  while (rest.length != 0) {
    const lstr_t word = rest.word(consts::lstr_WS, false);
    if (word.length != 18 || word.data[8] != '.' || word.data[15] != '.') continue;
    int digits[16];
    int count = 0;
    bool all_digits = true;
    for (std::uint32_t i = 0; i < 18 && all_digits; ++i) {
      if (i == 8 || i == 15) continue;
      const char c = word.data[i];
      all_digits = c >= '0' && c <= '9';
      digits[count++] = c - '0';
    }
    if (!all_digits) continue;
    auto number = [&](int from, int width) {
      int v = 0;
      for (int i = 0; i < width; ++i) v = v * 10 + digits[from + i];
      return v;
    };
    const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
    const int hour = number(8, 2), minute = number(10, 2), second = number(12, 2), hundredths = number(14, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) continue;
    // A date after the last day a timestamp holds is no stamp.
    if (time_detail::calendar_days(year, month, day) >= INT64_MAX / time_detail::k_ticks_per_day - 1) continue;
    local = timestamp_t::from_ticks(time_detail::calendar_ticks(year, month, day, hour, minute, second) +
                                    static_cast<std::int64_t>(hundredths) * 1000000);
    return true;
  }
  return false;
}

localtime_t never() { return localtime_t(timestamp_t::infinite(), timegap_t()); }

}  // namespace

file::file(const char* levels, const char* path, const char* rotation, const char* header)
    : fd(levels, -1, true, true),
      finished_(std::make_shared<syncers::event>(false, false)),
      compression_tid_(std::make_shared<std::atomic<unsigned long>>(0)),
      plain_left_(std::make_shared<std::atomic<bool>>(false)),
      path_(file_t(lstr_t(path)).full_path()),
      header_(header != nullptr ? header : ""),
      schedule_(never()) {
  parse_rotation(rotation);

  const char* name = path_.c_str();
  for (std::size_t i = path_.size(); i-- > 0;) {
    const char c = name[i];
    if (c == '/' || c == '\\' || c == ':') break;
    if (c == '.') {
      extension_position_ = static_cast<std::uint32_t>(i);
      break;
    }
  }
  unsigned width = 1;
  for (std::uint32_t last = file_count_ - 1; last >= 10; last /= 10) ++width;
  number_format_ = ".%." + std::to_string(width) + "u";

  open(false);
  remove_partial_compression();
  finished_->signal();
}

file::~file() {
  close_descriptor();
  // The compression thread may itself hold the last reference of this logger while it logs.
  file::finish();
}

sh_logger file::create(const char* levels, const char* path, const char* rotation, const char* header) {
  return std::make_shared<file>(levels, path, rotation, header);
}

void file::parse_rotation(const char* rotation) {
  if (rotation == nullptr) {
    limit_ = size_count_ * k_mebibyte;
    return;
  }
  const lstr_t whole(rotation);
  if (whole.ic_eq("NONE")) return;
  lstr_t rest = whole;
  const lstr_t before_comma = rest.word(',', true);
  lstr_t limit_part = whole;
  if (before_comma.data != nullptr) {
    limit_part = before_comma;
    if (rest.length != 0) {
      lstr_t files = before_comma;
      std::uint64_t count = 0;
      lstr_t digits;
      if (!take_count(files, 10, count, digits) || count > UINT32_MAX)
        too_large(digits, "file number", before_comma, whole);
      file_count_ = static_cast<std::uint32_t>(count);
      if (files.ic_eq("p")) {
        compressed_ = false;
      } else if (files.length != 0 && !files.ic_eq("z")) {
        logger_create_exception::raise("invalid suffix \"%.*s\" in file number part \"%.*s\" of rotation \"%.*s\"",
                                       static_cast<int>(files.length), files.data,
                                       static_cast<int>(before_comma.length), before_comma.data,
                                       static_cast<int>(whole.length), whole.data);
      }
      limit_part = rest;
    }
  }
  lstr_t unit = limit_part;
  std::uint64_t count = 0;
  lstr_t digits;
  const bool fits = take_count(unit, 100, count, digits);
  struct period_unit {
    const char* letter;
    const char* name;
    std::uint64_t ticks;
  };
  static constexpr period_unit k_periods[] = {{"i", "minute", k_ticks_per_minute},
                                              {"h", "hour", 60 * k_ticks_per_minute},
                                              {"d", "day", 24 * 60 * k_ticks_per_minute},
                                              {"w", "week", 7 * 24 * 60 * k_ticks_per_minute}};
  static constexpr std::pair<const char*, std::uint64_t> k_sizes[] = {{"", k_mebibyte}, {"m", k_mebibyte},
                                                                       {"k", 1024}, {"g", 1024 * k_mebibyte}};
  for (const auto& [letter, bytes] : k_sizes) {
    if (!unit.ic_eq(letter)) continue;
    if (!fits || count > UINT64_MAX / bytes) too_large(digits, "limit", limit_part, whole);
    size_count_ = count;
    size_unit_ = *letter != '\0' ? letter : "m";
    limit_ = count * bytes;
    if (limit_ < k_mebibyte) limit_ = k_mebibyte;
    return;
  }
  for (const period_unit& p : k_periods) {
    if (!unit.ic_eq(p.letter)) continue;
    // The schedule counts in signed ticks.
    if (!fits || count > UINT32_MAX || count > INT64_MAX / p.ticks) too_large(digits, "limit", limit_part, whole);
    period_count_ = static_cast<std::uint32_t>(count);
    period_unit_ = p.name;
    period_ = count * p.ticks;
    next_rotation(localtime_t().local());  // a period that cannot be scheduled from now is refused here
    return;
  }
  logger_create_exception::raise("invalid suffix \"%.*s\" in limit part \"%.*s\" of rotation \"%.*s\"",
                                 static_cast<int>(unit.length), unit.data, static_cast<int>(limit_part.length),
                                 limit_part.data, static_cast<int>(whole.length), whole.data);
}

std::string file::rotated_name(unsigned i, bool gz) const {
  char number[16];
  const int n = std::snprintf(number, sizeof number, number_format_.c_str(), i);
  std::string name = path_;
  if (extension_position_ == 0) {
    name.append(number, static_cast<std::size_t>(n));
  } else {
    name.insert(extension_position_, number, static_cast<std::size_t>(n));
  }
  if (gz) name += ".gz";
  return name;
}

std::string file::describe() {
  std::string text = "file://" + path_ + ":f=" + std::to_string(file_count_) + ":c=" + (compressed_ ? "y" : "n");
  if (limit_ != 0) text += ":s=" + std::to_string(size_count_) + size_unit_;
  if (period_ != 0) text += ":t=" + std::to_string(period_count_) + period_unit_.substr(0, 1);
  return text;
}

void file::close_descriptor() noexcept {
  if (holds_own_descriptor()) fs_ops::close(descriptor_);
  descriptor_ = -1;
}

void file::write_direct(std::string&& text, const localtime_t& time) {
  param record(std::move(text), 0, g_logger_info_code, time);
  write_line(record);
}

bool file::holds_own_descriptor() noexcept {
  if (descriptor_ < 0) return false;
  struct stat st {};
  // A look that fails otherwise (a stale handle, an I/O error, a time-out) says nothing of the
  // number: it is still this logger's, written on while writes work and closed when let go.
  if (::fstat(descriptor_, &st) == 0 ? st.st_dev == device_ && st.st_ino == inode_ : errno != EBADF) return true;
  // Closed behind this logger's back, or handed to another file since: whoever owns the number
  // now closes it.
  descriptor_ = -1;
  return false;
}

bool file::reopen(bool lost, const localtime_t& time) {
  try {
    open(false);
    if (lost) {
      write_direct("Log file was suddenly lost (removed outside software?) and re-created", localtime_t());
      // The file a rotation under way was to move went with it: it counts as moved.
      stage_ = stage_t::idle;
    }
    return true;
  } catch (const std::exception& e) {
    internal_error("Unable to re-create logfile because of " + exceptions::impl::what(e), time);
  }
  return false;
}

void file::open(bool truncate) {
  const char* path = path_.c_str();
  struct stat st {};
  if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode))
    logger_create_exception::raise("unable to use directory \"%s\" as log file", path);
  if (fs_ops::create_path_to_file(lstr_t(path_), 0755) != 0) {
    const std::string why = error_text();
    const std::size_t slash = path_.find_last_of('/');
    const std::string directory = slash == std::string::npos ? std::string() : path_.substr(0, slash);
    exceptions_namespace::creat_io_error_exception::raise(
        "unable to create file \"%s\" because of unable to create directory \"%s\" because of %s", path,
        directory.c_str(), why.c_str());
  }
  int d = -1;
  const int flags = fs_ops::OF_CREATE | fs_ops::OF_READWRITE | (truncate ? fs_ops::OF_TRUNCATE : 0);
  if (!fs_ops::open(d, path, flags, 0640))
    logger_create_exception::raise("unable to open file \"%s\" because of %s", path, error_text().c_str());
  d = above_open_range(d);
  struct closer {
    int& d;
    ~closer() {
      if (d >= 0) fs_ops::close(d);
    }
  } close_on_error{d};
  if (::fstat(d, &st) != 0)
    logger_create_exception::raise("unable to get file \"%s\" information because of %s", path, error_text().c_str());
  const bool regular = S_ISREG(st.st_mode);
  std::uint64_t size = 0;
  localtime_t schedule = schedule_;
  if (regular) {
    if (period_ != 0) schedule = compute_schedule(d, truncate);
    size = fs_ops::seek(d, 0, 2);
    if (size == ~std::uint64_t(0))
      logger_create_exception::raise("unable to seek file \"%s\" to end position because of %s", path,
                                     error_text().c_str());
  } else if (S_ISDIR(st.st_mode)) {
    logger_create_exception::raise("unable to use directory \"%s\" as log file", path);
  }
  // The file written so far is let go only now that this one is open.
  close_descriptor();
  descriptor_ = d;
  d = -1;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  regular_ = regular;
  size_ = size;
  schedule_ = schedule;
  check_due_ = retry_after();
  errors_ = 0;
  try {
    write_headers();
  } catch (...) {
    // The file is open all the same; a header line that cannot be made is left out.
  }
}

void file::write_headers() {
  if (!header_.empty()) {
    write_direct(std::string(header_), localtime_t());
  } else {
    std::string first = std::string("Logfile was ") + (size_ == 0 ? "created" : "opened") + " by ";
    first.append(g_application.data, g_application.length);
    first += " Version master Build 12.00.11.202103310 (";
    first += platform_t::description();
    first += ")";
    write_direct(std::move(first), localtime_t());
  }
  std::string rotation;
  if (limit_ != 0 || period_ != 0) {
    rotation = "Keep " + std::to_string(file_count_) + " old " + (compressed_ ? "compressed" : "plain") + " file" +
               (file_count_ == 1 ? "" : "s") + " based on ";
    if (period_ == 0) {
      rotation += kilobytes(limit_, false) + "B size limit";
    } else {
      rotation += std::to_string(period_count_) + " " + period_unit_ + (period_count_ == 1 ? "" : "s") +
                  " time limit (scheduled at " + schedule_.toReadableString(true) + ")";
    }
  } else {
    rotation = "Disable log rotation";
  }
  write_direct(std::move(rotation), localtime_t());
}

timestamp_t file::next_rotation(const timestamp_t& start) const {
  const auto period = static_cast<std::int64_t>(period_);  // parse_rotation keeps it within 63 bits
  std::int64_t after = 0;
  if (__builtin_add_overflow(start.ticks(), period, &after) || after - after % period > k_latest_schedule) {
    logger_create_exception::raise("unable to schedule rotation after %u %s%s because of time out of range",
                                   period_count_, period_unit_.c_str(), period_count_ == 1 ? "" : "s");
  }
  return timestamp_t::from_ticks(after - after % period);
}

localtime_t file::compute_schedule(int descriptor, bool truncated) const {
  const localtime_t now;
  timestamp_t start = now.local();
  if (!truncated) first_stamp(descriptor, start);
  const timestamp_t next = next_rotation(start);
  // The instant at which the local clock shows `next`: the offset of that time, not of now.
  const localtime_t guess(next + now.offset, timegap_t::infinite());
  return localtime_t(next + guess.offset, timegap_t::infinite());
}

std::uint64_t file::retry_after() {
  const timegap_t gap = tunables::log_recreate_gap;
  const std::uint64_t ticks = gap.ticks != 0 ? static_cast<std::uint64_t>(gap.ticks) : 500000000ULL;
  std::uint64_t due = 0;
  if (__builtin_mul_overflow(ticks, 10u, &due) || __builtin_add_overflow(due, timers::steady(), &due)) return UINT64_MAX;
  return due;
}

bool file::rotation_due(const localtime_t& time, std::uint64_t now) const noexcept {
  // A rotation that could not go ahead waits for its next try.
  if (now <= retry_due_) return false;
  if (stage_ != stage_t::idle) return true;
  if (period_ != 0) return time.utc >= schedule_.utc;
  return limit_ != 0 && size_ >= limit_;
}

bool file::live_file_lost() const {
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) return errno == ENOENT || errno == ENOTDIR;
  return named.st_dev != device_ || named.st_ino != inode_;
}

bool file::check_existence(const localtime_t& time) {
  check_due_ = retry_after();
  if (plain_left_->exchange(false)) {
    // Old file 1 as its compression left it, unless a rotation moved it on since: the plain
    // form goes once the compressed one is there.
    const std::string plain = rotated_name(1, false);
    if (::access(rotated_name(1, true).c_str(), F_OK) == 0 && !remove_file(plain)) *plain_left_ = true;
  }
  // A gap of 0 leaves a vanished file alone; while a rotation waits to open the new file, its
  // tries stand in for the check: where the live file has moved, its name holds no file of
  // this logger. A look at the path that fails otherwise than for a missing name (an outage of a
  // network file system) says nothing of the file: the descriptor held is written on.
  const bool lost = tunables::log_recreate_gap.ticks != 0 && stage_ != stage_t::opening &&
                    ::access(path_.c_str(), F_OK) != 0 && (errno == ENOENT || errno == ENOTDIR);
  // Without a descriptor of its own (one that is not is let go, also where the file was lost),
  // or lost: opened anew, which lets it write (and count its errors) anew. The tries of a
  // rotation that waits to open the new file do that themselves.
  if ((!holds_own_descriptor() && stage_ != stage_t::opening) || lost) {
    reopen(lost, time);
    return false;
  }
  // A silenced file tries the descriptor it holds again with the line at hand.
  return errors_ >= k_max_errors;
}

void file::write(param& record) {
  // What this write reports, its rotation's failures among it, goes out once the write is
  // over: with the lock released and the rotation done.
  const write_scope scope;
  bool due = false;
  {
    std::lock_guard lock(write_mutex_);
    const std::uint64_t now = timers::steady();
    const bool try_again = now > check_due_ && check_existence(record.time);
    if (errors_ < k_max_errors || try_again) {
      // A line costs its write: the descriptor is looked at only once a write failed. Where it is
      // no longer this logger's (closed behind its back), or the error stays on it at a check (a
      // stale handle), the line goes to the file opened anew by its path; a failed opening leaves
      // the descriptor held, which is written on.
      int written = write_line(record);
      if (written < 0 && stage_ != stage_t::opening && (!holds_own_descriptor() || try_again) &&
          reopen(false, record.time))
        written = write_line(record);
      if (written > 0) {
        size_ += static_cast<std::uint64_t>(written);
        // The disk that silenced it has room again.
        if (try_again) errors_ = 0;
      }
    }
    due = regular_ && rotation_due(record.time, now);
  }
  if (due) rotate(record.time);
}

bool file::move(const std::string& from, const std::string& to, const localtime_t& time) {
  if (file_t(lstr_t(from)).move(to.c_str())) return true;
  report(d_format("Unable to rename \"%s\" to \"%s\" because of %s", from.c_str(), to.c_str(), error_text().c_str()),
         time);
  return false;
}

std::uint32_t file::shift_old_files(const std::vector<old_file_t>& old, const localtime_t& time) {
  for (const old_file_t& f : old) {
    // A file that stays where it is holds its name: nothing younger may move onto it.
    if (f.plain && !move(rotated_name(f.number, false), rotated_name(f.number + 1, false), time)) return f.number;
    if (f.gz && !move(rotated_name(f.number, true), rotated_name(f.number + 1, true), time)) return f.number;
  }
  return 0;
}

std::vector<file::old_file_t> file::old_files(std::uint32_t last, const localtime_t& time) const {
  std::vector<old_file_t> found;
  if (last == 0) return found;
  const std::size_t slash = path_.rfind('/');
  const std::string directory = path_.substr(0, slash + 1);
  if (DIR* listing = ::opendir(directory.c_str())) {
    // One reading of the directory, whatever the count: an old file's name is the log's name
    // with a point and the digits of its number before the extension, and ".gz" when it is
    // compressed. A compressed rotation also moves the plain files its compression left.
    const std::size_t number_at = extension_position_ != 0 ? extension_position_ : path_.size();
    const std::string before = path_.substr(slash + 1, number_at - slash - 1) + '.';
    const std::string after = path_.substr(number_at);
    std::vector<std::pair<std::uint32_t, bool>> names;  // number, compressed
    int failure = 0;
    for (;;) {
      // The end of the listing and its failure both come as no entry: errno tells them apart.
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        failure = errno;
        break;
      }
      const std::string_view name(entry->d_name);
      if (!name.starts_with(before)) continue;
      const bool gz = compressed_ && name.ends_with(".gz") && name.substr(0, name.size() - 3).ends_with(after);
      const std::size_t suffix = after.size() + (gz ? 3 : 0);
      if (name.size() <= before.size() + suffix || (!gz && !name.ends_with(after))) continue;
      const std::string_view digits = name.substr(before.size(), name.size() - before.size() - suffix);
      std::uint64_t i = 0;
      for (const char c : digits) {
        if (c < '0' || c > '9' || (i = i * 10 + static_cast<unsigned>(c - '0')) > last) {
          i = 0;
          break;
        }
      }
      // The width of the number is part of the name ("app.01.log" is no old file of 10 files).
      if (i >= 1 && rotated_name(static_cast<std::uint32_t>(i), gz) == directory + std::string(name))
        names.emplace_back(static_cast<std::uint32_t>(i), gz);
    }
    ::closedir(listing);
    if (failure == 0) {
      // The oldest first: each moves to a name that is free by then, or replaces the last one.
      std::sort(names.begin(), names.end(), std::greater<>());
      for (const auto& [number, gz] : names) {
        if (found.empty() || found.back().number != number) found.push_back({number, false, false});
        (gz ? found.back().gz : found.back().plain) = true;
      }
      return found;
    }
    // A listing cut short misses old files: those found so far are not all that must move.
    fs::os::fail(failure);
    const std::string shown = slash == 0 ? directory : path_.substr(0, slash);
    report(d_format("Unable to read directory \"%s\" because of %s", shown.c_str(), error_text().c_str()), time);
  }
  // A directory that may be written but not listed, or whose listing failed: the names are
  // looked up from the newest on. Only the unbroken run of old files from 1 upward stands in the
  // way of the shift; its oldest moves to the first free number (or replaces the last one), so
  // the look-ups are as many as the old files and no other old file is touched.
  auto exists = [](const std::string& name) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    // Whether the name is free is not known: nothing may move onto it, nor onto the ones below.
    fs::os::fail();
    exceptions_namespace::io_error_exception::raise("unable to get file \"%s\" information because of %s",
                                                    name.c_str(), error_text().c_str());
  };
  for (std::uint32_t i = 1; i <= last; ++i) {
    const old_file_t f{i, exists(rotated_name(i, false)), compressed_ && exists(rotated_name(i, true))};
    if (!f.plain && !f.gz) break;
    found.push_back(f);
  }
  std::reverse(found.begin(), found.end());
  return found;
}

void file::start_compression(const std::shared_ptr<void>& guard, const localtime_t& time) {
  try {
    compression_tid_ = std::make_shared<std::atomic<unsigned long>>(0);
    thread_group_t group("log", "Async logger");
    compression_ = lwp_t::start(
        group,
        [source = rotated_name(1, false), target = rotated_name(1, true), done = guard, tid = compression_tid_,
         left = plain_left_]() mutable {
          tid->store(utilities::sysids::gettid());
          std::vector<std::string> failures;
          // A failure the compression could not report itself is the rotation's, reported as
          // the rotating thread reports its own; the plain old file stays.
          try {
            failures = compress(source, target, *left);
          } catch (const std::exception& e) {
            failures.assign(1, "Unable to rotate logfile because of " + exceptions::impl::what(e));
          }
          done.reset();
          for (std::string& text : failures) report(std::move(text));
        },
        [] { return "log"; });
  } catch (const std::exception& e) {
    // The plain old file stays, and moves on with the compressed ones.
    report("Unable to rotate logfile because of " + exceptions::impl::what(e), time);
  }
}

void file::rotate(const localtime_t& time) {
  // Made before the wait: once the previous compression has been waited for, the guard holds
  // the signal of the next one, whatever comes.
  std::shared_ptr<completion> guard;
  try {
    guard = std::make_shared<completion>();
  } catch (...) {
    return;  // tried again with the next line
  }
  // A compression started by the previous rotation must have ended. Waited for without the
  // write lock: the compression reports its errors through this logger too.
  finished_->wait();
  guard->event = finished_;
  std::lock_guard lock(write_mutex_);
  // Another thread rotated meanwhile.
  if (!rotation_due(time, timers::steady())) return;
  try {
    if (advance_rotation(guard, time)) return;
  } catch (const std::exception& e) {
    report("Unable to rotate logfile because of " + exceptions::impl::what(e), time);
  } catch (...) {
    report(std::string("Unable to rotate logfile because of ") + exceptions::EX_general_error, time);
  }
  retry_due_ = retry_after();
}

bool file::advance_rotation(const std::shared_ptr<void>& guard, const localtime_t& time) {
  if (stage_ == stage_t::idle) {
    // No compression of this logger runs now: what one cut short left can go.
    remove_partial_compression();
    plain_left_->store(false);
    stage_ = stage_t::shifting;
    unshifted_ = file_count_ > 2 ? file_count_ - 2 : 0;
  }
  if (stage_ != stage_t::opening && live_file_lost()) {
    // A live file that vanished counts as moved; the old files that have not moved yet stay.
    live_lost_ = true;
    stage_ = stage_t::opening;
  }
  if (stage_ == stage_t::shifting) {
    // The old files are told before anything moves: when they cannot be, the rotation stops
    // with the live file still open and every file where it was. Where one cannot move, the
    // names below it are not free: the live file stays open and keeps its lines, and the next
    // try resumes with that file.
    std::vector<old_file_t> old = old_files(unshifted_, time);
    keep_one_form(old, time);
    unshifted_ = shift_old_files(old, time);
    if (unshifted_ != 0) return false;
    write_direct(period_ != 0 ? std::string("It is time for logfile rotation")
                              : "Logfile is over " + kilobytes(limit_, false) + "B limit",
                 time);
    stage_ = file_count_ > 1 ? stage_t::moving : stage_t::opening;
  }
  if (stage_ == stage_t::moving) {
    // Moved while it is open: a file that cannot be moved is still written.
    if (!move(path_, rotated_name(1, false), time)) return false;
    stage_ = stage_t::opening;
  }
  // The moved file is written until its successor is open; with one file in all, the live file
  // is the one the count drops, truncated once it is open anew. A new file takes the place of
  // one that vanished, or is appended to where another file took its name.
  open(!live_lost_);
  stage_ = stage_t::idle;
  if (live_lost_) {
    live_lost_ = false;
    write_direct("Log file was suddenly lost (removed outside software?) and re-created", localtime_t());
  } else if (file_count_ > 1 && compressed_) {
    start_compression(guard, time);
  }
  return true;
}

void file::remove_partial_compression() const noexcept {
  try {
    (void)remove_file(partial_name(rotated_name(1, true)));
  } catch (...) {
  }
}

void file::keep_one_form(std::vector<old_file_t>& old, const localtime_t& time) const {
  for (old_file_t& f : old) {
    if (!f.plain || !f.gz) continue;
    const bool keep_gz = gzip_complete(rotated_name(f.number, true));
    const std::string doomed = rotated_name(f.number, !keep_gz);
    if (!remove_file(doomed)) {
      report(d_format("Unable to remove file \"%s\" because of %s", doomed.c_str(), error_text().c_str()), time);
      continue;
    }
    (keep_gz ? f.plain : f.gz) = false;
  }
}

void file::finish() noexcept {
  lwp_t::shared compression;
  std::shared_ptr<std::atomic<unsigned long>> tid;
  try {
    {
      std::lock_guard lock(write_mutex_);
      compression = compression_;
      tid = compression_tid_;
    }
    // The compression itself, reporting through a logger whose code drops this one, cannot
    // wait for itself.
    if (compression && tid->load() != utilities::sysids::gettid()) compression->join(timegap_t::infinite());
  } catch (...) {
  }
}

}  // namespace impl

void set_application(const lstr_t& name) { impl::g_application = name; }

namespace create {

void* file(const char* levels, const char* path, const char* rotation, const char* header) {
  if (path == nullptr || *path == '\0' || std::strcmp(path, "-") == 0) return fd(levels, 2, true, true);
  return add_logger(impl::file::create(levels, path, rotation, header));
}

}  // namespace create

}  // namespace runtime::logging

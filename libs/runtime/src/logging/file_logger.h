// The file logger: lines with time and header into one file, header lines at every opening,
// rotation by size or by a schedule in local time with numbered old files, gzip compression
// of the newest old file on a thread of the group "log", and re-creation of a file that
// disappears while the process runs.
//
// Rotation specification: "NONE", or [N[z|p],]M[unit]: N files in all (the live one and N-1
// old ones, default 10), old files compressed (z, default) or plain (p); a size limit of M
// mebibytes (unit m or none), kibibytes (k) or gibibytes (g), at least 1 MiB, or a period of
// M minutes (i), hours (h), days (d) or weeks (w). Default: 10 files, 100 MiB.
//
// A failing disk costs no line that no other file holds: the live file is moved while it is
// open and written until its successor is open, and only then let go (and compressed); an old
// file that cannot be moved ends the shift, and nothing moves onto a name that still holds an
// old file but the oldest, which the count drops. A rotation that cannot go ahead leaves the
// file it writes open, growing past its limit, and resumes where it stopped once the re-create
// gap (KSTCSD_LOG_RECREATE_GAP) has passed. A file silenced by its write errors tries the
// descriptor it holds again at the next check, within that gap, and writes on as soon as a
// write succeeds; when that write fails too (an error that stays on the descriptor, such as a
// stale handle of a network file system), the descriptor is closed and the file opened anew by
// its path, and the line goes there. While a rotation waits to open the new file, its own tries
// do that. A live file that vanished (removed, or moved away by someone else) counts as moved at
// the next rotation, which opens a new one. A gap of 0 turns off only the re-creation of a
// vanished file at the checks: the tries and the checks then come every 5 seconds. Gaps are
// counted on the monotonic clock; only the time rotation follows the wall clock.
//
// The descriptor is kept above the numbers that `open` hands out (near the top of the
// descriptor limit), so that another part of the program that closes a number twice, or closes
// every descriptor and opens its own files, never gets this log's number. A line costs its
// write: the descriptor is looked at only at the check and after a failed write. It is this
// logger's while it is still the file this logger opened (its device and inode), and also where
// the look fails otherwise than with EBADF (a stale handle, an I/O error): it is written on then,
// and closed when it is let go. One that was closed behind the logger's back (EBADF), or whose
// number now holds another file (a dup2 onto it), is let go without closing it, and the file is
// opened anew by its path, at once after a failed write. While an opening fails, lines go on to
// the descriptor held, and a look at the path that fails otherwise than for a missing name (an
// outage of a network file system) is no vanished file. Neither dropping the logger nor opening its file anew closes a number
// that is no longer its own.
//
// An old file is kept in one form. A compressed file is written under a temporary name beside
// its target (the target's name and ".tmp"), synced, and only then given its name; what a
// compression cut short left is removed when the logger opens or rotates. Where the plain file
// could not be removed after its compressed form was made, the next check or rotation removes
// it; a number found holding both forms keeps the compressed one when it reads to its end, else
// the plain one.
//
// The failures are reported once the write that met them is over, the compression's once it
// has finished: a report may make this logger rotate, and a rotation waits for both. A logger
// that leaves the list has finished its compression when the call that removed it returns.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logging/loggers.h"
#include "runtime/sync/event.h"
#include "runtime/thread/lwp.h"
#include "runtime/time/localtime.h"

namespace runtime::logging::impl {

class file : public fd {
 public:
  // Raises logger_create_exception or creat_io_error_exception.
  file(const char* levels, const char* path, const char* rotation, const char* header);
  ~file() override;
  static sh_logger create(const char* levels, const char* path, const char* rotation, const char* header);

  void write(param& record) override;
  std::string describe() override;
  // Waits for the compression still running, unless this is its thread.
  void finish() noexcept override;

  // The name of old file `i` (1 is the newest), with ".gz" when `gz`.
  std::string rotated_name(unsigned i, bool gz) const;

 private:
  void parse_rotation(const char* rotation);
  // Opens (and creates) the file, makes it the one written, closing the one written so far, and
  // writes the header lines; raises on failure, leaving the file written so far as it was.
  void open(bool truncate);
  // Closes the descriptor held where it is still this logger's own.
  void close_descriptor() noexcept;
  // The first multiple of the period after `start` (local times); raises when it is beyond
  // the times a timestamp holds.
  timestamp_t next_rotation(const timestamp_t& start) const;
  // The next time rotation of the file open as `descriptor`: from its first line's time stamp,
  // or from now after a truncation.
  localtime_t compute_schedule(int descriptor, bool truncated) const;
  void write_headers();
  void write_direct(std::string&& text, const localtime_t& time);
  // Whether the logger still holds a descriptor of its own; one that is no longer its own (a
  // number that holds nothing, or another file) is let go without closing it.
  bool holds_own_descriptor() noexcept;
  // Opens the file anew by its path, which closes the descriptor held; a failure is reported
  // with `time` and leaves the descriptor as it was. After a file that was lost, the re-creation
  // is told in the new file, and a rotation under way counts its live file as moved.
  bool reopen(bool lost, const localtime_t& time);
  // At the check time: re-creates a file that was lost (reported with `time`), opens anew a file
  // whose descriptor is no longer its own, and removes a plain old file its compression left.
  // True when the file is silenced by its write errors and the line at hand tries it again.
  bool check_existence(const localtime_t& time);
  // The live path no longer names the file this logger opened.
  bool live_file_lost() const;
  bool rotation_due(const localtime_t& time, std::uint64_t now) const noexcept;
  void rotate(const localtime_t& time);
  // Takes the rotation under way as far as it goes: true once the new file is open, false where
  // a file could not be moved (reported with `time`); raises on other failures.
  bool advance_rotation(const std::shared_ptr<void>& guard, const localtime_t& time);
  // An old file that moves on at a rotation: its number and the forms it is kept in (plain where
  // it was not compressed; both only where one of them could not be removed).
  struct old_file_t {
    std::uint32_t number;
    bool plain;
    bool gz;
  };
  // Moves the old files on by one, the oldest first; the number of the first that cannot be moved
  // (reported with `time`), which ends the shift, or 0.
  std::uint32_t shift_old_files(const std::vector<old_file_t>& old, const localtime_t& time);
  // Moves `from` to `to`; false when it failed, reported with `time`.
  bool move(const std::string& from, const std::string& to, const localtime_t& time);
  // Compresses old file 1 on a thread of its own that holds `guard` until it is done; the plain
  // file stays when the thread cannot start.
  void start_compression(const std::shared_ptr<void>& guard, const localtime_t& time);
  // Removes what a compression cut short left (no compression of this logger runs).
  void remove_partial_compression() const noexcept;
  // Keeps one form of each old file that holds both: the compressed one when it reads to its
  // end, else the plain one. A form that cannot be removed is reported with `time`, and both
  // move on.
  void keep_one_form(std::vector<old_file_t>& old, const localtime_t& time) const;
  // The old files that move on at a rotation (1 to `last`, at most the count less two), the
  // oldest first, each to a name that is free by then or that the count drops. Read from the
  // directory; where it cannot be listed, or its listing fails (reported with `time`), the
  // unbroken run from 1 upward as looked up by name. Raises when a name cannot be looked up.
  std::vector<old_file_t> old_files(std::uint32_t last, const localtime_t& time) const;
  // The monotonic time (timers::steady) of the next check, or of the next try of a rotation
  // that could not go ahead: the re-create gap from now, or 5 seconds where the gap is 0.
  static std::uint64_t retry_after();

  // Signalled while no compression runs; shared with the compression thread.
  std::shared_ptr<syncers::event> finished_;
  lwp_t::shared compression_;
  std::shared_ptr<std::atomic<unsigned long>> compression_tid_;
  // Set by a compression that made old file 1's compressed form but could not remove its plain
  // one; the next check or rotation removes it.
  std::shared_ptr<std::atomic<bool>> plain_left_;

  std::string path_;
  std::string number_format_;
  std::string header_;
  std::uint32_t extension_position_ = 0;
  localtime_t schedule_;
  std::uint64_t period_ = 0;  // ticks; 0 rotates by size
  std::string period_unit_;
  std::string size_unit_ = "m";
  std::uint64_t size_ = 0;
  std::uint64_t limit_ = 0;
  std::uint64_t check_due_ = 0;  // monotonic
  std::uint32_t file_count_ = 10;
  std::uint32_t period_count_ = 0;
  std::uint64_t size_count_ = 100;
  // A rotation that could not go ahead is tried again only after this monotonic time, from where
  // it stopped.
  std::uint64_t retry_due_ = 0;
  enum class stage_t : std::uint8_t {
    idle,      // no rotation under way
    shifting,  // old files 1 to unshifted_ are still to move on
    moving,    // the live file is still to move
    opening,   // the live file is still written, moved where there are old files; its successor
               // is still to open
  };
  stage_t stage_ = stage_t::idle;
  bool live_lost_ = false;  // the rotation under way found the live file gone
  std::uint32_t unshifted_ = 0;
  // The file this logger opened.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool regular_ = false;
  bool compressed_ = true;
};

}  // namespace runtime::logging::impl

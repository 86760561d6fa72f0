// Faults injected where the libraries meet the system and OpenSSL, for tests of how a failure
// there is handled: a directory that cannot be opened, a listing that fails part-way, a name
// that cannot be looked up, a file that cannot be opened or moved, a disk that fills up, a
// thread that cannot start, a connection's socket that cannot be opened, an MD5 context that
// cannot be started, a file that cannot be removed, a wall clock that was set, a descriptor whose
// writes fail for good, looks at a file that fail now and then.
//
// The library kst-test-faults defines opendir, readdir, lstat, stat, fstat, access, open, rename,
// unlink, write, dup, fcntl, close, clock_gettime, pthread_create, socket and EVP_DigestInit_ex;
// each passes the call on to the next definition (the C library's, OpenSSL's) unless its fault
// is set. Each may be called before this library's constructors have run, as a sanitizer's
// start-up calls clock_gettime from within its allocator: while no fault is set, none allocates
// or waits for a lock. A test executable linked with it ahead of those libraries sets the faults
// with the functions below. A program started with it in LD_PRELOAD (after the sanitizer's
// runtime in a sanitizer build: KST_TEST_FAULTS_PRELOAD of cmake/kst.cmake) takes them from its
// environment when it loads (errors as numbers, a path always last):
//   KST_FAULT_OPENDIR_EACCES=<directory>  opening that directory fails with EACCES
//   KST_FAULT_READDIR_EIO_AT=<name>       a listing that reaches the entry <name> fails with EIO
//   KST_FAULT_LSTAT_EIO=<path>            looking up that path fails with EIO
//   KST_FAULT_OPEN=<errno>,<from>,<times>,<path>
//                                         see set_open_fails
//   KST_FAULT_RENAME=<errno>,<times>,<path>
//                                         see set_rename_fails
//   KST_FAULT_UNLINK=<errno>,<times>,<path>
//                                         see set_unlink_fails
//   KST_FAULT_WRITE=<errno>,<bytes>,<delay ms>,<path>
//                                         see set_write_fails_after
//   KST_FAULT_LOOK=<errno>,<every>,<path> see set_looks_fail
//   KST_FAULT_THREADS_FROM=<k>            the k-th thread start of the process and every later
//                                         one fail with EAGAIN
//   KST_FAULT_SOCKET=<errno>,<times>      see set_stream_sockets_fail
//   KST_FAULT_MD5_OFF_MAIN=1              MD5 contexts fail to start on every thread but the main one
//   KST_FAULT_REPORT=<file>               when the program exits, "thread-starts <n>" and
//                                         "injected <n>" are written into <file>, a line each
#pragma once

#include <string>

namespace kst_testing::faults {

// Empty: no fault. Paths are compared without their trailing slashes; a path or name that ends
// with '*' stands for every one that begins with the text before it.
void set_opendir_eacces(const std::string& directory);
void set_readdir_eio_at(const std::string& name);
void set_lstat_eio(const std::string& path);
// Opening `path` fails with `error` at the `from`-th call that names it (counted from this call
// on, the first is 1) and at the `times` - 1 calls after it; every call from there on when
// `times` is 0.
void set_open_fails(const std::string& path, int error, unsigned from, unsigned times);
// Moving `from` (the source of rename) fails with `error` `times` times; always when 0.
void set_rename_fails(const std::string& from, int error, unsigned times);
// Removing `path` fails with `error` `times` times; always when 0.
void set_unlink_fails(const std::string& path, int error, unsigned times);
// Once `bytes` bytes went into the file last opened as `path`, each write into it fails with
// `error` after a pause of `delay_ms` milliseconds, as on a disk that fills up; the write that
// reaches the limit is short. With `error` 0 each of those writes succeeds after the pause, as
// on a slow disk. Every opening of the path starts the count again; a duplicate of the
// descriptor (dup, fcntl's F_DUPFD) takes its place.
void set_write_fails_after(const std::string& path, unsigned long bytes, int error, unsigned delay_ms);
// Once `bytes` bytes or more went into the descriptor that the next opening of `path` gives, each
// write on that descriptor fails with `error` for good, as on a stale handle of a network file
// system; the openings after it write as usual. A duplicate of the descriptor (dup, fcntl's
// F_DUPFD) takes its place.
void set_first_descriptor_fails_after(const std::string& path, unsigned long bytes, int error);
// Every `every`-th look at `path` (counted from this call on) fails with `error`, as on a network
// file system whose attribute calls fail or time out: by its name (stat, access) or at a
// descriptor that an opening of the path gave since the fault was set for it, or a duplicate of
// one (dup, fcntl's F_DUPFD), until it is closed. With `every` 0 none fails: the descriptors are
// followed for a later call with the same path, which keeps them. With `every` 1 each look fails;
// with set_open_fails as well, an outage of looks and openings in which writes work. The
// descriptors' writes are left alone.
void set_looks_fail(const std::string& path, int error, unsigned every);
// The `k`-th thread start from this call on (the first is 1) and every later one fail with
// EAGAIN; 0: none.
void set_thread_starts_fail_from(unsigned k);
// Opening a TCP socket (an IPv4 or IPv6 stream) fails with `error` `times` times; always when 0.
void set_stream_sockets_fail(int error, unsigned times);
void set_md5_off_main(bool on);
// The wall clock (CLOCK_REALTIME) reads `seconds` later than it is (earlier when negative), as
// after the clock was set; 0: as it is. The monotonic clock is left alone.
void set_wall_clock_offset(long seconds);
// Clears every fault.
void clear();

// How many calls failed because of a fault (or read a wall clock that was set) since the process
// started: a test shows with it that its fault was met.
unsigned long injected();
// How many threads the process tried to start since it started (those that failed included).
unsigned long thread_starts();

// Clears the faults when it goes, also when the test fails on its way.
struct scope_t {
  scope_t() = default;
  scope_t(const scope_t&) = delete;
  scope_t& operator=(const scope_t&) = delete;
  ~scope_t() { clear(); }
};

}  // namespace kst_testing::faults

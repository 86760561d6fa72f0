// Faults injected where the libraries meet the system and OpenSSL, for tests of how a failure
// there is handled: a directory that cannot be opened, a listing that fails part-way, a name
// that cannot be looked up, an MD5 context that cannot be started.
//
// The library kst-test-faults defines opendir, readdir, lstat and EVP_DigestInit_ex; each passes
// the call on to the next definition (the C library's, OpenSSL's) unless its fault is set. A test
// executable linked with it ahead of those libraries sets the faults with the functions below.
// A program started with it in LD_PRELOAD takes them from its environment when it loads:
//   KST_FAULT_OPENDIR_EACCES=<directory>  opening that directory fails with EACCES
//   KST_FAULT_READDIR_EIO_AT=<name>       a listing that reaches the entry <name> fails with EIO
//   KST_FAULT_LSTAT_EIO=<path>            looking up that path fails with EIO
//   KST_FAULT_MD5_OFF_MAIN=1              MD5 contexts fail to start on every thread but the main one
#pragma once

#include <string>

namespace kst_testing::faults {

// Empty: no fault. Paths are compared without their trailing slashes.
void set_opendir_eacces(const std::string& directory);
void set_readdir_eio_at(const std::string& name);
void set_lstat_eio(const std::string& path);
void set_md5_off_main(bool on);
// Clears every fault.
void clear();

// How many calls failed because of a fault since the process started: a test shows with it
// that its fault was met.
unsigned long injected();

// Clears the faults when it goes, also when the test fails on its way.
struct scope_t {
  scope_t() = default;
  scope_t(const scope_t&) = delete;
  scope_t& operator=(const scope_t&) = delete;
  ~scope_t() { clear(); }
};

}  // namespace kst_testing::faults

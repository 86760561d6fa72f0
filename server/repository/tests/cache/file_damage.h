// Damage that leaves a file's size and modification time as they were, for the tests of what
// vouches for a file's content.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace server::repository::testing {

inline bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Flips the middle byte of the file in place and gives it back its modification time, as bit rot or
// "cp -p" of a damaged copy would leave it. Returns once the file's change time shows the
// change: file times move in clock ticks, and a change within the tick of the last one leaves
// them as they were.
inline void damage_keeping_time(const std::string& path) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const off_t middle = before.st_size / 2;
  char byte = 0;
  const bool flipped = ::pread(fd, &byte, 1, middle) == 1 && (byte ^= 0x01, ::pwrite(fd, &byte, 1, middle) == 1);
  ::close(fd);
  ASSERT_TRUE(flipped);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  struct stat after {};
  for (;;) {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    if (!same_time(after.st_ctim, before.st_ctim)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(same_time(after.st_mtim, before.st_mtim));
  ASSERT_EQ(after.st_size, before.st_size);
}

}  // namespace server::repository::testing

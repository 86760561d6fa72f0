// The file the archive fuzz targets hand to the reader: archives are read through a path, so
// every input is written to one file of a private directory below the working directory, made
// once per process and removed at its exit.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kstar_fuzz {

inline const std::string& write_input(const std::uint8_t* data, std::size_t size) {
  static char dir[] = "kstar-fuzz-XXXXXX";
  static const std::string path = [] {
    if (::mkdtemp(dir) == nullptr) std::abort();
    std::atexit([] {
      ::unlink((std::string(dir) + "/input.kar").c_str());
      ::rmdir(dir);
    });
    return std::string(dir) + "/input.kar";
  }();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || (size != 0 && ::write(fd, data, size) != static_cast<ssize_t>(size))) std::abort();
  ::close(fd);
  return path;
}

}  // namespace kstar_fuzz

// The reader of a revision's digests file on arbitrary content, written to a file of its own as
// a revision directory holds it: taken whole or refused.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cache/file_digests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string directory = [] {
    char name[] = "/tmp/kst-digests-fuzz-XXXXXX";
    const char* made = ::mkdtemp(name);
    if (made == nullptr) __builtin_trap();
    return std::string(made);
  }();
  const std::string path = directory + "/.digests";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) __builtin_trap();
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = ::write(fd, data + done, size - done);
    if (wrote <= 0) __builtin_trap();
    done += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
  server::repository::file_digests::load_kept(path);
  return 0;
}

// Plain POSIX reads until the runtime's file reader is available to this code.
#include "cmdline/include_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "runtime/exceptions/kinds.h"
#include "runtime/text/format.h"

namespace runtime::cmdline {

void read_include_file(const std::string& name, std::string& content) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const runtime::error_saver_t saver;
    if (saver.std_error == ENOENT)
      exceptions_namespace::noent_exception::raise("unable to open file \"%s\" because of %s", name.c_str(),
                                                   get_last_error(saver).c_str());
    exceptions_namespace::open_io_error_exception::raise("unable to open file \"%s\" because of %s", name.c_str(),
                                                         get_last_error(saver).c_str());
  }
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= (std::uint64_t{1} << 32))
    exceptions_namespace::read_io_error_exception::raise("file \"%s\" is too big to read", name.c_str());
  content.clear();
  char block[32768];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      const runtime::error_saver_t saver;
      exceptions_namespace::read_io_error_exception::raise("unable to read file \"%s\" because of %s", name.c_str(),
                                                           get_last_error(saver).c_str());
    }
    content.append(block, static_cast<std::size_t>(n));
  }
}

}  // namespace runtime::cmdline

#include "fs/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "fs/file_io_impl.h"
#include "fs/sys.h"
#include "fs/temp.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/stat.h"

namespace runtime::fs::impl {

using namespace exceptions_namespace;

void copy_content(const std::string& from, const std::string& to, bool from_gz, bool to_gz, bool replace) {
  if (from_gz && to_gz) from_gz = to_gz = false;  // the compressed bytes are copied as they are

  stat_t source;
  if (!fs::stat(from.c_str(), source))
    open_io_error_exception::raise("unable to open file \"%s\" because of %s", from.c_str(), os::last_error_text().c_str());

  temp_file_t temp(to, 0600);
  if (temp.fd() < 0 || ::fchmod(temp.fd(), source.mode & 0777) != 0) {
    os::fail();
    creat_io_error_exception::raise("unable to create file \"%s\" because of %s", to.c_str(), os::last_error_text().c_str());
  }
  {
    // The stream owns the descriptor from here; the temporary file still goes unless placed.
    const int fd = temp.fd();
    temp.forget_fd();
    file_io_t sink{lstr_t(to)};
    file_io_access::attach_writer(sink, fd, to_gz);
    const auto write = [&](const char* data, unsigned size) { sink.write_data(data, size); };
    if (from_gz)
      for_all_compressed(from, write);
    else
      file_t(lstr_t(from)).for_all(write);
    // The last data reaches the file only here: a failure is a failed copy.
    file_io_access::finish(sink);
  }
  if (!temp.commit(to, replace)) {
    if (!replace && errno == EEXIST)
      creat_io_error_exception::raise("unable to copy file \"%s\" -> \"%s\" because of %s", from.c_str(), to.c_str(),
                                      "target already exists");
    creat_io_error_exception::raise("unable to create file \"%s\" because of %s", to.c_str(), os::last_error_text().c_str());
  }
}

}  // namespace runtime::fs::impl

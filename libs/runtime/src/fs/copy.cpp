#include "fs/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "fs/file_io_impl.h"
#include "fs/sys.h"
#include "fs/temp.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/stat.h"

namespace runtime::fs::impl {
namespace {

using namespace exceptions_namespace;

constexpr unsigned k_block = 32768;

std::string reason_text() {
  const error_saver_t saver;
  return get_last_error(saver);
}

// Decompresses the source into the sink block by block. The reader fills every block but
// the last; a damaged or cut stream shows as a read error.
void copy_gzip_source(const std::string& from, file_io_t& sink) {
  file_io_t source{lstr_t(from)};
  source.open(true);
  const std::unique_ptr<char[]> buffer(new char[k_block]);
  for (;;) {
    unsigned got = 0;
    source.read_data(buffer.get(), k_block, &got);
    if (got == ~0u) io_error_exception::raise("unable to read data from file \"%s\"", from.c_str());
    if (got == 0) break;
    sink.write_data(buffer.get(), got);
    if (got < k_block) break;
  }
  source.close(true);
}

}  // namespace

void copy_content(const std::string& from, const std::string& to, bool from_gz, bool to_gz, bool replace) {
  if (from_gz && to_gz) from_gz = to_gz = false;  // the compressed bytes are copied as they are

  stat_t source;
  if (!fs::stat(from.c_str(), source))
    open_io_error_exception::raise("unable to open file \"%s\" because of %s", from.c_str(), reason_text().c_str());

  temp_file_t temp(to, 0600);
  if (temp.fd() < 0 || ::fchmod(temp.fd(), source.mode & 0777) != 0) {
    os::fail();
    creat_io_error_exception::raise("unable to create file \"%s\" because of %s", to.c_str(), reason_text().c_str());
  }
  {
    // The stream owns the descriptor from here; the temporary file still goes unless placed.
    const int fd = temp.fd();
    temp.forget_fd();
    file_io_t sink{lstr_t(to)};
    file_io_access::attach_writer(sink, fd, to_gz);
    if (from_gz)
      copy_gzip_source(from, sink);
    else
      file_t(lstr_t(from)).for_all([&](const char* data, unsigned size) { sink.write_data(data, size); });
    // The last data reaches the file only here: a failure is a failed copy.
    file_io_access::finish(sink);
  }
  if (!temp.commit(to, replace)) {
    if (!replace && errno == EEXIST)
      creat_io_error_exception::raise("unable to copy file \"%s\" -> \"%s\" because of %s", from.c_str(), to.c_str(),
                                      "target already exists");
    creat_io_error_exception::raise("unable to create file \"%s\" because of %s", to.c_str(), reason_text().c_str());
  }
}

}  // namespace runtime::fs::impl

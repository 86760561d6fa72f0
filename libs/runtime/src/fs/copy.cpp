#include "fs/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <utility>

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

// The gzip library's text for a stream, or the system's when the library has none.
std::string gz_reason(gzFile gz) {
  int code = Z_OK;
  const char* text = gz ? gzerror(gz, &code) : nullptr;
  if (code == Z_ERRNO || !text || !*text) return reason_text();
  return text;
}

// The target side: plain writes to the temporary file or a gzip stream over it.
class sink_t {
 public:
  sink_t(temp_file_t& temp, const std::string& name, bool gz) : temp_(temp), name_(name) {
    if (!gz) return;
    gz_ = gzdopen(temp.fd(), "wb9");
    if (!gz_) creat_io_error_exception::raise("unable to create file \"%s\" because of %s", name.c_str(), reason_text().c_str());
    temp.forget_fd();
  }
  ~sink_t() {
    if (gz_) gzclose(gz_);
  }

  void write(const char* data, unsigned size) {
    if (!gz_) {
      if (!write_all(temp_.fd(), data, size))
        write_io_error_exception::raise("unable to write into plain file \"%s\" because of %s", name_.c_str(),
                                        reason_text().c_str());
      return;
    }
    while (size) {
      const int n = gzwrite(gz_, data, size);
      if (n <= 0)
        write_io_error_exception::raise("unable to write data into compresed file \"%s\" because of %s",
                                        name_.c_str(), gz_reason(gz_).c_str());
      data += n;
      size -= static_cast<unsigned>(n);
    }
  }

  // The last data reaches the file only here: a failure is a failed copy.
  void finish() {
    if (gz_) {
      const int rc = gzclose(std::exchange(gz_, nullptr));
      if (rc != Z_OK) {
        if (rc != Z_ERRNO) os::fail(EIO);
        write_io_error_exception::raise("unable to write data into compresed file \"%s\" because of %s",
                                        name_.c_str(), reason_text().c_str());
      }
    } else if (!temp_.close()) {
      write_io_error_exception::raise("unable to write into plain file \"%s\" because of %s", name_.c_str(),
                                      reason_text().c_str());
    }
  }

 private:
  temp_file_t& temp_;
  const std::string& name_;
  gzFile gz_ = nullptr;
};

void copy_gzip_source(const std::string& from, sink_t& sink) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    os::fail();
    open_io_error_exception::raise("unable to open file \"%s\" because of %s", from.c_str(), reason_text().c_str());
  }
  const std::unique_ptr<gzFile_s, int (*)(gzFile)> gz(gzdopen(fd, "rb"), &gzclose);
  if (!gz) {
    os::fail();
    ::close(fd);
    open_io_error_exception::raise("unable to open file \"%s\" because of %s", from.c_str(), reason_text().c_str());
  }
  const std::unique_ptr<char[]> buffer(new char[k_block]);
  // A short block does not end the copy: the reader hands out what it decoded before a damaged
  // part and reports the damage on the next call; a stream cut short shows only in the
  // reader's state at the end.
  for (;;) {
    const int got = gzread(gz.get(), buffer.get(), k_block);
    int state = Z_OK;
    if (got == 0) gzerror(gz.get(), &state);
    if (got < 0 || state != Z_OK) io_error_exception::raise("unable to read data from file \"%s\"", from.c_str());
    if (got == 0) break;
    sink.write(buffer.get(), static_cast<unsigned>(got));
  }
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
    sink_t sink(temp, to, to_gz);
    if (from_gz)
      copy_gzip_source(from, sink);
    else
      file_t(lstr_t(from)).for_all([&](const char* data, unsigned size) { sink.write(data, size); });
    sink.finish();
  }
  if (!temp.commit(to, replace)) {
    if (!replace && errno == EEXIST)
      creat_io_error_exception::raise("unable to copy file \"%s\" -> \"%s\" because of %s", from.c_str(), to.c_str(),
                                      "target already exists");
    creat_io_error_exception::raise("unable to create file \"%s\" because of %s", to.c_str(), reason_text().c_str());
  }
}

}  // namespace runtime::fs::impl

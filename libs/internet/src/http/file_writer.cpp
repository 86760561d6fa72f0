/*
 * Writes an answer body into a file through a fixed in-memory buffer. buf_get hands out the
 * buffer's free tail, buf_free counts what was filled and flushes a full buffer, and write_out
 * writes to the file, passing each written piece and its offset to stored(). set_pos opens the
 * file and moves and cuts it to the position where data starts; restart_at records or derives
 * where a resume begins; complete() flushes, cuts a placed file to base + written and closes it.
 * fd_, offset_ (the tracked file position), size_ (cached size or k_unknown), placed_ and filled_
 * are shared by all of these.
 */
#include <algorithm>

#include "internet/exceptions/kinds.h"
#include "internet/http/writers.h"
#include "module/traces.h"
#include "network/setup/subsystems.h"
#include "runtime/codecs/lzma.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"
#include "runtime/text/format.h"
#include "runtime/text/number.h"
#include "runtime/time/timers.h"

namespace network {

namespace {

std::string last_error() {
  const runtime::error_saver_t saver;
  return get_last_error(saver);
}

}  // namespace

http_t::if_writer_t::if_writer_t() : start_time(runtime::timers::system()), last_time(start_time) {}

http_t::if_writer_t::~if_writer_t() = default;

http_file_writer_t::http_file_writer_t(const char* path) : path_(path != nullptr ? path : "") {
  detail::writer_trace("FileWriter: Start writting [%s] %p", path_.c_str(), static_cast<void*>(this));
}

http_file_writer_t::~http_file_writer_t() {
  detail::writer_trace("FileWriter: Stop operation [%s] @ %p", path_.c_str(), static_cast<void*>(this));
  // Nothing to finish when no file is open and nothing is buffered; errors from complete() are
  // logged, never thrown, and close_file does nothing once complete() has closed the file.
  if (fd_ == -1 && filled_ == 0) return;
  try {
    complete();
  } catch (const std::exception& e) {
    exceptions::impl::log(0, runtime::logging::SS_CURL, "Unable to complete download writer because of %s", &e);
  }
  close_file();
}

// Already open: the tracked offset_, size_ and placed_ are kept.
void http_file_writer_t::open_file() {
  if (fd_ != -1) return;
  detail::writer_trace("FileWriter: Open file [%s] @ %p", path_.c_str(), static_cast<void*>(this));
  if (!runtime::file::open(fd_, path_.c_str(), runtime::file::OF_CREATE | runtime::file::OF_READWRITE, 0644)) {
    fd_ = -1;
    exceptions_namespace::open_io_error_exception::raise("unable to open file \"%s\" because of %s", path_.c_str(),
                                                         last_error().c_str());
  }
  // A freshly opened file has an unknown size and has not been placed yet.
  offset_ = 0;
  size_ = k_unknown;
  placed_ = false;
}

void http_file_writer_t::close_file() noexcept {
  if (fd_ == -1) return;
  detail::writer_trace("FileWriter: Close file [%s] @ %p", path_.c_str(), static_cast<void*>(this));
  runtime::file::close(fd_);
  fd_ = -1;
}

std::uint64_t http_file_writer_t::file_size() {
  if (size_ == k_unknown) {
    // Seeking to the end both gives the size and moves the file position there, so offset_
    // follows; a failed seek returns k_unknown and caches nothing.
    const std::uint64_t end = runtime::file::seek(fd_, 0, 2);
    if (end == k_unknown) return end;
    size_ = offset_ = end;
  }
  return size_;
}

void http_file_writer_t::restart_at(std::uint32_t position) {
  // A given position is only recorded; 0xFFFFFFFF asks for one derived from the file's current
  // end.
  if (position != 0xFFFFFFFFu) {
    detail::writer_trace("FileWriter: Restart @ %lu [%s] @ %p", static_cast<unsigned long>(position), path_.c_str(),
                         static_cast<void*>(this));
    restart = position;
    return;
  }
  flush();
  // The file stays open for the answer's data (complete() closes it).
  open_file();
  size_ = k_unknown;
  std::uint64_t end = file_size();
  if (end == k_unknown) {
    const std::string reason = last_error();
    close_file();
    exceptions_namespace::seek_io_error_exception::raise("unable to set file \"%s\" position to %s because of %s",
                                                         path_.c_str(), "EOF", reason.c_str());
  }
  // E.g. a 5000-byte file gives 4999, and an empty one gives 0.
  if (end != 0) end -= 1;
  detail::writer_trace("FileWriter: Restart @ %lu [%s] @ %p", static_cast<unsigned long>(end), path_.c_str(),
                       static_cast<void*>(this));
  restart = static_cast<std::uint32_t>(end);
}

// Buffered bytes are flushed first, so they land at the old position.
void http_file_writer_t::set_pos(std::uint32_t position) {
  detail::writer_trace("FileWriter: Set position @ %lu [%s] @ %p", static_cast<unsigned long>(position), path_.c_str(),
                       static_cast<void*>(this));
  flush();
  open_file();
  base = position;
  placed_ = true;
  // E.g. for a 5000-byte file, set_pos(5000) needs no seek and no cut, since file_size() already
  // left offset_ at the end, while set_pos(1000) seeks to 1000 and cuts the file to 1000 bytes.
  if (file_size() == k_unknown ||
      (offset_ != position && runtime::file::seek(fd_, position, 0) == k_unknown)) {
    size_ = k_unknown;
    exceptions_namespace::seek_io_error_exception::raise("unable to set file \"%s\" position to #%lu because of %s",
                                                         path_.c_str(), static_cast<unsigned long>(position),
                                                         last_error().c_str());
  }
  offset_ = position;
  // Cut only when the size is not right yet: ext4 flushes a file cut to nothing when it closes.
  if (size_ != position) {
    size_ = k_unknown;
    if (runtime::file::change_size(fd_, position) != 0) {
      exceptions_namespace::seek_io_error_exception::raise("unable to set file \"%s\" size to #%lu because of %s",
                                                           path_.c_str(), static_cast<unsigned long>(position),
                                                           last_error().c_str());
    }
    size_ = position;
  }
  start_time = last_time = runtime::timers::system();
}

// A full buffer is flushed first, so the view has room unless size is 0; it never exceeds size.
runtime::lstr_t http_file_writer_t::buf_get(std::uint32_t size) {
  if (filled_ == buffer_size) flush();
  return runtime::lstr_t(buffer_ + filled_, std::min(size, buffer_size - filled_));
}

void http_file_writer_t::buf_free(const runtime::lstr_t& buffer) {
  detail::writer_trace("FileWriter: Write %lu bytes [%s] @ %p", static_cast<unsigned long>(buffer.length),
                       path_.c_str(), static_cast<void*>(this));
  if (buffer.length > buffer_size) {
    exceptions_namespace::write_io_error_exception::raise(
        "unable to write into file \"%s\" because of assertion (_buf.Len > BUF_SIZE) failed", path_.c_str());
  }
  // Bytes written in place at the buffer's tail are only counted.
  if (buffer.data == buffer_ + filled_ && buffer.length <= buffer_size - filled_) {
    filled_ += buffer.length;
    written += buffer.length;
    if (filled_ == buffer_size) flush();
    return;
  }
  // Bytes from elsewhere follow what the buffer holds.
  flush();
  // They are written straight to the file after the buffer is emptied, so the order of bytes is
  // kept.
  write_out(buffer.data, buffer.length);
  written += buffer.length;
}

void http_file_writer_t::write_out(const char* data, std::uint32_t length) {
  open_file();
  placed_ = true;
  // Partial writes loop until all bytes are written; a write of 0 bytes or an error raises and
  // drops the cached size.
  for (std::uint32_t done = 0; done < length;) {
    const int n = runtime::file::write(fd_, data + done, static_cast<int>(length - done));
    if (n <= 0) {
      size_ = k_unknown;
      exceptions_namespace::write_io_error_exception::raise("unable to write into file \"%s\" because of %s",
                                                            path_.c_str(), last_error().c_str());
    }
    // stored() receives the offset before this piece, and offset_ is advanced after it.
    stored(data + done, static_cast<std::uint32_t>(n), offset_);
    done += static_cast<std::uint32_t>(n);
    offset_ += static_cast<std::uint32_t>(n);
    if (size_ != k_unknown && offset_ > size_) size_ = offset_;
  }
}

// Receives each written piece with its file offset; here it does nothing.
void http_file_writer_t::stored(const char*, std::uint32_t, std::uint64_t) {}

void http_file_writer_t::flush() {
  if (filled_ == 0) return;
  const std::uint32_t length = filled_;
  // filled_ is cleared before writing, so a failed write leaves nothing buffered to be written
  // again by a later flush.
  filled_ = 0;
  write_out(buffer_, length);
}

void http_file_writer_t::complete() {
  detail::writer_trace("FileWriter: Complete @ %lu (%lu+%lu) [%s] @ %p", static_cast<unsigned long>(base + written),
                       static_cast<unsigned long>(base), static_cast<unsigned long>(written), path_.c_str(),
                       static_cast<void*>(this));
  last_time = runtime::timers::system();
  try {
    flush();
  } catch (...) {
    close_file();
    throw;
  }
  // No file was ever opened, or a failed cut already closed it.
  if (fd_ == -1) return;
  // A file only opened to learn where to resume is left as it was.
  if (placed_ && file_size() != base + written && runtime::file::change_size(fd_, base + written) != 0) {
    const std::string reason = last_error();
    close_file();
    const std::string size = runtime::numbers::produce_grouping(runtime::number_to_string(
                                                                    static_cast<unsigned long long>(base + written)),
                                                                0, 3, '\'', ' ');
    exceptions_namespace::write_io_error_exception::raise("unable to truncate file \"%s\" at %s because of %s",
                                                          path_.c_str(), size.c_str(), reason.c_str());
  }
  close_file();
}

void http_file_writer_t::unpack(const std::string& destination, std::string* md5, std::uint32_t* size) {
  detail::writer_trace("FileWriter: Unpack @ %p", static_cast<void*>(this));
  // Unpacks the downloaded file at path_ into destination with mode 0644, passing the md5 and size
  // pointers on to runtime::lzma::unpack.
  runtime::lzma::unpack(path_.c_str(), destination.c_str(), md5, size, 0644);
}

}  // namespace network
